#pragma once
#include "commandes/etat.h"
#include "commun/erreur.h"
#include "commun/json.h"

namespace kelo {

// The command `verifier_espace`: the disk-space measure of the state's install folder.
// Answered at once on the main thread: a few file-system calls, no network. Never fails.
Resultat<json> verifier_espace(Etat& etat);

}
