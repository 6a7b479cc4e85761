# Agent installation: disk space, downloads and their digests, archive extraction,
# progress and log, the tools beside the agent.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

target_sources(kelo_noyau PRIVATE
  src/installation/espace.cpp
  src/installation/telechargement.cpp
  src/installation/archive.cpp
  src/installation/extraction.cpp
  src/installation/controle.cpp
  src/installation/outils.cpp
  src/installation/commandes.cpp
  src/installation/lanceur.cpp
  src/installation/path.cpp
  src/installation/sequence.cpp
  src/installation/mise_a_jour.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::LIBARCHIVE OpenSSL::Crypto ZLIB::ZLIB)

# The extraction benchmark (not a test): bench/extraction.sh builds and runs it.
add_executable(bench_extraction EXCLUDE_FROM_ALL bench/extraction.cpp)
target_link_libraries(bench_extraction PRIVATE kelo_noyau)

if(KELO_TESTS)
  # Tar and gzip fixtures built at test time, hostile ones included.
  add_library(kelo_tests_archives STATIC tests/outils/archives.cpp)
  target_link_libraries(kelo_tests_archives PUBLIC kelo_tests_outils OpenSSL::Crypto ZLIB::ZLIB)

  kelo_suite(installation_espace_test tests/installation/espace_test.cpp)
  kelo_suite(installation_telechargement_test tests/installation/telechargement_test.cpp)
  kelo_suite(installation_extraction_test tests/installation/extraction_test.cpp)
  kelo_suite(installation_controle_test tests/installation/controle_test.cpp)
  kelo_suite(installation_outils_test tests/installation/outils_test.cpp)
  kelo_suite(installation_sequence_test tests/installation/sequence_test.cpp)
  target_link_libraries(installation_sequence_test PRIVATE kelo_tests_annonce)
  foreach(suite installation_espace_test installation_telechargement_test installation_extraction_test installation_controle_test installation_outils_test installation_sequence_test)
    target_link_libraries(${suite} PRIVATE kelo_tests_archives)
  endforeach()
endif()

if(KELO_TESTS)
  # End to end, a first start walked through the real window: the journey, the installation
  # from a loopback site, the model step, the main window. Once the application's folder has
  # defined the program.
  kelo_e2e(parcours_e2e TIMEOUT 180)
  # The page's screens measured in the real window at the smallest, the default and a large
  # size, from the journey to the main window, in one start.
  kelo_e2e(disposition_e2e TIMEOUT 240)
  # The journey and the main window walked with the keyboard: focus, dialogs, live regions,
  # axe-core in light and dark; then the marks stilled by the system's reduced motion.
  kelo_e2e(accessibilite_e2e TIMEOUT 480)
endif()
