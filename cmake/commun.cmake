# Shared helpers, the platform's known folders and the application state.
target_sources(kelo_noyau PRIVATE
  src/commun/date.cpp
  src/commun/delais.cpp
  src/commun/erreur.cpp
  src/commun/fichier.cpp
  src/commun/http.cpp
  src/commun/json.cpp
  src/commun/taches.cpp
  src/commun/url.cpp
  src/commun/utf8.cpp
  src/plateforme/linux/dossiers.cpp
  src/commandes/etat.cpp
  src/commandes/evenements.cpp
  src/reglages.cpp
  src/journal.cpp
)

if(KELO_TESTS)
  add_library(kelo_tests_outils STATIC
    tests/outils/dossier_temporaire.cpp
    tests/outils/serveur_http.cpp
  )
  target_include_directories(kelo_tests_outils PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(kelo_tests_outils PUBLIC kelo_noyau GTest::gtest)

  kelo_suite(commun_test tests/commun_test.cpp)
  kelo_suite(reglages_test tests/reglages_test.cpp)
  kelo_suite(journal_test tests/journal_test.cpp)
endif()
