# The Debian package (cpack -G DEB in a build configured with the "package"
# preset: prefix /usr, no install RPATH). Everything cmake --install puts in
# place goes in: the library, its headers, CMake and pkg-config files,
# brenikctl and brenik-sim, the Python module for Debian's python3, and the
# class reference with the examples under /usr/share/doc. A further program
# (the Tango server) joins it by its own install() rules; what it needs from
# Debian goes into BMC_DEB_EXTRA_DEPENDS.
include(GNUInstallDirs)

set(BMC_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/brenikmotionctrl)
install(FILES ${BMC_REFERENCE_HTML} DESTINATION ${BMC_DOC_DIR})
install(FILES examples/move_axis.cpp examples/move.py examples/CMakeLists.txt DESTINATION ${BMC_DOC_DIR}/examples)
install(FILES packaging/debian/copyright DESTINATION ${BMC_DOC_DIR})
# Debian wants the changelog compressed, reproducibly (no name, no time
# stamp), and for a native package (no Debian revision) as changelog.gz.
set(BMC_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${BMC_CHANGELOG_GZ}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${BMC_CHANGELOG_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  COMMENT "changelog.gz")
add_custom_target(bmc_changelog ALL DEPENDS ${BMC_CHANGELOG_GZ})
install(FILES ${BMC_CHANGELOG_GZ} DESTINATION ${BMC_DOC_DIR})

set(BMC_DEB_EXTRA_DEPENDS "" CACHE STRING "Further Depends of the Debian package, comma-separated")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenikmotionctrl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "BrenikMotionCtrl maintainers <brenikmotionctrl@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "motion-control client library for controllers and drives on a serial line")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "BrenikMotionCtrl drives multi-axis controllers on an RS-232 bus through
five automation classes: the system, the serial line, the controller, the
axis and the XY table.

This package holds the shared library with its headers, CMake and
pkg-config files, the command-line host brenikctl with the device
simulator brenik-sim, the Python module brenik, and the class reference.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/brenikmotionctrl")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library's shlibs entry, and the ldconfig trigger Debian uses instead of
# maintainer scripts that run ldconfig (which CPack's own shlibs option adds).
configure_file(packaging/debian/shlibs.in ${PROJECT_BINARY_DIR}/debian/shlibs @ONLY)
configure_file(packaging/debian/triggers ${PROJECT_BINARY_DIR}/debian/triggers COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/debian/shlibs;${PROJECT_BINARY_DIR}/debian/triggers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The module is built for one Python: the one this build found.
set(BMC_DEB_DEPENDS "")
if(TARGET brenik)
  execute_process(COMMAND ${BMC_PYTHON} -c "import sys; print(*sys.version_info[:2])"
                  OUTPUT_VARIABLE BMC_PY OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(BMC_PY)
  list(GET BMC_PY 0 BMC_PY_MAJOR)
  list(GET BMC_PY 1 BMC_PY_MINOR)
  math(EXPR BMC_PY_NEXT "${BMC_PY_MINOR} + 1")
  set(BMC_DEB_DEPENDS "python3 (>= ${BMC_PY_MAJOR}.${BMC_PY_MINOR}), python3 (<< ${BMC_PY_MAJOR}.${BMC_PY_NEXT})")
endif()
if(BMC_DEB_EXTRA_DEPENDS)
  string(APPEND BMC_DEB_DEPENDS "${BMC_DEB_DEPENDS}" ", ${BMC_DEB_EXTRA_DEPENDS}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${BMC_DEB_DEPENDS}")
# Package files owned by root whoever builds it.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
