#pragma once
#include "commun/json.h"
#include <functional>

namespace kelo {

struct Etat;

// Sends a fresh status snapshot to the page and answers the JSON it sent. The snapshot is the
// command layer's, above the subsystems that announce their changes: the application installs
// it here at start, so those subsystems never reach up for it.
using Annonceur = std::function<json(Etat& etat)>;

// Installs the announcer; an empty function removes it. Any thread.
void definir_annonceur(Annonceur annonceur);

// Announces the state through the installed announcer and answers what was sent. Without one
// (a suite that installs none) nothing is sent and the answer is null. Call it from a task:
// building the snapshot reads files.
json annoncer_etat(Etat& etat);

}
