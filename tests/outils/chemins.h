#pragma once
#include "etat/etat.h"
#include "outils/dossier_temporaire.h"

namespace kelo::tests {

// The application's folders, each under its own name in a throwaway folder.
inline Chemins chemins_dans(DossierTemporaire const& dossier)
{
    return Chemins {
        .profil = dossier / "profil",
        .kelo_home = dossier / "kelo",
        .dossier_installation = dossier / "installation",
        .chemin_lanceur = dossier / "installation" / "bin" / "kelo",
        .donnees_app = dossier / "donnees",
    };
}

}
