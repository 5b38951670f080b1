# Run by ctest as it reads the test list (never while building): registers
# the cases of one GoogleTest binary.  The cases are listed by running the
# binary with --gtest_list_tests whenever it is newer than the saved list.
# A binary that cannot start (a shared library it cannot load, say) is not
# an error here: it becomes the one test NAME.starts, which runs it and so
# fails in ctest's summary with the loader's message, while every other
# binary's cases run as usual.  Such a list is never saved, so the cases are
# back as soon as the binary starts again.
#
# Input variables: QUINDOR_GTEST_NAME, QUINDOR_GTEST_BINARY, QUINDOR_GTEST_LIST
# (the saved list), QUINDOR_GTEST_WORKDIR, QUINDOR_GTEST_TIMEOUT.
if(NOT EXISTS "${QUINDOR_GTEST_BINARY}")
  add_test("${QUINDOR_GTEST_NAME}_NOT_BUILT" "${QUINDOR_GTEST_NAME}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${QUINDOR_GTEST_LIST}" OR "${QUINDOR_GTEST_BINARY}" IS_NEWER_THAN "${QUINDOR_GTEST_LIST}")
  execute_process(COMMAND "${QUINDOR_GTEST_BINARY}" --gtest_list_tests
                  WORKING_DIRECTORY "${QUINDOR_GTEST_WORKDIR}" TIMEOUT 60
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    add_test("${QUINDOR_GTEST_NAME}.starts" "${QUINDOR_GTEST_BINARY}" --gtest_list_tests)
    set_tests_properties("${QUINDOR_GTEST_NAME}.starts" PROPERTIES
      WORKING_DIRECTORY "${QUINDOR_GTEST_WORKDIR}" TIMEOUT "${QUINDOR_GTEST_TIMEOUT}")
    return()
  endif()
  # "Suite." lines, each followed by its "  Case" lines; comments after '#'
  # (type and value parameters) are dropped, and so are list separators.
  string(REGEX REPLACE "[][;]" "" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suite "")
  set(content "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*\\.)( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(suite AND line MATCHES "^  ([^ ]+)( +#.*)?$")
      set(test "${suite}${CMAKE_MATCH_1}")
      if(NOT test MATCHES "(^|\\.|/)DISABLED_")
        string(APPEND content
          "add_test([==[${test}]==] [==[${QUINDOR_GTEST_BINARY}]==] [==[--gtest_filter=${test}]==])\n"
          "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY "
          "[==[${QUINDOR_GTEST_WORKDIR}]==] TIMEOUT ${QUINDOR_GTEST_TIMEOUT})\n")
      endif()
    endif()
  endforeach()
  file(WRITE "${QUINDOR_GTEST_LIST}" "${content}")
endif()
include("${QUINDOR_GTEST_LIST}")
