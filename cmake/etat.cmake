# The application state every subsystem reads, and the events sent to the page.
target_sources(kelo_noyau PRIVATE
  src/etat/etat.cpp
  src/etat/evenements.cpp
)
