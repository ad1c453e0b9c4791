# The lock rules written on the service's mutexes (platform/ThreadSafety.h),
# checked by clang's thread-safety analysis in a tree built with
# QVX_THREAD_SAFETY: every target of the project then compiles with
# -Wthread-safety, an error under QVX_WERROR.
#
# QVX_LOCK_RULE_CHECK is the command that shows the analysis catching each kind
# of broken rule (tests/platform/ThreadSafetyTest.cmake). qvx_lock_rules(),
# called once every target exists, adds the target qvx_lock_rules: every
# library and program of the service's own folders (tests, benchmarks and fuzz
# harnesses aside) built under the analysis, and that check. CI builds it in
# the fuzzing tree, which has compiled most of those libraries by then.

if(QVX_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QVX_THREAD_SAFETY needs clang")
  endif()
  # The beta part is what checks the order written with ACQUIRED_BEFORE.
  list(APPEND QVX_WARNING_OPTIONS -Wthread-safety -Wthread-safety-beta)
  string(JOIN " " _qvx_lock_rule_options ${QVX_WARNING_OPTIONS})
  set(QVX_LOCK_RULE_CHECK "${CMAKE_COMMAND}" "-DQVX_CXX=${CMAKE_CXX_COMPILER}"
    "-DQVX_OPTIONS=${_qvx_lock_rule_options}" "-DQVX_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "-DQVX_WORK_DIR=${PROJECT_BINARY_DIR}/lock-rules"
    -P "${PROJECT_SOURCE_DIR}/tests/platform/ThreadSafetyTest.cmake")
endif()

# Appends to `out` the libraries and programs defined in `dir` and below it.
function(_qvx_code_targets dir out)
  set(found ${${out}})
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    _qvx_code_targets("${subdir}" found)
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(qvx_lock_rules)
  if(NOT QVX_THREAD_SAFETY)
    return()
  endif()
  set(targets "")
  foreach(dir protobuf platform core imaging scene camera CaptureDevice command service tools)
    _qvx_code_targets("${PROJECT_SOURCE_DIR}/${dir}" targets)
  endforeach()
  add_custom_target(qvx_lock_rules
    COMMAND ${QVX_LOCK_RULE_CHECK}
    COMMENT "Lock rules: the analysis catches each kind of broken rule"
    VERBATIM)
  add_dependencies(qvx_lock_rules ${targets})
endfunction()
