# Status snapshot, watcher, small commands, exit handler and crash hook; the saved connection.
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(GIO_INSTANTANE REQUIRED IMPORTED_TARGET gio-2.0)

target_sources(kelo_noyau PRIVATE
  src/distant/serveur.cpp
  src/commandes/instantane.cpp
  src/commandes/veilleur.cpp
  src/sortie.cpp
  src/commandes/petites.cpp
  src/plateforme/linux/notifications.cpp
  src/plateforme/linux/explorateur.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::LIBNOTIFY PkgConfig::GIO_INSTANTANE)

if(KELO_TESTS)
  kelo_suite(distant_serveur_test tests/distant_serveur_test.cpp)
  kelo_suite(instantane_etat_test tests/instantane_etat_test.cpp)
  kelo_suite(veilleur_test tests/veilleur_test.cpp)
  kelo_suite(sortie_test tests/sortie_test.cpp)
  kelo_suite(instantane_petites_test tests/instantane_petites_test.cpp VERROU bus_de_session)
endif()
