# The agent's HTTP API: the client, its connection and errors, a conversation's messages,
# runs and their event relay, approvals and stops, voice.
target_sources(kelo_noyau PRIVATE
  src/api/client.cpp
  src/api/connexion.cpp
  src/api/execution.cpp
  src/api/flux_evenements.cpp
  src/api/messages.cpp
  src/api/voix.cpp
)

if(KELO_TESTS)
  kelo_suite(api_client_test tests/api/client_test.cpp)
  kelo_suite(api_execution_test tests/api/execution_test.cpp)
  # Against the stand-in agent's gateway (its runs part: tests/agent_factice/executions.py).
  add_library(kelo_tests_api STATIC tests/agent_factice/passerelle_factice.cpp)
  target_link_libraries(kelo_tests_api PUBLIC kelo_tests_agent)
  kelo_suite(api_agent_test tests/api/agent_test.cpp)
  target_link_libraries(api_agent_test PRIVATE kelo_tests_api)

  # End to end through the real program, once the application's folder has defined it.
  kelo_e2e(api_e2e TIMEOUT 300 PAGE LABELS lent)
endif()

# The relay benchmark (not a test): bench/relais.sh builds and runs it.
add_executable(bench_relais EXCLUDE_FROM_ALL bench/relais.cpp)
target_link_libraries(bench_relais PRIVATE kelo_noyau)
