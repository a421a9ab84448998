# Included by ctest, before it runs anything, from the file that korl_suites() writes for each test
# program (which sets program, prefix, workdir, timeout, environment and apart): lists the
# program's tests and adds a ctest test for each suite, which runs the suite's tests in one
# process. Starting a sanitizer build's test program costs a third of a second or more (its
# start and the leak check at its end), as much as most tests take to run, so one process per
# test made the suite take half as long again. A suite named in `apart` (the desktop's flows,
# which take seconds each) keeps a ctest test for each of its tests, so that they run side by
# side. A failing suite's output names the test that failed.
execute_process(COMMAND "${program}" --gtest_list_tests
  WORKING_DIRECTORY "${workdir}" TIMEOUT 60
  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listing_status)
if(NOT listing_status EQUAL 0)
  # The program is run again as the test, so that its output and status show why it failed.
  add_test("${prefix}listing" "${program}" --gtest_list_tests)
  set_tests_properties("${prefix}listing" PROPERTIES WORKING_DIRECTORY "${workdir}")
  return()
endif()

# The listing holds a line per suite ("Name." or "Prefix/Name.  # TypeParam = ...") followed by
# a line per test, indented by two spaces (parameterized ones with a comment of their own).
# The comments go first: a parameter printed there may hold an unpaired bracket, which would
# join every later line into one list item and drop the suites that come after it.
string(REGEX REPLACE " *#[^\n]*" "" listing "${listing}")
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite)
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    unset(tests_of_${suite})
    if(NOT suite MATCHES "^DISABLED_")
      list(APPEND suites "${suite}")
      set(tests_of_${suite} "")
    endif()
  elseif(line MATCHES "^  ([^ ]+)$")
    # (A later MATCHES clears CMAKE_MATCH_1.)
    set(test "${CMAKE_MATCH_1}")
    if(DEFINED tests_of_${suite} AND NOT test MATCHES "^DISABLED_")
      list(APPEND tests_of_${suite} "${test}")
    endif()
  endif()
endforeach()

foreach(suite IN LISTS suites)
  list(LENGTH tests_of_${suite} count)
  if(count EQUAL 0)
    continue()
  endif()
  list(FIND apart "${suite}" apart_at)
  if(apart_at GREATER -1)
    foreach(test IN LISTS tests_of_${suite})
      set(name "${suite}.${test}")
      add_test("${name}" "${program}" "--gtest_filter=${name}")
      # ctest starts the costliest first: a flow takes about as long as a suite of 25 short tests.
      set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${workdir}"
        TIMEOUT "${timeout}" ENVIRONMENT "${environment}" COST 25
        SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    endforeach()
  else()
    set(name "${prefix}${suite}")
    add_test("${name}" "${program}" "--gtest_filter=${suite}.*")
    # A suite may run for as long as the longest of its tests may on its own, and then some.
    math(EXPR suite_timeout "${timeout} * 2")
    set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${workdir}"
      TIMEOUT "${suite_timeout}" ENVIRONMENT "${environment}" COST "${count}")
  endif()
endforeach()
