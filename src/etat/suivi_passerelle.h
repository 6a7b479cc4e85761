#pragma once
#include "etat/api_locale.h"
#include "plateforme/processus.h"
#include <optional>
#include <string>

namespace kelo {

// The gateway's status as the snapshot words it: "arretee", "demarrage", "prete", "erreur", "externe".
enum class StatutPasserelle { Arretee, Demarrage, Prete, Erreur, Externe };

// The supervision record of the gateway on this computer, behind `Etat::suivi_passerelle`.
// Move-only: it holds the child process. Every field is read and changed under the lock.
struct SuiviPasserelle {
    // The gateway process that the application launched; dropping it does not end it.
    std::optional<plateforme::Processus> enfant;
    // Why the gateway is in "erreur".
    std::optional<std::string> message;
    // The local API settings of the last start (its port is the snapshot's); never cleared.
    std::optional<ApiLocale> api_locale;
    // The running gateway is the agent's scheduled task, restarted through its command line.
    bool tache_planifiee = false;
    StatutPasserelle statut = StatutPasserelle::Arretee;
};

}
