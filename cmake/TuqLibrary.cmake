# tuq_library(NAME <name> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# One library per folder: headers under include/, sources under src/, tests
# under tests/. Sources and tests are found by glob so that adding a file needs
# no edit here.
function(tuq_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
    -Wimplicit-fallthrough)
  if(TUQ_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(tuq_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  tuq_warnings(${ARG_NAME})

  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(TUQ_BUILD_TESTS AND test_sources)
    set(test_target ${ARG_NAME}-tests)
    add_executable(${test_target} ${test_sources})
    target_link_libraries(${test_target} PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${test_target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src"
      "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_compile_definitions(${test_target} PRIVATE
      TUQ_VECTORS_DIR="${TUQ_VECTORS_DIR}"
      TUQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TUQ_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    tuq_warnings(${test_target})
    gtest_discover_tests(${test_target} WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900)
  endif()
endfunction()
