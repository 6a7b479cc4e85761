#pragma once
#include <optional>
#include <string>

namespace kelo {

// The gateway's status as the snapshot words it: "arretee", "demarrage", "prete", "erreur", "externe".
enum class StatutPasserelle { Arretee, Demarrage, Prete, Erreur, Externe };

// The supervision record of the gateway on this computer (completed by the local runtime).
struct SuiviPasserelle {
    std::optional<std::string> message;
    bool tache_planifiee = false;
    StatutPasserelle statut = StatutPasserelle::Arretee;
};

}
