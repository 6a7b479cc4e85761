# Shared helpers: errors, JSON, UTF-8 and text, files, dates, addresses, the HTTP client,
# tasks and time limits, Base64, what crosses the bridge. The shared test tools are built here too.
target_sources(kelo_noyau PRIVATE
  src/commun/base64.cpp
  src/commun/date.cpp
  src/commun/delais.cpp
  src/commun/erreur.cpp
  src/commun/fichier.cpp
  src/commun/http.cpp
  src/commun/incidents.cpp
  src/commun/json.cpp
  src/commun/pont.cpp
  src/commun/taches.cpp
  src/commun/url.cpp
  src/commun/utf8.cpp
  src/commun/version.cpp
)

if(KELO_TESTS)
  find_package(OpenSSL REQUIRED)
  add_library(kelo_tests_outils STATIC
    tests/outils/dossier_temporaire.cpp
    tests/outils/serveur_http.cpp
  )
  target_include_directories(kelo_tests_outils PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(kelo_tests_outils PUBLIC kelo_noyau GTest::gtest)
  # A loopback HTTPS server and a throwaway CA, for the suites that talk to fake providers.
  add_library(kelo_tests_https STATIC
    tests/outils/serveur_https.cpp
  )
  target_link_libraries(kelo_tests_https PUBLIC kelo_tests_outils OpenSSL::SSL OpenSSL::Crypto)

  # Linked into the suites whose subsystems announce the status: opens the door with the
  # command layer's snapshot, as the application does at start.
  add_library(kelo_tests_annonce OBJECT tests/outils/annonce.cpp)
  target_link_libraries(kelo_tests_annonce PUBLIC kelo_noyau)

  kelo_suite(commun_test tests/commun/commun_test.cpp)
  kelo_suite(commun_base64_test tests/commun/base64_test.cpp)
endif()
