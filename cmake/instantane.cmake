# Status snapshot, watcher, small commands, exit handler and crash hook; the saved connection.
target_sources(kelo_noyau PRIVATE
  src/distant/serveur.cpp
  src/commandes/instantane.cpp
  src/commandes/veilleur.cpp
  src/sortie.cpp
)

if(KELO_TESTS)
  kelo_suite(distant_serveur_test tests/distant_serveur_test.cpp)
  kelo_suite(instantane_etat_test tests/instantane_etat_test.cpp)
  kelo_suite(veilleur_test tests/veilleur_test.cpp)
  kelo_suite(sortie_test tests/sortie_test.cpp)
endif()
