# Conversations: list and search, reading and changing, the local archive, export, capabilities
# and voice.
if(NOT TARGET PkgConfig::ICU_UC)
  pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
endif()
target_sources(kelo_noyau PRIVATE
  src/archives.cpp
  src/conversations_liste.cpp
  src/export.cpp
  src/voix.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::ICU_UC)

if(KELO_TESTS)
  kelo_suite(conversations_unitaire_test tests/conversations_unitaire_test.cpp)
  if(TARGET kelo_tests_api)
    kelo_suite(conversations_agent_test tests/conversations_agent_test.cpp)
    target_link_libraries(conversations_agent_test PRIVATE kelo_tests_api)
  endif()

  # The main window end to end (a run, then the conversations as a user handles them in the
  # side bar), once the shell's group has defined the program.
  function(kelo_fenetre_e2e)
    if(TARGET kelo-desktop AND KELO_WEBKIT_WEBDRIVER AND KELO_PYTHON3)
      add_test(NAME fenetre_e2e
        COMMAND ${KELO_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/e2e/fenetre_e2e.py
          --programme $<TARGET_FILE:kelo-desktop> --pilote ${KELO_WEBKIT_WEBDRIVER}
          --agent ${CMAKE_SOURCE_DIR}/tests/agent_factice)
      set_tests_properties(fenetre_e2e PROPERTIES LABELS "e2e" TIMEOUT 180 RUN_SERIAL TRUE)
    endif()
  endfunction()
  cmake_language(DEFER CALL kelo_fenetre_e2e)
endif()
