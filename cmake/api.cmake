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
endif()
