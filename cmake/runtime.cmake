# Local agent runtime: discovery, the agent's settings files, the command runner and the
# gateway's supervision.
find_package(yaml-cpp REQUIRED)

target_sources(kelo_noyau PRIVATE
  src/version.cpp
  src/style_chemins.cpp
  src/config.cpp
  src/installation_kelo.cpp
  src/processus.cpp
  src/passerelle.cpp
  src/passerelle_commandes.cpp
  src/plateforme/linux/aleatoire.cpp
  src/plateforme/linux/processus.cpp
  src/plateforme/linux/style_chemins.cpp
)
target_link_libraries(kelo_noyau PUBLIC yaml-cpp)

if(KELO_TESTS)
  # The stand-in agent and its throwaway installation, for the suites that run the agent.
  add_library(kelo_tests_agent STATIC tests/agent_factice/agent_factice.cpp)
  target_link_libraries(kelo_tests_agent PUBLIC kelo_tests_outils)

  kelo_suite(runtime_config_test tests/runtime_config_test.cpp)
  kelo_suite(runtime_installation_test tests/runtime_installation_test.cpp)
  kelo_suite(runtime_processus_test tests/runtime_processus_test.cpp)
  target_link_libraries(runtime_processus_test PRIVATE kelo_tests_agent)
  kelo_suite(runtime_passerelle_test tests/runtime_passerelle_test.cpp)
  target_link_libraries(runtime_passerelle_test PRIVATE kelo_tests_agent)
  # The product's own limits: slow, so labelled.
  add_executable(runtime_limites_reelles_test tests/runtime_limites_reelles_test.cpp)
  target_link_libraries(runtime_limites_reelles_test PRIVATE kelo_noyau kelo_tests_agent GTest::gtest GTest::gtest_main)
  gtest_discover_tests(runtime_limites_reelles_test DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KELO_TESTS_DIR=${KELO_TESTS_DIR}" LABELS lent TIMEOUT 120)
  # The commands go through the program's dispatcher table, so this suite needs every group.
  if("shell" IN_LIST KELO_GROUPES)
    kelo_suite(runtime_commandes_test tests/runtime_commandes_test.cpp)
    target_link_libraries(runtime_commandes_test PRIVATE kelo_tests_agent)
  endif()
endif()
