# The layer check against trees of a few files each: includes that run down
# the layers, or stay in a layer, pass and touch the stamp; one that runs up,
# or reaches a file of no layer, fails, naming the file and the include, and
# touches nothing.
cmake_minimum_required(VERSION 3.25)

set(failures "")

# tree(<case> <path> <content> ...): the case's tree, written anew.
function(tree case)
  set(root "${QVX_WORK_DIR}/${case}")
  file(REMOVE_RECURSE "${root}")
  set(entries ${ARGN})
  while(entries)
    list(POP_FRONT entries path content)
    file(WRITE "${root}/${path}" "${content}\n")
  endwhile()
endfunction()

# expect(<case> <text or PASS> <layer>...), each layer "name|paths|uses" or
# "name|paths|uses|sources" with its lists separated by commas.
function(expect case wanted)
  set(root "${QVX_WORK_DIR}/${case}")
  set(names "")
  set(manifest "")
  foreach(layer ${ARGN})
    string(REPLACE "|" ";" parts "${layer}")
    list(GET parts 0 name)
    list(GET parts 1 paths)
    list(GET parts 2 uses)
    set(sources "")
    list(LENGTH parts count)
    if(count GREATER 3)
      list(GET parts 3 sources)
    endif()
    foreach(list paths uses sources)
      string(REPLACE "," ";" ${list} "${${list}}")
    endforeach()
    list(APPEND names ${name})
    string(APPEND manifest "set(QVX_LAYER_${name}_PATHS ${paths})\nset(QVX_LAYER_${name}_USES ${uses})\n"
      "set(QVX_LAYER_${name}_SOURCES ${sources})\n")
  endforeach()
  file(WRITE "${root}.manifest" "set(QVX_LAYERS ${names})\n${manifest}")
  file(REMOVE "${root}.stamp")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DQVX_LAYER_MANIFEST=${root}.manifest" "-DQVX_SOURCE_DIR=${root}"
      "-DQVX_LAYER_STAMP=${root}.stamp" -P "${QVX_LAYER_CHECK}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  # The message is wrapped at blanks: compare the texts with the blanks run together.
  string(REGEX REPLACE "[ \n]+" " " said "${output}")
  if(wanted STREQUAL "PASS")
    if(NOT result EQUAL 0 OR NOT EXISTS "${root}.stamp")
      set(failures "${failures}\n${case}: refused a tree that keeps to its layers:\n${output}" PARENT_SCOPE)
    endif()
    return()
  endif()
  string(FIND "${said}" "${wanted}" at)
  if(result EQUAL 0 OR at EQUAL -1 OR EXISTS "${root}.stamp")
    set(failures "${failures}\n${case}: wanted a failure saying\n  ${wanted}\nbut got (${result}):\n${output}"
      PARENT_SCOPE)
  endif()
endfunction()

set(low_high "low|low|low" "high|high|high,low")

tree(down
  low/Low.h "#pragma once"
  high/High.h "#include \"low/Low.h\""
  high/High.cpp "#include \"High.h\"\n#include \"high/High.h\"")
expect(down PASS ${low_high})

tree(up
  low/Low.h "#include \"high/High.h\""
  high/High.h "#pragma once")
expect(up "low/Low.h (low) includes \"high/High.h\" (high), a layer low does not link" ${low_high})

tree(outside
  low/Low.h "  #  include \"tests/Helper.h\""
  tests/Helper.h "#pragma once")
expect(outside "low/Low.h (low) includes \"tests/Helper.h\", which is in no layer" ${low_high})

# A file named alone belongs to its layer, not to its folder's.
tree(claimed
  low/Low.h "#include \"high/Shared.h\""
  high/Shared.h "#pragma once"
  high/High.cpp "#include \"Shared.h\"")
expect(claimed PASS "low|low,high/Shared.h|low" "high|high|high,low")

tree(claimed_up
  high/Shared.h "#include \"High.h\""
  high/High.h "#pragma once")
expect(claimed_up "high/Shared.h (low) includes \"High.h\" (high), a layer low does not link"
  "low|low,high/Shared.h|low" "high|high|high,low")

# A library compiles the files of its own layer alone: one compiled into the
# lower library but left among the upper layer's files would be checked as
# the upper layer's.
tree(stray
  low/Low.cpp "// low"
  high/Stray.cpp "// stray")
expect(stray PASS "low|low|low|low/Low.cpp" "high|high|high,low|high/Stray.cpp")
expect(stray "high/Stray.cpp is compiled into low but is a file of high: name it among the paths of low"
  "low|low|low|low/Low.cpp,high/Stray.cpp" "high|high|high,low")

# A subfolder named as a layer of its own is not its parent's.
tree(nested_up
  base/Base.h "#include \"base/sim/Sim.h\""
  base/sim/Sim.h "#include \"base/Base.h\"")
expect(nested_up "base/Base.h (base) includes \"base/sim/Sim.h\" (sim), a layer base does not link"
  "base|base|base" "sim|base/sim|sim,base")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
