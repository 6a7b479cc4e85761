# Conversations: list and search, reading and changing, the local archive, export.
if(NOT TARGET PkgConfig::ICU_UC)
  pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
endif()
target_sources(kelo_noyau PRIVATE
  src/conversations/archives.cpp
  src/conversations/export.cpp
  src/conversations/liste.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::ICU_UC)

if(KELO_TESTS)
  kelo_suite(conversations_unitaire_test tests/conversations/unitaire_test.cpp)
  kelo_suite(conversations_agent_test tests/conversations/agent_test.cpp)
  target_link_libraries(conversations_agent_test PRIVATE kelo_tests_api kelo_tests_annonce)

  # The main window end to end (a run, then the conversations as a user handles them in the
  # side bar), once the application's folder has defined the program.
  kelo_e2e(fenetre_e2e TIMEOUT 180)
endif()
