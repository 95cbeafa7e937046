# Run after a test binary is linked (cmake -P): lists its GoogleTest suites and writes a CTest file
# with one test per suite, each running that suite's enabled tests in a process of its own.
#   TEST_BINARY  the test program
#   OUTPUT       the CTest file to write
#   TEST_TIMEOUT seconds a suite may take
# A suite whose tests are all disabled gets no test.
execute_process(COMMAND "${TEST_BINARY}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_BINARY} --gtest_list_tests failed (${result}): ${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
# A suite is listed at its first enabled test.
set(suite "")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ ]+)")
    if(NOT suite STREQUAL "" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      list(APPEND suites "${suite}")
      set(suite "")
    endif()
  elseif(line MATCHES "^([^ #]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_")
      set(suite "")
    endif()
  endif()
endforeach()

set(content "")
foreach(suite IN LISTS suites)
  string(APPEND content
         "add_test([==[${suite}]==] [==[${TEST_BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${TEST_TIMEOUT})\n")
endforeach()
file(WRITE "${OUTPUT}" "${content}")
