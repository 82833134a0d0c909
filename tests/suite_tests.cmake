# Included by ctest: one test per suite of PROGRAM (its tests run in one
# process), listed from the built program when ctest starts. Set before
# the include: PROGRAM, PREFIX (for the names of a program that failed to
# list), TIMEOUT.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  add_test("${PREFIX}_NOT_LISTED" "${PROGRAM}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # "Suite." or "Prefix/Suite.  # TypeParam = ..."; test lines are indented.
  if(line MATCHES "^([^ #.]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    add_test("${suite}" "${PROGRAM}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}" PROPERTIES TIMEOUT "${TIMEOUT}" PROCESSORS 2)
  endif()
endforeach()
