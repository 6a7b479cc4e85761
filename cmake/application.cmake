# The application: its settings, its journal, the exit handler and crash hook in kelo_noyau;
# the start and wiring (kelo_shell, over the window library of the platform seam) and the
# kelo-desktop executable.
target_sources(kelo_noyau PRIVATE
  src/application/journal.cpp
  src/application/reglages.cpp
  src/application/sortie.cpp
)

add_library(kelo_shell STATIC
  src/application/demarrage.cpp
)
add_dependencies(kelo_shell kelo_configuration)
target_link_libraries(kelo_shell PUBLIC kelo_fenetre kelo_noyau kelo_page)

add_executable(kelo-desktop src/main.cpp)
target_link_libraries(kelo-desktop PRIVATE kelo_shell)

if(KELO_TESTS)
  kelo_suite(application_reglages_test tests/application/reglages_test.cpp)
  kelo_suite(application_journal_test tests/application/journal_test.cpp)
  kelo_suite(application_sortie_test tests/application/sortie_test.cpp)

  # End to end: the real program driven through WebKitWebDriver under a virtual display.
  find_program(KELO_WEBKIT_WEBDRIVER WebKitWebDriver)
  find_program(KELO_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(KELO_WEBKIT_WEBDRIVER AND KELO_PYTHON3)
    add_test(NAME shell_e2e
      COMMAND ${KELO_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/e2e/shell_e2e.py
        --programme $<TARGET_FILE:kelo-desktop> --pilote ${KELO_WEBKIT_WEBDRIVER} --page ${KELO_DOSSIER_PAGE})
    set_tests_properties(shell_e2e PROPERTIES LABELS "e2e" TIMEOUT 240 RUN_SERIAL TRUE
      ENVIRONMENT "${KELO_ENVIRONNEMENT_E2E}")
  endif()
endif()
