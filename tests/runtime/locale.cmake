# The coercion table under a locale with a decimal comma, adopted the way a
# host does (setlocale(LC_ALL, "")). The locale is generated into the build
# tree with the suite (LOCPATH), so the machine's own locales are neither
# needed nor touched, and the test always has it.
find_program(BMC_LOCALEDEF localedef)
set(BMC_LOCALES ${CMAKE_BINARY_DIR}/locales)
if(BMC_LOCALEDEF)
  add_custom_command(
    OUTPUT ${BMC_LOCALES}/de_DE.UTF-8/LC_NUMERIC
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BMC_LOCALES}
    COMMAND ${BMC_LOCALEDEF} -i de_DE -f UTF-8 ${BMC_LOCALES}/de_DE.UTF-8
    COMMENT "locale de_DE.UTF-8 for the coercion table")
  add_custom_target(bmc_test_locale ALL DEPENDS ${BMC_LOCALES}/de_DE.UTF-8/LC_NUMERIC)
  add_dependencies(brenik_tests bmc_test_locale)
else()
  message(WARNING "localedef not found (Debian package locales): the coercion table's locale test will fail")
endif()
target_compile_definitions(brenik_tests PRIVATE BMC_TEST_LOCALES="${BMC_LOCALES}")

# The whole table once more in a process that starts under the locale.
add_test(NAME Coercion.UnderDeDeUtf8 COMMAND brenik_tests --gtest_filter=Coercion.*)
set_tests_properties(Coercion.UnderDeDeUtf8 PROPERTIES ENVIRONMENT "LC_ALL=de_DE.UTF-8;LOCPATH=${BMC_LOCALES}")
