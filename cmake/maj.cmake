# The application's own update: feed, minisign signatures, package install, trial at start.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_sources(kelo_noyau PRIVATE
  src/maj/flux.cpp
  src/maj/minisign.cpp
  src/maj/mise_a_jour.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::SODIUM)

if(KELO_TESTS)
  kelo_suite(maj_mise_a_jour_test tests/maj/mise_a_jour_test.cpp)
  kelo_suite(maj_minisign_test tests/maj/minisign_test.cpp)
  target_link_libraries(maj_mise_a_jour_test PRIVATE kelo_tests_https)
endif()

# The commands read the configuration compiled from the page's folder.
if(TARGET kelo_configuration)
  target_sources(kelo_noyau PRIVATE src/maj/reglages.cpp)
  add_dependencies(kelo_noyau kelo_configuration)
endif()

# The trial end to end in the real program. Two test builds of the program that differ from
# kelo-desktop only by their compiled configuration: the public key of a throwaway key pair
# made here in the build folder (never in the sources), and for the second a later version.
# Only the two units that read configuration_compilee.h are compiled again, against a header of
# their own; the linker then takes nothing of the libraries' copies of those units. A new unit
# that includes configuration_compilee.h must be added to the list below.
if(KELO_TESTS AND "application" IN_LIST KELO_GROUPES)
  find_program(KELO_MINISIGN minisign)
  find_program(KELO_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(KELO_OPENSSL openssl)
  set(KELO_DOSSIER_ESSAI_MAJ ${CMAKE_BINARY_DIR}/maj-essai)
  if(KELO_MINISIGN AND KELO_PYTHON3 AND KELO_OPENSSL AND NOT EXISTS ${KELO_DOSSIER_ESSAI_MAJ}/cle.pub)
    file(MAKE_DIRECTORY ${KELO_DOSSIER_ESSAI_MAJ})
    execute_process(COMMAND ${KELO_MINISIGN} -G -W -f -p ${KELO_DOSSIER_ESSAI_MAJ}/cle.pub -s ${KELO_DOSSIER_ESSAI_MAJ}/cle.key
      RESULT_VARIABLE resultat_cle OUTPUT_QUIET ERROR_QUIET)
    if(NOT resultat_cle EQUAL 0)
      file(REMOVE ${KELO_DOSSIER_ESSAI_MAJ}/cle.pub ${KELO_DOSSIER_ESSAI_MAJ}/cle.key)
    endif()
  endif()
  if(EXISTS ${KELO_DOSSIER_ESSAI_MAJ}/cle.pub)
    execute_process(COMMAND base64 -w0 ${KELO_DOSSIER_ESSAI_MAJ}/cle.pub
      OUTPUT_VARIABLE KELO_CLE_ESSAI_MAJ RESULT_VARIABLE resultat_base64 OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT resultat_base64 EQUAL 0)
      message(FATAL_ERROR "base64 of the update trial's test key failed")
    endif()

    set(KELO_CONFIGURATION_SOURCE ${CMAKE_SOURCE_DIR}/kelo-desktop.conf.json)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KELO_CONFIGURATION_SOURCE})
    file(READ ${KELO_CONFIGURATION_SOURCE} texte_configuration)
    string(JSON KELO_VERSION_ESSAI_ANCIENNE GET "${texte_configuration}" version)
    set(KELO_VERSION_ESSAI_NOUVELLE 99.0.0)
    # The same text with another version only: key order and everything else stay the file's.
    string(REGEX REPLACE "\"version\": *\"[^\"]*\"" "\"version\": \"${KELO_VERSION_ESSAI_NOUVELLE}\""
      texte_nouvelle "${texte_configuration}")
    string(JSON version_relue GET "${texte_nouvelle}" version)
    if(NOT version_relue STREQUAL KELO_VERSION_ESSAI_NOUVELLE)
      message(FATAL_ERROR "the update trial's configuration could not take its version")
    endif()
    # Written only when it changes, so the test builds are not remade at every configure.
    set(texte_ecrit "")
    if(EXISTS ${KELO_DOSSIER_ESSAI_MAJ}/nouvelle.conf.json)
      file(READ ${KELO_DOSSIER_ESSAI_MAJ}/nouvelle.conf.json texte_ecrit)
    endif()
    if(NOT texte_ecrit STREQUAL texte_nouvelle)
      file(WRITE ${KELO_DOSSIER_ESSAI_MAJ}/nouvelle.conf.json "${texte_nouvelle}")
    endif()

    # kelo_programme_essai_maj(nom configuration): the program with the test key and that configuration.
    function(kelo_programme_essai_maj nom configuration)
      set(dossier ${KELO_DOSSIER_ESSAI_MAJ}/${nom})
      add_custom_command(OUTPUT ${dossier}/configuration_compilee.h
        COMMAND kelo_generateur configuration ${configuration} ${dossier}/configuration_compilee.h
          --cle-publique ${KELO_CLE_ESSAI_MAJ}
        DEPENDS kelo_generateur ${configuration}
        COMMENT "Update trial configuration (${nom})"
        VERBATIM)
      add_executable(${nom} src/main.cpp src/application/demarrage.cpp src/maj/reglages.cpp ${dossier}/configuration_compilee.h)
      target_include_directories(${nom} BEFORE PRIVATE ${dossier})
      target_link_libraries(${nom} PRIVATE kelo_shell)
      # The program is served as the update's package: without its symbols it is a quarter of the size.
      target_link_options(${nom} PRIVATE -s)
    endfunction()
    kelo_programme_essai_maj(kelo_essai_maj_ancien ${KELO_CONFIGURATION_SOURCE})
    kelo_programme_essai_maj(kelo_essai_maj_nouveau ${KELO_DOSSIER_ESSAI_MAJ}/nouvelle.conf.json)

    add_test(NAME maj_e2e
      COMMAND ${KELO_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/e2e/maj_e2e.py
        --ancien $<TARGET_FILE:kelo_essai_maj_ancien> --nouveau $<TARGET_FILE:kelo_essai_maj_nouveau>
        --cle-secrete ${KELO_DOSSIER_ESSAI_MAJ}/cle.key
        --version-ancienne ${KELO_VERSION_ESSAI_ANCIENNE} --version-nouvelle ${KELO_VERSION_ESSAI_NOUVELLE})
    set_tests_properties(maj_e2e PROPERTIES LABELS "e2e" TIMEOUT 120 ENVIRONMENT "${KELO_ENVIRONNEMENT_E2E}")
    # The later build shows its own version everywhere, driven through its page.
    kelo_e2e(version_e2e TIMEOUT 300 PAGE PROGRAMME kelo_essai_maj_nouveau
      ARGUMENTS --version ${KELO_VERSION_ESSAI_NOUVELLE})
  endif()
endif()
