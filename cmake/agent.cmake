# The local agent runtime: discovery of the installed agent and its version rule, the agent's
# settings files, its command line, the gateway's supervision and the model settings.
# libyaml reads the agent's config.yaml: libfyaml 0.7.12 ends the process on some short texts
# (an explicit key, then a tab after a colon) and yaml-cpp 0.7 loops forever on a leading
# comma. libyaml refuses some YAML 1.2 forms that settings files do not use (empty keys,
# JSON-like keys in flow mappings, unknown directives); bench/yaml.sh measures the three on
# the YAML test suite and names the inputs each one misreads.
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)

target_sources(kelo_noyau PRIVATE
  src/agent/config.cpp
  src/agent/decouverte.cpp
  src/agent/modele.cpp
  src/agent/passerelle.cpp
  src/agent/processus.cpp
  src/agent/version.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::LIBYAML)

# The YAML readers on the YAML test suite (not a test): bench/yaml.sh builds and runs it,
# with libfyaml and yaml-cpp beside libyaml when they are installed.
add_executable(bench_yaml EXCLUDE_FROM_ALL bench/yaml.cpp)
target_link_libraries(bench_yaml PRIVATE kelo_noyau)
pkg_check_modules(FYAML QUIET IMPORTED_TARGET libfyaml)
if(FYAML_FOUND)
  target_link_libraries(bench_yaml PRIVATE PkgConfig::FYAML)
  target_compile_definitions(bench_yaml PRIVATE KELO_BANC_LIBFYAML)
endif()
find_package(yaml-cpp QUIET)
if(yaml-cpp_FOUND)
  target_link_libraries(bench_yaml PRIVATE yaml-cpp)
  target_compile_definitions(bench_yaml PRIVATE KELO_BANC_YAML_CPP)
endif()

if(KELO_TESTS)
  # The stand-in agent and its throwaway installation, for the suites that run the agent.
  add_library(kelo_tests_agent STATIC tests/agent_factice/agent_factice.cpp)
  target_link_libraries(kelo_tests_agent PUBLIC kelo_tests_outils)

  kelo_suite(agent_config_test tests/agent/config_test.cpp)
  kelo_suite(agent_decouverte_test tests/agent/decouverte_test.cpp)
  kelo_suite(agent_processus_test tests/agent/processus_test.cpp)
  target_link_libraries(agent_processus_test PRIVATE kelo_tests_agent)
  kelo_suite(agent_passerelle_test tests/agent/passerelle_test.cpp)
  target_link_libraries(agent_passerelle_test PRIVATE kelo_tests_agent)
  # The product's own limits: slow, so labelled.
  add_executable(agent_limites_reelles_test tests/agent/limites_reelles_test.cpp)
  target_link_libraries(agent_limites_reelles_test PRIVATE kelo_noyau kelo_tests_agent GTest::gtest GTest::gtest_main)
  gtest_discover_tests(agent_limites_reelles_test DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KELO_TESTS_DIR=${KELO_TESTS_DIR}" LABELS lent TIMEOUT 120)

  kelo_suite(agent_modele_verification_test tests/agent/modele_verification_test.cpp)
  target_link_libraries(agent_modele_verification_test PRIVATE kelo_tests_https)
  kelo_suite(agent_modele_enregistrement_test tests/agent/modele_enregistrement_test.cpp)
  target_link_libraries(agent_modele_enregistrement_test PRIVATE kelo_tests_agent kelo_tests_annonce)
  # Through the command table, which links every folder's commands.
  if("application" IN_LIST KELO_GROUPES)
    kelo_suite(agent_modele_commandes_test tests/agent/modele_commandes_test.cpp)
    target_link_libraries(agent_modele_commandes_test PRIVATE kelo_tests_agent kelo_tests_https kelo_tests_annonce)
  endif()
  # The gateway started and stopped many times through the real program's bridge, by a child
  # and by the agent's scheduled task, while the page follows the snapshots.
  kelo_e2e(passerelle_e2e TIMEOUT 300 PAGE)
  # Rounds of commands that each outlast the engine's idle release of its message context,
  # the page quiet meanwhile, answered through the real bridge.
  kelo_e2e(pont_e2e TIMEOUT 300 PAGE)
endif()
