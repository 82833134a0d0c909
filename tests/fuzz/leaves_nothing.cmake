# Runs the fuzz target PROGRAM for a few inputs with FOLDER as its temporary
# folder, and fails when the run fails or leaves anything there.
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TMPDIR=${FOLDER}" "${PROGRAM}" -runs=50
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with ${status}:\n${output}")
endif()
file(GLOB left "${FOLDER}/*")
file(REMOVE_RECURSE "${FOLDER}")
if(left)
  message(FATAL_ERROR "${PROGRAM} left behind: ${left}")
endif()
