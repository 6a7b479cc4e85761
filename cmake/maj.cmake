# The application's own update: feed, minisign signatures, package install, trial at start.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_sources(kelo_noyau PRIVATE
  src/maj.cpp
  src/minisign.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::SODIUM)

if(KELO_TESTS)
  kelo_suite(maj_test tests/maj_test.cpp)
  target_link_libraries(maj_test PRIVATE kelo_tests_https)
endif()

# The commands read the configuration compiled by the shell's build.
if("shell" IN_LIST KELO_GROUPES)
  target_sources(kelo_noyau PRIVATE src/maj_application.cpp)
  add_dependencies(kelo_noyau kelo_configuration)
endif()
