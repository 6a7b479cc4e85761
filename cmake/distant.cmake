# Server link: credential store, saved connection, direct link.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_sources(kelo_noyau PRIVATE
  src/distant/liaison.cpp
  src/distant/reseau.cpp
  src/distant/secrets.cpp
  src/plateforme/linux/coffre.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::LIBSECRET)

if(KELO_TESTS)
  target_sources(kelo_tests_outils PRIVATE tests/outils/trousseau.cpp)
  kelo_suite(secrets_test tests/secrets_test.cpp)
  kelo_suite(distant_liaison_test tests/distant_liaison_test.cpp)

  # End to end through the real program, once the shell's group has defined it: the stand-in
  # agent as the server, reached directly and through a real sshd, keyring on a private bus.
  function(kelo_distant_e2e)
    if(TARGET kelo-desktop AND KELO_WEBKIT_WEBDRIVER AND KELO_PYTHON3 AND KELO_DOSSIER_PAGE)
      add_test(NAME distant_e2e
        COMMAND ${KELO_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/e2e/distant_e2e.py
          --programme $<TARGET_FILE:kelo-desktop> --pilote ${KELO_WEBKIT_WEBDRIVER} --page ${KELO_DOSSIER_PAGE}
          --agent ${CMAKE_SOURCE_DIR}/tests/agent_factice)
      set_tests_properties(distant_e2e PROPERTIES LABELS "e2e" TIMEOUT 180 RUN_SERIAL TRUE)
    endif()
  endfunction()
  cmake_language(DEFER CALL kelo_distant_e2e)
endif()
