# Each folder of the library is one layer: an object library that links the
# layer below it and nothing above. The artefacts are made from all of them:
#   BrenikMotionCtrl  the shared library (the COM server DLL on Windows)
#   bmc_core          a static library of the same objects, for the tests,
#                     the simulator and the benchmarks, which reach internals
#
# Sources name headers by their folder ("transport/frame.h"). A target sees a
# folder only through that folder's include root: a directory in the build
# tree holding a link to the one folder. No include path shows the whole
# tree, so a layer that names a folder above its own does not compile.

# bmc_include_root(<target> <folder>): <target> and whatever links it see <folder>.
function(bmc_include_root target folder)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${root}>)
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  endif()
endfunction()

# A relative include that climbs out of its folder ("../server/pc.h") would
# still be found next to the file that names it, so the layer check runs
# with the build: such an include, or a higher layer's header, fails it.
find_program(BMC_BASH bash)
if(BMC_BASH)
  set(BMC_CHECKED_FOLDERS runtime protocol transport server axis controller xytable module sim tools tests bench fuzz
                          examples python include tango)
  set(BMC_CHECKED_GLOBS)
  foreach(folder ${BMC_CHECKED_FOLDERS})
    list(APPEND BMC_CHECKED_GLOBS ${PROJECT_SOURCE_DIR}/${folder}/*.h ${PROJECT_SOURCE_DIR}/${folder}/*.cpp
                                  ${PROJECT_SOURCE_DIR}/${folder}/*.c)
  endforeach()
  file(GLOB_RECURSE BMC_CHECKED_SOURCES CONFIGURE_DEPENDS ${BMC_CHECKED_GLOBS})
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/layers.checked
    COMMAND ${BMC_BASH} ${PROJECT_SOURCE_DIR}/scripts/check_layers.sh
    COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/layers.checked
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/check_layers.sh ${BMC_CHECKED_SOURCES}
    COMMENT "Layer check")
  add_custom_target(bmc_layer_check DEPENDS ${PROJECT_BINARY_DIR}/layers.checked)
else()
  message(STATUS "No bash: the layer check does not run with the build")
  add_custom_target(bmc_layer_check)
endif()

# bmc_layer(<name> <below> <sources>...): the layer of the folder it is called
# from; a layer of headers alone (no sources) is an interface library.
function(bmc_layer name below)
  if(ARGN)
    add_library(${name} OBJECT ${ARGN})
    set(scope PUBLIC)
    add_dependencies(${name} bmc_layer_check)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  if(below)
    target_link_libraries(${name} ${scope} ${below})
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  bmc_include_root(${name} ${folder})
  set_property(GLOBAL APPEND PROPERTY BMC_LAYERS ${name})
endfunction()
