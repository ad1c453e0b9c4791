# Fails when a file of a layer includes a file of the project that its layer
# may not use (see cmake/QVXLayers.cmake). Run as a script:
#
#   cmake -DQVX_LAYER_MANIFEST=<file> -DQVX_SOURCE_DIR=<tree> [-DQVX_LAYER_STAMP=<file>] -P QVXLayerCheck.cmake
#
# The manifest sets QVX_LAYERS (the layers' names) and for each layer
# QVX_LAYER_<name>_PATHS (its folders and files, relative to the tree) and
# QVX_LAYER_<name>_USES (the layers its files may include, its own among them)
# and QVX_LAYER_<name>_SOURCES (the files its library compiles, which must be
# its own).
# Quoted includes are taken from the tree's top, or from the including file's
# folder when they name no folder; includes in angle brackets are not the
# project's. On success the stamp file is touched.
cmake_minimum_required(VERSION 3.25)

foreach(input QVX_LAYER_MANIFEST QVX_SOURCE_DIR)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "QVXLayerCheck.cmake: ${input} is not set")
  endif()
endforeach()
include("${QVX_LAYER_MANIFEST}")

# The layer holding `path` (the longest of the layers' paths that is it or a
# folder above it), or the empty text; remembered per path.
function(layer_of path out)
  if(DEFINED "_owner_${path}")
    set(${out} "${_owner_${path}}" PARENT_SCOPE)
    return()
  endif()
  set(owner "")
  set(longest 0)
  foreach(layer ${QVX_LAYERS})
    foreach(candidate ${QVX_LAYER_${layer}_PATHS})
      string(LENGTH "${candidate}" length)
      if(length LESS_EQUAL longest)
        continue()
      endif()
      string(FIND "${path}" "${candidate}/" at)
      if(path STREQUAL candidate OR at EQUAL 0)
        set(owner ${layer})
        set(longest ${length})
      endif()
    endforeach()
  endforeach()
  set("_owner_${path}" "${owner}" PARENT_SCOPE)
  set(${out} "${owner}" PARENT_SCOPE)
endfunction()

set(files "")
foreach(layer ${QVX_LAYERS})
  foreach(path ${QVX_LAYER_${layer}_PATHS})
    if(IS_DIRECTORY "${QVX_SOURCE_DIR}/${path}")
      file(GLOB_RECURSE found RELATIVE "${QVX_SOURCE_DIR}"
        "${QVX_SOURCE_DIR}/${path}/*.h" "${QVX_SOURCE_DIR}/${path}/*.cpp")
      list(APPEND files ${found})
    elseif(EXISTS "${QVX_SOURCE_DIR}/${path}")
      list(APPEND files "${path}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES files)
list(SORT files)

set(refusals "")
foreach(layer ${QVX_LAYERS})
  foreach(source ${QVX_LAYER_${layer}_SOURCES})
    layer_of("${source}" owner)
    if(NOT owner STREQUAL "" AND NOT owner STREQUAL layer)
      list(APPEND refusals
        "${source} is compiled into ${layer} but is a file of ${owner}: name it among the paths of ${layer}")
    endif()
  endforeach()
endforeach()

set(include_line "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
foreach(file ${files})
  layer_of("${file}" layer)
  file(STRINGS "${QVX_SOURCE_DIR}/${file}" lines REGEX "${include_line}")
  get_filename_component(folder "${file}" DIRECTORY)
  foreach(line ${lines})
    string(REGEX MATCH "${include_line}" matched "${line}")
    set(included "${CMAKE_MATCH_1}")
    if(included MATCHES "/")
      set(target "${included}")
    elseif(folder STREQUAL "")
      set(target "${included}")
    else()
      set(target "${folder}/${included}")
    endif()
    layer_of("${target}" target_layer)
    if(target_layer STREQUAL "")
      list(APPEND refusals "${file} (${layer}) includes \"${included}\", which is in no layer")
    elseif(NOT target_layer IN_LIST QVX_LAYER_${layer}_USES)
      list(APPEND refusals
        "${file} (${layer}) includes \"${included}\" (${target_layer}), a layer ${layer} does not link")
    endif()
  endforeach()
endforeach()

if(refusals)
  list(LENGTH refusals count)
  list(JOIN refusals "\n  " listed)
  message(FATAL_ERROR "Layer check: ${count} include(s) against the layers:\n  ${listed}\n"
    "A layer includes only its own files and those of the layers its library links.")
endif()
if(DEFINED QVX_LAYER_STAMP)
  file(TOUCH "${QVX_LAYER_STAMP}")
endif()
