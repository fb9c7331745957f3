# pellom_library(<target> DEPS <targets...>)
# One static library per folder, built from every .cpp in the folder but a
# program's main.cpp.
function(pellom_library target)
  cmake_parse_arguments(PL "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER _srcs INCLUDE REGEX "\\.cpp$")
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  if(_srcs)
    file(GLOB _hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_library(${target} STATIC ${_srcs} ${_hdrs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${PL_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${PL_DEPS})
  endif()
endfunction()

# pellom_test_folder(<name> DEPS <targets...>)
# One GoogleTest program per test folder, from every test_*.cpp in it.
function(pellom_test_folder name)
  cmake_parse_arguments(PT "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  set(target pellom_tests_${name})
  add_executable(${target} ${_srcs} ${CMAKE_SOURCE_DIR}/tests/test_env.cpp)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PELLOM_TEST_OUTPUT_DIR})
  target_compile_definitions(${target} PRIVATE
    PELLOM_TEST_BIN_DIR="${PELLOM_BIN_DIR}" PELLOM_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${PT_DEPS} pellom_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    DISCOVERY_TIMEOUT 60)
endfunction()
