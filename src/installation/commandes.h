#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include "etat/etat.h"
#include "installation/controle.h"
#include "installation/sequence.h"
#include <optional>
#include <string>

namespace kelo {

// The command `verifier_espace`: the disk-space measure of the state's install folder.
// Answered at once on the main thread: a few file-system calls, no network. Never fails.
Resultat<json> verifier_espace(Etat& etat);

// The command `installer_kelo`: stops the local gateway, admits one installation (else
// "Une installation est déjà en cours."), empties installation.log and starts the installation
// task; answers null once it is started. The outcome comes as the final "kelo://installation".
Resultat<json> installer_kelo(Etat& etat, std::optional<std::string> const& version);

// The command `annuler_installation`: fires the running installation's signal; null, always.
Resultat<json> annuler_installation(Etat& etat);

// The command `rapport_installeur`: no installer report exists on this platform; null, always.
Resultat<json> rapport_installeur();

// The installation task's body: the disk check, the sequence, the release of the admission,
// the learned need, the report of a failure and the final event. Blocks its thread.
void tache_installation(AdmissionInstallation admission, OptionsSequence options, bool mise_a_jour);

}
