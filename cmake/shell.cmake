# The desktop shell: the configuration compiled into a generated header, the dispatcher and
# the platform parts without GTK in kelo_noyau, the GTK/WebKit seam in kelo_shell, and the
# kelo-desktop executable.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

# The updater's public key: the configuration's own unless the build gives another.
set(KELO_CLE_PUBLIQUE_MAJ "" CACHE STRING "Minisign public key (Base64) replacing the configuration's")
option(KELO_DEVELOPPEMENT "Development build: the window loads the page from the development server" OFF)

set(KELO_CONFIGURATION_H ${CMAKE_BINARY_DIR}/genere/configuration_compilee.h)
set(KELO_OPTIONS_CONFIGURATION)
if(KELO_CLE_PUBLIQUE_MAJ)
  list(APPEND KELO_OPTIONS_CONFIGURATION --cle-publique ${KELO_CLE_PUBLIQUE_MAJ})
endif()
if(KELO_DEVELOPPEMENT)
  list(APPEND KELO_OPTIONS_CONFIGURATION --developpement)
endif()
add_custom_command(OUTPUT ${KELO_CONFIGURATION_H}
  COMMAND kelo_generateur configuration ${CMAKE_SOURCE_DIR}/kelo-desktop.conf.json ${KELO_CONFIGURATION_H} ${KELO_OPTIONS_CONFIGURATION}
  DEPENDS kelo_generateur ${CMAKE_SOURCE_DIR}/kelo-desktop.conf.json
  COMMENT "Application configuration"
  VERBATIM)
add_custom_target(kelo_configuration DEPENDS ${KELO_CONFIGURATION_H})

target_sources(kelo_noyau PRIVATE
  src/commandes/dispatcheur.cpp
  src/commandes/table.cpp
  src/plateforme/linux/etat_fenetre.cpp
  src/plateforme/linux/fil_principal.cpp
  src/plateforme/linux/instance_unique.cpp
  src/plateforme/linux/ouvreur.cpp
  src/plateforme/regles_vue.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::GIO)

add_library(kelo_shell STATIC
  src/lib.cpp
  src/plateforme/linux/boucle.cpp
  src/plateforme/linux/fenetre.cpp
  src/plateforme/linux/theme.cpp
  src/plateforme/linux/vue.cpp
)
add_dependencies(kelo_shell kelo_configuration)
target_link_libraries(kelo_shell PUBLIC kelo_noyau kelo_page PkgConfig::GTK_WEBKIT)

add_executable(kelo-desktop src/main.cpp)
target_link_libraries(kelo-desktop PRIVATE kelo_shell)

if(KELO_TESTS)
  kelo_suite(shell_configuration_test tests/shell_configuration_test.cpp)
  add_dependencies(shell_configuration_test kelo_configuration)
  kelo_suite(shell_actifs_test tests/shell_actifs_test.cpp)
  target_link_libraries(shell_actifs_test PRIVATE kelo_page)
  target_compile_definitions(shell_actifs_test PRIVATE KELO_DOSSIER_PAGE="${KELO_DOSSIER_PAGE}")
  kelo_suite(shell_dispatcheur_test tests/shell_dispatcheur_test.cpp)
  kelo_suite(shell_plateforme_test tests/shell_plateforme_test.cpp)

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
