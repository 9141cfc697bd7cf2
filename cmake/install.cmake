# cmake --install: the shared library, the public headers under one folder,
# a CMake package (find_package(BrenikMotionCtrl CONFIG)), a pkg-config file,
# and the command-line host with the simulator, so that a user can try a
# program against a controller that is not there.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(BMC_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/BrenikMotionCtrl)
set(BMC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/BrenikMotionCtrl)

install(TARGETS BrenikMotionCtrl EXPORT BrenikMotionCtrlTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${BMC_INCLUDE_DIR})

# The public headers (cmake/public.cmake) keep their folders.
install(FILES include/BrenikMotionCtrl.h DESTINATION ${BMC_INCLUDE_DIR})
foreach(header ${BMC_PUBLIC_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${BMC_INCLUDE_DIR}/${dir})
endforeach()
install(FILES ${BMC_IDL_INTERFACES} DESTINATION ${BMC_INCLUDE_DIR}/server)
foreach(folder ${BMC_PUBLIC_FOLDERS})
  install(DIRECTORY ${folder}/ DESTINATION ${BMC_INCLUDE_DIR}/${folder} FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT BrenikMotionCtrlTargets NAMESPACE BrenikMotionCtrl:: DESTINATION ${BMC_CMAKE_DIR})
configure_package_config_file(cmake/BrenikMotionCtrlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/BrenikMotionCtrlConfig.cmake INSTALL_DESTINATION ${BMC_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/BrenikMotionCtrlConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/BrenikMotionCtrlConfig.cmake
              ${PROJECT_BINARY_DIR}/BrenikMotionCtrlConfigVersion.cmake
        DESTINATION ${BMC_CMAKE_DIR})

# Relocatable: the prefix is found from where the file lies, so that
# cmake --install --prefix anywhere gives a working file.
file(RELATIVE_PATH BMC_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(cmake/BrenikMotionCtrl.pc.in ${PROJECT_BINARY_DIR}/BrenikMotionCtrl.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/BrenikMotionCtrl.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# brenikctl finds the library relative to itself, so it runs from any prefix
# without a search path; it starts the brenik-sim installed next to it.
file(RELATIVE_PATH BMC_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
if(TARGET brenikctl AND TARGET brenik-sim)
  set_target_properties(brenikctl PROPERTIES INSTALL_RPATH "$ORIGIN/${BMC_BIN_TO_LIB}")
  install(TARGETS brenikctl brenik-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# BrenikMotion likewise, where it is built.
if(TARGET BrenikMotion)
  set_target_properties(BrenikMotion PROPERTIES INSTALL_RPATH "$ORIGIN/${BMC_BIN_TO_LIB}")
  install(TARGETS BrenikMotion RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
