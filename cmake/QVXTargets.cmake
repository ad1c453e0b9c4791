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

# Precompiled headers (CMAKE_DISABLE_PRECOMPILE_HEADERS turns them off). The
# generated protocol header takes most of the compile time of a source that
# includes it, and GoogleTest most of a test's: the libraries named here, most
# of whose sources include the protocol, precompile it; every test program
# reuses the one header that qvx_test_main precompiles (tests/support).
set(QVX_PROTOCOL_PCH_LIBRARIES qvx_devices qvx_scenes qvx_commands)
set(QVX_COMMON_PCH_HEADERS <algorithm> <chrono> <condition_variable> <functional> <map> <memory> <mutex>
  <string> <thread> <vector>)

# gcc 12 drops the diagnostic pragmas of a precompiled header, among them
# those by which libstdc++ silences its false array and string-copy bounds
# warnings inside std::string: in a target with a precompiled header they stay
# warnings there.
set(QVX_PCH_WARNING_OPTIONS "")
if(QVX_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(QVX_PCH_WARNING_OPTIONS -Wno-error=array-bounds -Wno-error=stringop-overflow
    -Wno-error=stringop-overread)
endif()

function(qvx_precompile_protocol target)
  target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/protobuf/QVXServiceAPI.h
    ${QVX_COMMON_PCH_HEADERS})
  target_compile_options(${target} PRIVATE ${QVX_PCH_WARNING_OPTIONS})
endfunction()

# Sources that cannot share a target's precompiled header: C sources, and those
# compiled with options of their own.
function(qvx_skip_precompiled_headers)
  foreach(source ${ARGN})
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    if(source MATCHES "\\.c$" OR options)
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# qvx_library(name SOURCES ... [LIBS ...])
function(qvx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  qvx_warnings(${name})
  if(name IN_LIST QVX_PROTOCOL_PCH_LIBRARIES)
    qvx_precompile_protocol(${name})
  endif()
endfunction()

# qvx_executable(name SOURCES ... [LIBS ...])
function(qvx_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(QVX_TSAN)
    # It stands in for C functions and includes only their headers.
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/TsanClockLocks.cpp)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/cmake/TsanClockLocks.cpp PROPERTIES
      SKIP_PRECOMPILE_HEADERS ON)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  qvx_warnings(${name})
endfunction()

# Test programs' own sources are compiled at -O1 in the optimised build types:
# the code under test keeps the build's optimisation, while the test code, half
# of all that is compiled, compiles at about half the cost.
set(QVX_TEST_OPTIONS "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>")
# Test programs whose own code does most of their run's work (reference
# implementations to compare against) keep the tree's level, and so compile
# without the shared precompiled header.
set(QVX_OPTIMISED_TEST_PROGRAMS qvx_compositor_oracle_tests)

# qvx_test(name SOURCES ... [LIBS ...]): one GoogleTest program; every test in it
# becomes a CTest test of its own, run in its own process (and so in its own
# temporary data folder and port namespace, see tests/support/TestMain.cpp).
function(qvx_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  qvx_executable(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} qvx_test_main)
  if(NOT name IN_LIST QVX_OPTIMISED_TEST_PROGRAMS)
    target_precompile_headers(${name} REUSE_FROM qvx_test_main)
    target_compile_options(${name} PRIVATE ${QVX_PCH_WARNING_OPTIONS} ${QVX_TEST_OPTIONS})
    qvx_skip_precompiled_headers(${ARG_SOURCES})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# qvx_benchmark(name SOURCES ... [LIBS ...])
function(qvx_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  qvx_executable(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} benchmark::benchmark_main)
endfunction()
