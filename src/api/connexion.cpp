/*
 * Gathers what the saved mode calls for, either the live link or the local agent's settings, and
 * leaves the decision to `choisir_connexion`. Nothing is kept between calls, so a changed setting
 * takes effect at the next operation.
 */
#include "agent/config.h"
#include "api/client.h"
#include "distant/serveur.h"
#include "etat/etat.h"

namespace kelo {

Resultat<ConnexionApi> connexion_api(Etat& etat)
{
    SourcesConnexion sources;
    Reglage reglage = lire_serveur(etat.chemins.donnees_app);
    sources.mode_serveur = reglage.mode != ModeConnexion::Local;
    if (sources.mode_serveur) {
        // Only the copy happens under the link's lock; no request is made while it is held.
        etat.lien_distant.avec([&](LienDistant const& lien) {
            // Copied under one lock, so address, key and resolutions belong together.
            sources.url_lien = lien.url;
            sources.cle_lien = lien.cle;
            sources.erreur_lien = lien.derniere_erreur;
            sources.epinglage_lien = lien.epinglage;
            sources.nom_appareil = nom_appareil();
        });
    } else {
        ApiLocale locale = lire_api_locale(etat.chemins.kelo_home);
        sources.url_locale = url_api_locale(locale);
        sources.cle_locale = locale.cle;
    }
    return choisir_connexion(sources);
}

}
