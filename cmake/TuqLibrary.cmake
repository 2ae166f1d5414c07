# tuq_library(NAME <name> [PUBLIC_DEPS <targets...>] [DEPS <targets...>]
#             [TEST_DEPS <targets...>] [SLOW_TESTS <regex...>]
#             [SLOW_TIMEOUT <seconds>] [UNINSTRUMENTED_TESTS <regex...>])
#
# One library per folder: headers under include/, sources under src/, tests
# under tests/. Sources and tests are found by glob so that adding a file needs
# no edit here.
#
# PUBLIC_DEPS are the libraries the public headers include: whoever links this
# one may include theirs too. DEPS, what only the sources use, are linked
# privately, so that a user of this library who includes one of their headers
# without linking it fails to build, as scripts/check-layers fails on it.
#
# Every test case gets TUQ_TEST_TIMEOUT seconds (one hung case must not hold
# CI for long), measured under ASan on two busy cores with room to spare; the
# few cases that do real work for longer (a key backup at its real cost, the
# extraction limits) match one of SLOW_TESTS (regular expressions over
# "Suite.Case" names, parameter suffix included) and get SLOW_TIMEOUT (default
# TUQ_SLOW_TEST_TIMEOUT) and the label "slow".
#
# Cases that spend their time in programs the sanitizers do not instrument
# (LibreOffice, a virtual display and WebKit's or Chromium's processes) match
# one of UNINSTRUMENTED_TESTS and get the label "uninstrumented": the
# sanitizer run of CI leaves them to the plain run (ctest -LE uninstrumented).
set(TUQ_TEST_TIMEOUT 60 CACHE STRING "Seconds each test case may run")
set(TUQ_SLOW_TEST_TIMEOUT 600 CACHE STRING "Seconds each test case labelled slow may run")

# The cost a long test is given, so that a parallel ctest with no timings of
# an earlier run (a fresh clone) starts it first instead of ending on it alone
# while the other cores have nothing left to do.
set(TUQ_LONG_TEST_COST 1000)

# Labels the discovered cases of `target`: those whose names match one of the
# SLOW patterns get the longer time limit `timeout` and the label "slow",
# those that match one of the UNINSTRUMENTED patterns the label
# "uninstrumented". The cases are known only once the program is built, so
# this runs in ctest after the discovered list is read; a pattern that matches
# no case is reported there, so that a renamed case cannot silently fall back
# to the short limit or into the sanitizer run.
function(tuq_label_tests target timeout)
  cmake_parse_arguments(ARG "" "" "SLOW;UNINSTRUMENTED" ${ARGN})
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_test_labels.cmake")
  set(body "# Written by tuq_label_tests(): the labelled cases of ${target}.\n")
  set(checks "")
  set(warnings "")
  set(index 0)
  foreach(kind IN ITEMS SLOW UNINSTRUMENTED)
    string(TOLOWER ${kind} label)
    foreach(pattern IN LISTS ARG_${kind})
      math(EXPR index "${index} + 1")
      string(APPEND body "set(matched_${index} FALSE)\n")
      string(APPEND checks "  if(test MATCHES [==[${pattern}]==])
    list(APPEND labels ${label})
    set(${label} TRUE)
    set(matched_${index} TRUE)
  endif()
")
      string(APPEND warnings "if(NOT matched_${index} AND DEFINED ${target}_TESTS)
  message(WARNING [==[${target}: no test case matches the ${label} pattern ${pattern}]==])
endif()
")
    endforeach()
  endforeach()
  string(APPEND body "foreach(test IN LISTS ${target}_TESTS)
  set(labels)
  set(slow FALSE)
${checks}  list(REMOVE_DUPLICATES labels)
  if(slow)
    set_tests_properties(\"\${test}\" PROPERTIES TIMEOUT ${timeout} COST ${TUQ_LONG_TEST_COST})
  endif()
  if(labels)
    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\")
  endif()
endforeach()
${warnings}")
  file(WRITE "${script}" "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
function(tuq_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
    -Wimplicit-fallthrough)
  # A source compiled inside a group is no longer the main file, so GCC takes
  # its private types for a header's and warns on every class that holds one.
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  # Optimised GCC builds check buffer sizes as the package build does: the
  # warnings that checking brings (a result of a libc call left unread) then
  # fail this build under TUQ_WERROR, not first the package's.
  if(TUQ_FORTIFY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT "${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
    target_compile_definitions(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:_FORTIFY_SOURCE=2>")
  endif()
  if(TUQ_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  elseif(CMAKE_UNITY_BUILD AND CMAKE_UNITY_BUILD_BATCH_SIZE EQUAL 0)
    # With all of a target's sources in one group (the sanitizer build), a
    # local name in one source that hides another source's namespace-scope
    # name is the warning the grouping brings: it fails here, as -Werror
    # fails the default build once the two sources share a group.
    target_compile_options(${target} PRIVATE -Werror=shadow)
  endif()
endfunction()

# Test programs are compiled for a quick build rather than for speed or the
# debugger: most of a test unit's time goes to optimising and describing
# (debug information) the gtest bodies and the templates they instantiate,
# while the libraries they test keep the build's own flags. -O1 with line
# tables (-g1) still gives sanitizer reports and failures their lines, and
# halves a test unit's compile time. Empty keeps the build's flags.
set(TUQ_TEST_COMPILE_OPTIONS "-O1;-g1" CACHE STRING
  "Compile options of the test programs in optimised builds (empty: the build's own)")

# Every test program is the reaper of what it starts (tests/support/common/
# process_reaper.cpp): nothing a test starts outlives the program, also when
# ctest ends it at its time limit.
function(tuq_test_program target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/common/process_reaper.cpp")
  endif()
  if(TUQ_TEST_COMPILE_OPTIONS)
    target_compile_options(${target} PRIVATE
      "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${TUQ_TEST_COMPILE_OPTIONS}>")
  endif()
endfunction()

function(tuq_library)
  cmake_parse_arguments(ARG "TEST_SUBFOLDERS" "NAME;SLOW_TIMEOUT"
    "PUBLIC_DEPS;DEPS;TEST_DEPS;SLOW_TESTS;UNINSTRUMENTED_TESTS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  tuq_warnings(${ARG_NAME})

  # TEST_SUBFOLDERS: the library's tests lie in folders by job, like its
  # sources, and all of them make its one test program; tests/integration
  # holds programs of their own, which the library's CMakeLists.txt makes,
  # and tests/data inputs only. Without it, only tests/*.cpp: the folders
  # below hold programs of their own.
  if(ARG_TEST_SUBFOLDERS)
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    list(FILTER test_sources EXCLUDE REGEX "/tests/(integration|data)/")
  else()
    file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  endif()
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
    tuq_test_program(${test_target})
    gtest_discover_tests(${test_target} WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TUQ_TEST_TIMEOUT})
    if(ARG_SLOW_TESTS OR ARG_UNINSTRUMENTED_TESTS)
      if(NOT ARG_SLOW_TIMEOUT)
        set(ARG_SLOW_TIMEOUT ${TUQ_SLOW_TEST_TIMEOUT})
      endif()
      tuq_label_tests(${test_target} ${ARG_SLOW_TIMEOUT} SLOW ${ARG_SLOW_TESTS}
        UNINSTRUMENTED ${ARG_UNINSTRUMENTED_TESTS})
    endif()
  endif()
endfunction()
