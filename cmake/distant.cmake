# The server link: the saved connection, the credential store's secrets, the direct link, and
# over libssh the SSH session, host-key check, authentication, tunnel and pairing.
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
find_package(OpenSSL REQUIRED)
target_sources(kelo_noyau PRIVATE
  src/distant/adresse_directe.cpp
  src/distant/liaison.cpp
  src/distant/reseau.cpp
  src/distant/secrets.cpp
  src/distant/serveur.cpp
  src/distant/ssh/acteur.cpp
  src/distant/ssh/appairage.cpp
  src/distant/ssh/hotes_connus.cpp
  src/distant/ssh/session.cpp
  src/distant/ssh/tunnel.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::LIBSSH OpenSSL::Crypto)

# The tunnel benchmark (not a test): bench/tunnel.sh builds and runs it.
add_executable(bench_tunnel EXCLUDE_FROM_ALL bench/tunnel.cpp)
target_link_libraries(bench_tunnel PRIVATE kelo_noyau)

if(KELO_TESTS)
  kelo_suite(distant_serveur_test tests/distant/serveur_test.cpp)
  kelo_suite(distant_secrets_test tests/distant/secrets_test.cpp)
  kelo_suite(distant_liaison_test tests/distant/liaison_test.cpp)
  target_link_libraries(distant_liaison_test PRIVATE kelo_tests_annonce)

  # A real sshd on a free loopback port, with the stand-in agent behind it.
  add_library(kelo_tests_ssh STATIC tests/sshd_factice/sshd.cpp)
  target_link_libraries(kelo_tests_ssh PUBLIC kelo_tests_outils kelo_tests_agent)
  kelo_suite(distant_ssh_hotes_connus_test tests/distant/ssh/hotes_connus_test.cpp)
  target_link_libraries(distant_ssh_hotes_connus_test PRIVATE kelo_tests_ssh)
  kelo_suite(distant_ssh_session_test tests/distant/ssh/session_test.cpp)
  target_link_libraries(distant_ssh_session_test PRIVATE kelo_tests_ssh)
  kelo_suite(distant_ssh_tunnel_test tests/distant/ssh/tunnel_test.cpp)
  target_link_libraries(distant_ssh_tunnel_test PRIVATE kelo_tests_ssh kelo_tests_annonce)
  kelo_suite(distant_ssh_appairage_test tests/distant/ssh/appairage_test.cpp)
  # Pairing and connection through the commands, against the stand-in agent's gateway.
  if("api" IN_LIST KELO_GROUPES AND "commandes" IN_LIST KELO_GROUPES)
    kelo_suite(distant_ssh_connexion_test tests/distant/ssh/connexion_test.cpp)
    target_link_libraries(distant_ssh_connexion_test PRIVATE kelo_tests_ssh kelo_tests_api kelo_tests_annonce)
  endif()

  # End to end through the real program, once the application's folder has defined it: the
  # stand-in agent as the server, reached directly and through a real sshd, keyring on a
  # private bus.
  kelo_e2e(distant_e2e TIMEOUT 180 PAGE)
endif()
