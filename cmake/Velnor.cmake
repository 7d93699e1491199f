# Shared helpers for Velnor's CMake files.

# velnor_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per folder; headers are included as "<folder>/<file>.h"
# from the source root.
function(velnor_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# A test that hangs fails after this many seconds instead of stalling the
# whole run. Generous: under `ctest -j16` beside `stress-ng --cpu 8` the
# programs that start worker children take minutes, and their own bounded
# waits (scaled by VELNOR_TEST_TIME_FACTOR, 4 by default) must end first.
set(VELNOR_TEST_TIMEOUT 900 CACHE STRING "Seconds before ctest fails a hung test")

# velnor_test(<target> [QT] [ONE_PROCESS] SOURCES ... DEPS ... [ISOLATED cases...])
# One GoogleTest executable per area, registered with ctest case by case.
# QT gives the tests a QCoreApplication (event loop, coroutines).
# ONE_PROCESS registers the program as one ctest test that runs all its cases
# in one process: for programs whose start is expensive (libtorch takes about
# a second to load) and whose cases need no isolation from each other; the
# cases listed after ISOLATED still run each in a process of its own.
function(velnor_test target)
  cmake_parse_arguments(ARG "QT;ONE_PROCESS" "" "SOURCES;DEPS;ISOLATED" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ARG_QT)
    set(main velnor_qt_test_main)
  else()
    set(main velnor_test_main)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock ${main})
  if(ARG_ONE_PROCESS)
    set(filter "")
    if(ARG_ISOLATED)
      list(JOIN ARG_ISOLATED ":" isolated)
      set(filter "--gtest_filter=-${isolated}")
    endif()
    add_test(NAME ${target} COMMAND ${target} ${filter})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "VELNOR_TEST_RUN=1" TIMEOUT ${VELNOR_TEST_TIMEOUT})
    foreach(case ${ARG_ISOLATED})
      add_test(NAME ${case} COMMAND ${target} --gtest_filter=${case})
      set_tests_properties(${case} PROPERTIES ENVIRONMENT "VELNOR_TEST_RUN=1" TIMEOUT ${VELNOR_TEST_TIMEOUT})
    endforeach()
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "VELNOR_TEST_RUN=1" TIMEOUT ${VELNOR_TEST_TIMEOUT})
  endif()
endfunction()

# velnor_bench(<target> SOURCES ... DEPS ...): built, never run by the tests.
function(velnor_bench target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# velnor_program(<target> <bundle-subdir> SOURCES ... DEPS ...)
function(velnor_program target outdir)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${outdir}")
endfunction()
