#pragma once
#include "commun/erreur.h"
#include <string_view>

namespace kelo::plateforme {

// A click on a link that asked for a new window, as the web view reports it.
struct ClicLien {
    std::string_view adresse;
    unsigned bouton = 0; // 1 = primary
    bool meta = false;
    bool alt = false;
    bool geste_utilisateur = false;
};

// The opener's rule: a user's primary-button click without Meta or Alt on an http, https,
// mailto or tel link is opened by the system's default handler; anything else is dropped.
bool lien_a_ouvrir(ClicLien const& clic);

// Opens an address with the desktop's default handler (GIO). Only the four schemes above
// are accepted; others fail without reaching the system.
Resultat<void> ouvrir_adresse(std::string_view adresse);

}
