# One static library per area: every .cpp below the area's folder is
# compiled; headers are included by their path below sdk/.
function(nv_add_area name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/sdk)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/sdk)
  endif()
endfunction()

# Links an area library to its dependencies whether it has sources yet or not.
function(nv_area_link name)
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()

# One test executable per area, from every .cpp of tests/<area>.
function(nv_add_test_area area)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(test_${area} ${_srcs})
  target_link_libraries(test_${area} PRIVATE ${ARGN} nv_test_paths GTest::gtest GTest::gtest_main GTest::gmock)
  # The paths of the checkout and the build come from nv_test_paths, not from
  # definitions on the command line, so that test objects stay the same in
  # every checkout and the compiler cache serves them.
  target_compile_options(test_${area} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/NvTestPaths.h)
  # One CTest entry per executable: starting a sanitised process per test case
  # costs more than the tests themselves.
  add_test(NAME ${area} COMMAND test_${area} --gtest_brief=1)
  set_tests_properties(${area} PROPERTIES TIMEOUT 1200)
endfunction()
