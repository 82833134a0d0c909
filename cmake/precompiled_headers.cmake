# Headers parsed once per library instead of once per file. The standard
# library and the toolkit's headers alone took about five seconds of every
# compile; a client file's own code seldom takes two.
#
# One header serves several targets (REUSE_FROM) where their flags match;
# the compiler refuses one built with other options or macros, and -Werror
# makes that an error, so a file with options of its own skips it
# (SKIP_PRECOMPILE_HEADERS).

# The standard library as the sources use it.
set(QUORIN_STD_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <set> <span> <string> <string_view> <system_error>
  <thread> <unordered_map> <utility> <variant> <vector>)

# The client's folders: the standard library and the toolkit.
set(QUORIN_CLIENT_HEADERS ${QUORIN_STD_HEADERS} <imgui.h> <imgui_internal.h>)

# g++ 12 loses track of which code came from a system header when it reads
# a precompiled header, and at -O2 its false array-bounds warnings inside
# <string> then stop the build (-Werror). Its optimised code parses the
# headers in each file; the test code (-Og) and clang's builds take them
# precompiled.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(QUORIN_PRECOMPILE_OPTIMISED OFF)
else()
  set(QUORIN_PRECOMPILE_OPTIMISED ON)
endif()
