# One test executable per area, from the sources listed; LIBS are the
# libraries it links.
function(nv_add_test_area area)
  cmake_parse_arguments(PARSE_ARGV 1 _arg "" "" "SOURCES;LIBS")
  list(TRANSFORM _arg_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/${area}/)
  add_executable(test_${area} ${_arg_SOURCES})
  target_link_libraries(test_${area} PRIVATE ${_arg_LIBS} nv_test_paths GTest::gtest GTest::gtest_main GTest::gmock)
  # The paths of the checkout and the build come from nv_test_paths, not from
  # definitions on the command line, so that test objects stay the same in
  # every checkout and the compiler cache serves them.
  target_compile_options(test_${area} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/NvTestPaths.h)
  # One CTest entry per executable: starting a sanitised process per test case
  # costs more than the tests themselves.
  add_test(NAME ${area} COMMAND test_${area} --gtest_brief=1)
  set_tests_properties(${area} PROPERTIES TIMEOUT 1200)
endfunction()
