# The coercion table under a locale with a decimal comma, adopted the way a
# host does (setlocale(LC_ALL, "")). The locale is generated into the build
# tree (LOCPATH), so the machine's own locales are neither needed nor touched.
find_program(BMC_LOCALEDEF localedef)
if(BMC_LOCALEDEF)
  set(BMC_LOCALES ${CMAKE_BINARY_DIR}/locales)
  file(MAKE_DIRECTORY ${BMC_LOCALES})
  add_test(NAME locale.generate_de_DE
           COMMAND ${BMC_LOCALEDEF} -i de_DE -f UTF-8 ${BMC_LOCALES}/de_DE.UTF-8)
  set_tests_properties(locale.generate_de_DE PROPERTIES FIXTURES_SETUP german_locale)
  add_test(NAME Coercion.UnderDeDeUtf8 COMMAND brenik_tests --gtest_filter=Coercion.*)
  set_tests_properties(Coercion.UnderDeDeUtf8 PROPERTIES
    FIXTURES_REQUIRED german_locale
    ENVIRONMENT "LC_ALL=de_DE.UTF-8;LOCPATH=${BMC_LOCALES};BMC_REQUIRE_DECIMAL_COMMA=1")
else()
  message(WARNING "localedef not found (Debian package locales): the coercion table is not run under de_DE.UTF-8")
endif()
