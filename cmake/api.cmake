# The agent's HTTP API: connection, requests and errors, runs and their event relay,
# approvals and stops, conversation messages.
target_sources(kelo_noyau PRIVATE
  src/api.cpp
  src/api_connexion.cpp
  src/conversations.cpp
  src/execution.cpp
)

if(KELO_TESTS)
  kelo_suite(api_requetes_test tests/api_requetes_test.cpp)
  kelo_suite(api_relais_test tests/api_relais_test.cpp)
  # Against the stand-in agent's gateway (its runs part: tests/agent_factice/executions.py).
  if(TARGET kelo_tests_agent)
    add_library(kelo_tests_api STATIC tests/api_passerelle_factice.cpp)
    target_link_libraries(kelo_tests_api PUBLIC kelo_tests_agent)
    kelo_suite(api_agent_test tests/api_agent_test.cpp)
    target_link_libraries(api_agent_test PRIVATE kelo_tests_api)
  endif()

  # End to end through the real program, once the shell's group has defined it.
  kelo_e2e(api_e2e TIMEOUT 300 PAGE LABELS lent)
endif()

# The relay benchmark (not a test): bench/relais.sh builds and runs it.
add_executable(bench_relais EXCLUDE_FROM_ALL bench/relais.cpp)
target_link_libraries(bench_relais PRIVATE kelo_noyau)
