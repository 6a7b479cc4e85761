#include "plateforme/ouvreur.h"
#include <gio/gio.h>

namespace kelo::plateforme {

Resultat<void> ouvrir_adresse(std::string_view adresse)
{
    if (!lien_a_ouvrir(ClicLien { .adresse = adresse, .bouton = 1, .geste_utilisateur = true }))
        return echec("address not opened: only http, https, mailto and tel are");
    std::string texte(adresse);
    GError* erreur = nullptr;
    if (!g_app_info_launch_default_for_uri(texte.c_str(), nullptr, &erreur)) {
        std::string message = erreur ? erreur->message : "unknown error";
        g_clear_error(&erreur);
        return echec(message);
    }
    return {};
}

}
