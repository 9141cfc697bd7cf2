# The Windows installer (target "installer" of the 64-bit Windows build),
# made by Debian's makensis from packaging/windows/BrenikMotionCtrl.nsi with
# this build's DLL and the 32-bit build's (BMC_DLL32, build/windows32 unless
# set), the class reference and the examples.
find_program(BMC_MAKENSIS makensis)
set(BMC_DLL32 ${PROJECT_SOURCE_DIR}/build/windows32/module/BrenikMotionCtrl.dll CACHE FILEPATH
    "The 32-bit BrenikMotionCtrl.dll the installer carries beside this build's 64-bit one")
set(BMC_INSTALLER_VERSION ${PROJECT_VERSION} CACHE STRING "The version the installer records (four numbers)")
if(NOT BMC_MAKENSIS)
  message(STATUS "no makensis (Debian package nsis): no Windows installer")
  return()
endif()

set(dir ${PROJECT_BINARY_DIR}/installer)
set(examples ${PROJECT_SOURCE_DIR}/examples/move.py ${PROJECT_SOURCE_DIR}/packaging/windows/examples/move_axis.vbs)
# The uninstaller deletes exactly the examples the installer put in place.
set(deletes "")
foreach(e ${examples})
  get_filename_component(name ${e} NAME)
  string(APPEND deletes "Delete \"$INSTDIR\\examples\\${name}\"\n")
endforeach()
file(WRITE ${dir}/examples_delete.nsh "${deletes}")
set(BMC_INSTALLER ${PROJECT_BINARY_DIR}/BrenikMotionCtrl-${BMC_INSTALLER_VERSION}-setup.exe)
add_custom_command(
  OUTPUT ${BMC_INSTALLER}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir}/examples
  COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/examples
  COMMAND ${CMAKE_COMMAND} -E copy ${examples} ${dir}/examples
  COMMAND ${BMC_MAKENSIS} -V2 -DVERSION=${BMC_INSTALLER_VERSION} -DDLL64=$<TARGET_FILE:BrenikMotionCtrl>
          -DDLL32=${BMC_DLL32} -DREFERENCE=${BMC_REFERENCE_HTML} -DEXAMPLES=${dir}/examples
          -DEXAMPLES_DELETE=${dir}/examples_delete.nsh -DOUTFILE=${BMC_INSTALLER}
          ${PROJECT_SOURCE_DIR}/packaging/windows/BrenikMotionCtrl.nsi
  DEPENDS BrenikMotionCtrl ${BMC_DLL32} ${BMC_REFERENCE_HTML} ${examples}
          ${PROJECT_SOURCE_DIR}/packaging/windows/BrenikMotionCtrl.nsi
  COMMENT "makensis: ${BMC_INSTALLER}"
  VERBATIM)
add_custom_target(installer DEPENDS ${BMC_INSTALLER})
