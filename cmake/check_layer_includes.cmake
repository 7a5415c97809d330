# cmake -DPROJECT_SOURCE_DIR=<root> -DLAYER=<layer> -DFILES=<list file> -P check_layer_includes.cmake
# Fails when a file of LAYER includes an internal header (#include "path below src/") of a layer
# that LAYER does not use. The public headers (<zelk_memory/...>) declare the API and stand
# below every layer.
cmake_minimum_required(VERSION 3.25)
include("${PROJECT_SOURCE_DIR}/cmake/ZelkLayers.cmake")
zelk_layer_allowed(${LAYER} allowed)
file(STRINGS "${FILES}" files)
set(errors "")
foreach(file ${files})
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX MATCH "\"([^\"]+)\"" header "${line}")
    set(header "${CMAKE_MATCH_1}")
    # A header beside the including file is named from its own folder.
    get_filename_component(dir "${file}" DIRECTORY)
    if(EXISTS "${dir}/${header}")
      file(RELATIVE_PATH header "${PROJECT_SOURCE_DIR}/src" "${dir}/${header}")
    endif()
    string(REGEX REPLACE "\\.[^./]+$" "" key "${header}")
    zelk_layer_of("${key}" layer)
    if(layer STREQUAL "")
      string(APPEND errors "\n  ${file}: \"${header}\" belongs to no layer")
    elseif(NOT layer IN_LIST allowed)
      string(APPEND errors "\n  ${file}: \"${header}\" is in layer '${layer}', "
                           "which layer '${LAYER}' does not use")
    endif()
  endforeach()
endforeach()
if(errors)
  message(FATAL_ERROR "Includes against the layer order (cmake/ZelkLayers.cmake):${errors}")
endif()
