# Helpers that give every target of the project the same warnings and layout.

# The project's own code is held to these warnings (generated code is exempt);
# with QVX_WERROR they are errors.
set(QVX_WARNING_OPTIONS -Wall -Wextra -Wpedantic -Wshadow)
if(QVX_WERROR)
  list(APPEND QVX_WARNING_OPTIONS -Werror)
  # gcc 12 at -O3 reports -Wrestrict on plain std::string concatenation (a
  # known false positive of its inliner): it stays a warning there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND QVX_WARNING_OPTIONS -Wno-error=restrict)
  endif()
endif()

function(qvx_warnings target)
  target_compile_options(${target} PRIVATE ${QVX_WARNING_OPTIONS})
endfunction()

# qvx_library(name SOURCES ... [LIBS ...])
function(qvx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  qvx_warnings(${name})
endfunction()

# qvx_executable(name SOURCES ... [LIBS ...])
function(qvx_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(QVX_TSAN)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/TsanClockLocks.cpp)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  qvx_warnings(${name})
endfunction()

# qvx_test(name SOURCES ... [LIBS ...]): one GoogleTest program; every test in it
# becomes a CTest test of its own, run in its own process (and so in its own
# temporary data folder and port namespace, see tests/support/TestMain.cpp).
function(qvx_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  qvx_executable(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} qvx_test_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# qvx_benchmark(name SOURCES ... [LIBS ...])
function(qvx_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  qvx_executable(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} benchmark::benchmark_main)
endfunction()
