# SSH session, host-key check, authentication, tunnel and pairing, over libssh.
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
find_package(OpenSSL REQUIRED)
target_sources(kelo_noyau PRIVATE
  src/distant/ssh/acteur.cpp
  src/distant/ssh/hotes_connus.cpp
  src/distant/ssh/session.cpp
  src/distant/ssh/tunnel.cpp
  src/distant/ssh/appairage.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::LIBSSH OpenSSL::Crypto)

# The tunnel benchmark (not a test): bench/tunnel.sh builds and runs it.
add_executable(bench_tunnel EXCLUDE_FROM_ALL bench/tunnel.cpp)
target_link_libraries(bench_tunnel PRIVATE kelo_noyau)

if(KELO_TESTS)
  add_library(kelo_tests_ssh STATIC tests/ssh/sshd.cpp)
  target_link_libraries(kelo_tests_ssh PUBLIC kelo_tests_outils kelo_tests_agent)
  kelo_suite(ssh_empreintes_test tests/ssh_empreintes_test.cpp)
  kelo_suite(ssh_session_test tests/ssh_session_test.cpp)
  target_link_libraries(ssh_session_test PRIVATE kelo_tests_ssh)
  kelo_suite(ssh_tunnel_test tests/ssh_tunnel_test.cpp)
  target_link_libraries(ssh_tunnel_test PRIVATE kelo_tests_ssh)
  kelo_suite(ssh_appairage_test tests/ssh_appairage_test.cpp)
  kelo_suite(ssh_connexion_test tests/ssh_connexion_test.cpp)
  target_link_libraries(ssh_connexion_test PRIVATE kelo_tests_ssh kelo_tests_api)
endif()
