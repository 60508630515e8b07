# Registers the tests of one test executable with CTest; run after each build of it:
#   cmake -D EXECUTABLE=<file> -D PREFIX=<subsystem>. -D WORKING_DIRECTORY=<dir>
#         -D KAVRO_BINARY=<program> -D OUTPUT=<file> -P testlist.cmake
#
# A test run starts the sanitized test executables, and each start costs more CPU than most tests.
# So by default a few whole suites run in one process, as the CTest test <subsystem>.shard<N>:
# their output names each test that fails, a test running longer than KAVRO_TEST_TIMEOUT is
# stopped by the test main, which names it. With KAVRO_TEST_ONE_BY_ONE set when CTest runs,
# every test is a CTest test of its own instead, named <subsystem>.<Suite>.<Test> (what
# `scripts/test -R <regex>` uses).

# About this many tests share a process: enough that starting it is a small part of the run,
# few enough that the shards spread over the cores.
set(tests_per_process 25)
# Bound of one test, kept by the test main's watchdog; a shard's own bound is a last resort.
set(test_timeout 600)
set(shard_timeout 1800)

execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "listing the tests of ${EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()

# The listing: "Suite." lines, each followed by "  Test" lines; parameterised ones end in
# a "  # GetParam() = ..." comment.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(tests_of_${suite} "")
  elseif(line MATCHES "^  (.+)$")
    list(APPEND tests_of_${suite} "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(properties "WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] ENVIRONMENT [==[KAVRO_BINARY=${KAVRO_BINARY};KAVRO_TEST_TIMEOUT=${test_timeout}]==]")
list(GET suites -1 last)
set(one_by_one "")
set(shards "")
set(shard 1)
set(shard_filter "")
set(shard_size 0)
foreach(suite IN LISTS suites)
  foreach(test IN LISTS tests_of_${suite})
    set(name "${PREFIX}${suite}.${test}")
    string(APPEND one_by_one
      "  add_test([==[${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.${test}]==] --gtest_brief=1)\n"
      "  set_tests_properties([==[${name}]==] PROPERTIES ${properties} TIMEOUT ${test_timeout}"
      " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
  endforeach()
  list(LENGTH tests_of_${suite} count)
  math(EXPR shard_size "${shard_size} + ${count}")
  string(APPEND shard_filter ":${suite}.*")
  if(shard_size GREATER_EQUAL tests_per_process OR suite STREQUAL last)
    string(SUBSTRING "${shard_filter}" 1 -1 shard_filter)
    set(name "${PREFIX}shard${shard}")
    string(APPEND shards
      "  add_test([==[${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${shard_filter}]==])\n"
      "  set_tests_properties([==[${name}]==] PROPERTIES ${properties} TIMEOUT ${shard_timeout})\n")
    math(EXPR shard "${shard} + 1")
    set(shard_filter "")
    set(shard_size 0)
  endif()
endforeach()

file(WRITE "${OUTPUT}"
  "if(\"\$ENV{KAVRO_TEST_ONE_BY_ONE}\")\n${one_by_one}else()\n${shards}endif()\n")
