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
  kelo_e2e(distant_e2e TIMEOUT 180 PAGE)
endif()
