# Runs the fuzz target PROGRAM (built from NAME.cpp) for a few inputs and
# fails unless the coverage it steers by includes its own file: a fuzzer
# whose file is compiled without coverage, as the development server's once
# was, with the server's files compiled into it, tries inputs blind.
execute_process(COMMAND "${PROGRAM}" -runs=20 -print_coverage=1
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with ${status}:\n${output}")
endif()
if(NOT output MATCHES "\nCOVERED_FUNC: [^\n]* LLVMFuzzerTestOneInput [^\n]*/${NAME}\\.cpp:")
  message(FATAL_ERROR "${PROGRAM} measures no coverage of ${NAME}.cpp")
endif()
