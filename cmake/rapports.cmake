# Problem reports: redaction, records, the automatic pipeline and the pending sender.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# ICU for the signature's full lower-casing and White_Space; the tests' reference matcher too.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
find_package(OpenSSL REQUIRED)

target_sources(kelo_noyau PRIVATE
  src/rapports/rapport.cpp
  src/rapports/automatiques.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::RE2 PkgConfig::ICU_UC OpenSSL::Crypto)

# The redaction benchmark: figures on standard output, not part of CTest.
add_executable(bench_redaction bench/redaction.cpp)
target_link_libraries(bench_redaction PRIVATE kelo_noyau)

if(KELO_TESTS)
  kelo_suite(rapports_caviardage_test tests/rapports/caviardage_test.cpp)
  kelo_suite(rapports_rapport_test tests/rapports/rapport_test.cpp)
  kelo_suite(rapports_automatiques_test tests/rapports/automatiques_test.cpp)
  target_link_libraries(rapports_automatiques_test PRIVATE kelo_tests_annonce)
  kelo_suite(rapports_envoi_test tests/rapports/envoi_test.cpp)
  # The commands through the dispatcher's table, which needs every folder.
  if("application" IN_LIST KELO_GROUPES)
    kelo_suite(rapports_commandes_test tests/rapports/commandes_test.cpp)
    target_link_libraries(rapports_commandes_test PRIVATE kelo_tests_annonce)
  endif()
endif()
