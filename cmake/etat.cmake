# The application state every subsystem reads, the events sent to the page and the door
# through which a subsystem announces the status snapshot.
target_sources(kelo_noyau PRIVATE
  src/etat/annonce.cpp
  src/etat/etat.cpp
  src/etat/evenements.cpp
)
