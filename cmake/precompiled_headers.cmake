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

# quorin_header_library(<name> HEADERS <headers> LINK <libraries>): an
# object library that only makes the precompiled header <name>, with the
# flags and macros <libraries> bring, for targets with those flags to take
# with quorin_take_headers().
#
# With clang the header also carries the code of its inline functions and
# of the templates it instantiates, compiled once into <name>_code, which
# every taker links, instead of again in every file that calls them: about
# a sixth of a sanitized unit's compile. A target of its own, since
# a library that made its header itself and linked that code would wait on
# its own header's code before its header.
function(quorin_header_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HEADERS;LINK")
  add_library(${name} OBJECT "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  target_link_libraries(${name} PRIVATE ${arg_LINK})
  target_precompile_headers(${name} PRIVATE ${arg_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -fpch-codegen)
    set(header "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.pch")
    set(code "${CMAKE_CURRENT_BINARY_DIR}/${name}_code.o")
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
    # Compiled with the header's own flags; the compiler then has no use
    # for the ones that only concern parsing.
    add_custom_command(OUTPUT "${code}"
      COMMAND ${CMAKE_CXX_COMPILER} ${flags} "$<TARGET_PROPERTY:${name},COMPILE_OPTIONS>"
        -Wno-unused-command-line-argument -c "${header}" -o "${code}"
      DEPENDS "${header}"
      COMMENT "Compiling the inline code of ${name}"
      COMMAND_EXPAND_LISTS VERBATIM)
    add_library(${name}_code STATIC "${code}")
    set_target_properties(${name}_code PROPERTIES LINKER_LANGUAGE CXX)
    add_dependencies(${name}_code ${name})
    # That code holds every inline function the headers define, called or
    # not, and some of them call what no library exports (the standard
    # library's private path constructor, for one): the linker drops the
    # functions nothing calls, and with them those calls.
    target_link_options(${name}_code INTERFACE -Wl,--gc-sections)
  endif()
endfunction()

# quorin_take_headers(<target> <name>): <target> compiles with the header
# <name> made.
function(quorin_take_headers target name)
  target_precompile_headers(${target} REUSE_FROM ${name})
  if(TARGET ${name}_code)
    target_link_libraries(${target} PRIVATE ${name}_code)
  endif()
endfunction()
