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
  kelo_e2e(fenetre_e2e TIMEOUT 180)
endif()
