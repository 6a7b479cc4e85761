# Local agent runtime: discovery, the agent's settings files, the command runner and the
# gateway's supervision.
find_package(yaml-cpp REQUIRED)

target_sources(kelo_noyau PRIVATE
  src/version.cpp
  src/style_chemins.cpp
  src/config.cpp
  src/installation_kelo.cpp
  src/processus.cpp
  src/plateforme/linux/processus.cpp
  src/plateforme/linux/style_chemins.cpp
)
target_link_libraries(kelo_noyau PUBLIC yaml-cpp)

if(KELO_TESTS)
endif()
