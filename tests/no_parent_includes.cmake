# Fails when an include in the libraries' sources (client/src, common)
# names a parent folder: such an include reaches a folder the include path
# does not show. Run as `cmake -DSOURCE_ROOT=<repository> -P <this file>`.
file(GLOB_RECURSE sources
  "${SOURCE_ROOT}/client/src/*.h" "${SOURCE_ROOT}/client/src/*.cpp"
  "${SOURCE_ROOT}/common/*.h" "${SOURCE_ROOT}/common/*.cpp")
list(LENGTH sources count)
if(count EQUAL 0)
  message(FATAL_ERROR "no sources under ${SOURCE_ROOT}")
endif()
set(found "")
foreach(source ${sources})
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    if(line MATCHES "[<\"]([^\">]*/)?\\.\\.[/\">]")
      file(RELATIVE_PATH name "${SOURCE_ROOT}" "${source}")
      string(APPEND found "\n  ${name}: ${line}")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "includes naming a parent folder:${found}")
endif()
message(STATUS "${count} files, no include names a parent folder")
