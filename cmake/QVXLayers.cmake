# The service's layers, and the build step that keeps its includes running down
# them. A layer is a library target and the paths of the tree it holds:
#
#   qvx_layer(qvx_streaming PATHS scene/Streamer.h scene/Streamer.cpp ...)
#   qvx_layer(qvx_scenes PATHS scene)
#
# A path is a folder (with its subfolders) or a single file; a file belongs to
# the layer with the longest path that holds it, and a library compiles only
# files of its own layer. A file may include the files of its own layer and of
# the layers its library links, directly or through other libraries; any other
# include of the project's files fails the build. Links alone would not catch
# an upward include of a header without code.
#
# qvx_check_layers(), called once every target exists, writes what each layer
# may include into the build tree and adds the target qvx_layer_check, which
# every layer's library waits for. It runs cmake/QVXLayerCheck.cmake again
# whenever a file of a layer changes.

set_property(GLOBAL PROPERTY QVX_LAYERS "")

function(qvx_layer target)
  cmake_parse_arguments(ARG "" "" "PATHS" ${ARGN})
  if(NOT ARG_PATHS)
    message(FATAL_ERROR "qvx_layer(${target}): no PATHS")
  endif()
  set_property(GLOBAL APPEND PROPERTY QVX_LAYERS ${target})
  set_property(GLOBAL PROPERTY QVX_LAYER_${target}_PATHS ${ARG_PATHS})
endfunction()

# Appends to `out` every target that `target` links, directly or not.
function(_qvx_linked_targets target out)
  set(seen ${${out}})
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(imported ${current} IMPORTED)
    if(imported)
      continue()
    endif()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${current} ${property})
      if(NOT links)
        continue()
      endif()
      foreach(link ${links})
        # A link given as $<LINK_ONLY:name> still makes name's headers usable.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
        if(NOT link MATCHES "^\\$<")
          list(APPEND pending ${link})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The sources `target` compiles that lie in the tree, relative to its top.
function(_qvx_tree_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  set(found "")
  foreach(source ${sources})
    if(source MATCHES "^\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${folder}/${source}")
    endif()
    cmake_path(NORMAL_PATH source)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source}" NORMALIZE inside)
    if(inside)
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
      list(APPEND found "${relative}")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(qvx_check_layers)
  get_property(layers GLOBAL PROPERTY QVX_LAYERS)
  set(manifest "${PROJECT_BINARY_DIR}/QVXLayerManifest.cmake")
  set(content "# Written by qvx_check_layers(); read by cmake/QVXLayerCheck.cmake.\n")
  string(APPEND content "set(QVX_LAYERS ${layers})\n")
  set(watched "")
  foreach(layer ${layers})
    if(NOT TARGET ${layer})
      message(FATAL_ERROR "qvx_layer(${layer}): no such target")
    endif()
    get_property(paths GLOBAL PROPERTY QVX_LAYER_${layer}_PATHS)
    foreach(path ${paths})
      set(full "${PROJECT_SOURCE_DIR}/${path}")
      if(IS_DIRECTORY "${full}")
        file(GLOB_RECURSE found CONFIGURE_DEPENDS "${full}/*.h" "${full}/*.cpp")
        list(APPEND watched ${found})
      elseif(EXISTS "${full}")
        list(APPEND watched "${full}")
      else()
        message(FATAL_ERROR "qvx_layer(${layer}): ${path} does not exist")
      endif()
    endforeach()
    set(linked "")
    _qvx_linked_targets(${layer} linked)
    set(uses "")
    foreach(other ${layers})
      if(other IN_LIST linked)
        list(APPEND uses ${other})
      endif()
    endforeach()
    string(APPEND content "set(QVX_LAYER_${layer}_PATHS ${paths})\n")
    string(APPEND content "set(QVX_LAYER_${layer}_USES ${uses})\n")
    _qvx_tree_sources(${layer} sources)
    string(APPEND content "set(QVX_LAYER_${layer}_SOURCES ${sources})\n")
  endforeach()
  file(CONFIGURE OUTPUT "${manifest}" CONTENT "${content}" @ONLY)

  set(check "${PROJECT_SOURCE_DIR}/cmake/QVXLayerCheck.cmake")
  set(stamp "${PROJECT_BINARY_DIR}/QVXLayerCheck.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DQVX_LAYER_MANIFEST=${manifest}" "-DQVX_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      "-DQVX_LAYER_STAMP=${stamp}" -P "${check}"
    DEPENDS "${check}" "${manifest}" ${watched}
    COMMENT "Checking that every include runs down the layers"
    VERBATIM)
  add_custom_target(qvx_layer_check DEPENDS "${stamp}")
  foreach(layer ${layers})
    add_dependencies(${layer} qvx_layer_check)
  endforeach()
endfunction()
