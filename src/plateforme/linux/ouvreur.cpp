/*
 * Opens an address in the user's default application, after the link filter has accepted it.
 */
#include "plateforme/ouvreur.h"
#include "plateforme/linux/reglages_moteur.h"
#include <gio/gio.h>

namespace kelo::plateforme {

Resultat<void> ouvrir_adresse(std::string_view adresse)
{
    // Presented as a user's click, so the rule for clicked links decides here too.
    if (!lien_a_ouvrir(ClicLien { .adresse = adresse, .bouton = 1, .geste_utilisateur = true }))
        return echec("address not opened: only http, https, mailto and tel are");
    // A string_view need not end with NUL, which the C call requires.
    std::string texte(adresse);
    GError* erreur = nullptr;
    if (!lancer_application_par_defaut(texte.c_str(), &erreur)) {
        std::string message = erreur ? erreur->message : "unknown error";
        g_clear_error(&erreur);
        return echec(message);
    }
    return {};
}

}
