# Model settings and key checks.
target_sources(kelo_noyau PRIVATE
  src/modele.cpp
)

if(KELO_TESTS)
  find_package(OpenSSL REQUIRED)
  # A loopback HTTPS server and a throwaway CA, for the suites that talk to fake providers.
  add_library(kelo_tests_https STATIC
    tests/outils/serveur_https.cpp
  )
  target_link_libraries(kelo_tests_https PUBLIC kelo_tests_outils OpenSSL::SSL OpenSSL::Crypto)

  kelo_suite(modele_verification_test tests/modele_verification_test.cpp)
  target_link_libraries(modele_verification_test PRIVATE kelo_tests_https)
  kelo_suite(modele_enregistrement_test tests/modele_enregistrement_test.cpp)
  target_link_libraries(modele_enregistrement_test PRIVATE kelo_tests_agent)
  # Through the command table, which links every group's commands.
  if("shell" IN_LIST KELO_GROUPES)
    kelo_suite(modele_commandes_test tests/modele_commandes_test.cpp)
    target_link_libraries(modele_commandes_test PRIVATE kelo_tests_agent kelo_tests_https)
  endif()
endif()
