# The command layer: the dispatcher and the command table, the status snapshot, the watcher,
# the small commands and the gateway's commands.
target_sources(kelo_noyau PRIVATE
  src/commandes/dispatcheur.cpp
  src/commandes/instantane.cpp
  src/commandes/passerelle.cpp
  src/commandes/petites.cpp
  src/commandes/table.cpp
  src/commandes/veilleur.cpp
)

if(KELO_TESTS)
  kelo_suite(commandes_dispatcheur_test tests/commandes/dispatcheur_test.cpp)
  target_link_libraries(commandes_dispatcheur_test PRIVATE kelo_tests_annonce)
  kelo_suite(commandes_instantane_test tests/commandes/instantane_test.cpp)
  kelo_suite(commandes_veilleur_test tests/commandes/veilleur_test.cpp)
  kelo_suite(commandes_petites_test tests/commandes/petites_test.cpp VERROU bus_de_session)
  # The gateway's commands go through the program's table, so this suite needs every folder.
  if("application" IN_LIST KELO_GROUPES)
    kelo_suite(commandes_passerelle_test tests/commandes/passerelle_test.cpp)
    target_link_libraries(commandes_passerelle_test PRIVATE kelo_tests_agent kelo_tests_annonce)
  endif()
endif()
