# The application's own update: feed, minisign signatures, package install, trial at start.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_sources(kelo_noyau PRIVATE
  src/maj.cpp
  src/minisign.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::SODIUM)

if(KELO_TESTS)
  kelo_suite(maj_test tests/maj_test.cpp)
endif()
