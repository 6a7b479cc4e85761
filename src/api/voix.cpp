/*
 * Asks the agent whether it can speak and has it turn text into audio. `capacites_voix` reduces
 * the capability document to three values for the page. `synthetiser_voix` goes through
 * `demander_voix`, which builds the body with `corps_voix` and handles the single retry. Both
 * commands choose the connection first and stop with its error if there is none.
 */
#include "api/voix.h"
#include "commun/delais.h"
#include "commun/utf8.h"
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace kelo {

json en_json(CapacitesVoix const& c)
{
    json objet = json::object();
    objet["kelo"] = c.kelo;
    objet["fournisseur"] = c.fournisseur ? json(*c.fournisseur) : json(nullptr);
    objet["disponible"] = c.disponible;
    return objet;
}

CapacitesVoix capacites_voix_de(std::optional<json> const& document)
{
    CapacitesVoix c;
    if (!document)
        return c;
    c.kelo = document->contains(json::json_pointer("/endpoints/audio_speech"));
    json::json_pointer const pointeur("/features/audio_speech");
    if (!document->contains(pointeur)) {
        // Without a feature entry the endpoint alone decides, so an agent that lists the endpoint
        // but no details counts as available.
        c.disponible = c.kelo;
        return c;
    }
    auto const& parole = document->at(pointeur);
    if (parole.is_object()) {
        if (auto it = parole.find("provider"); it != parole.end() && it->is_string())
            c.fournisseur = it->get<std::string>();
    }
    // Just a literal false refuses; a missing or null "available" does not. The contains test must
    // come before the lookup, because operator[] on a const object requires the key to exist.
    bool refusee = parole.is_object() && parole.contains("available") && parole["available"] == false;
    c.disponible = c.kelo && !refusee;
    return c;
}

Resultat<Vitesse> decoder_valeur(json const& valeur, Type<Vitesse>)
{
    if (!valeur.is_number())
        return echec("expected a number");
    double nombre = valeur.get<double>();
    // A double beyond the float range has no float value; converting it would be undefined.
    if (!(std::fabs(nombre) <= std::numeric_limits<float>::max()))
        return echec("expected a number within the 32-bit float range");
    return Vitesse { static_cast<float>(nombre) };
}

json corps_voix(std::string_view texte, std::optional<float> vitesse, std::string_view format)
{
    json corps = json::object();
    // Invalid UTF-8 is replaced before the cut, so the limit counts characters of the repaired
    // text and not bytes.
    corps["input"] = std::string(premiers_scalaires(utf8_avec_remplacement(texte), 4096));
    corps["response_format"] = std::string(format);
    if (vitesse && std::isfinite(*vitesse) && *vitesse > 0.0f) {
        // Rounding comes before the clamp: 1.234 becomes 1.23, while 0.001 rounds to 0 and is then
        // raised to 0.25. A huge speed that overflows to infinity here still ends at 4.
        float arrondie = std::round(*vitesse * 100.0f) / 100.0f;
        corps["speed"] = static_cast<double>(std::clamp(arrondie, 0.25f, 4.0f));
    }
    return corps;
}

std::optional<ErreurKelo> est_erreur_kelo(EchecApi const& echec, std::uint16_t statut, std::string_view code)
{
    if (echec.kelo && echec.kelo->statut == statut && echec.kelo->code && *echec.kelo->code == code)
        return echec.kelo;
    return std::nullopt;
}

ResultatApi<std::string> demander_voix(ConnexionApi const& connexion, std::string_view texte,
    std::optional<float> vitesse, std::string_view format)
{
    auto corps = corps_voix(texte, vitesse, format);
    // Runs at most twice, with a fresh request each time; a second failure is returned even if it
    // is the same "tts_failed".
    for (int essai = 1;; ++essai) {
        auto requete = requete_api(connexion, "POST", "/v1/audio/speech");
        requete.options.total = delais().api_voix;
        requete.options.taille_max_corps = taille_reponse_conversation;
        avec_corps_json(requete, corps);
        auto reponse = envoyer_api(requete, connexion);
        if (reponse)
            return std::move(reponse->corps);
        if (essai == 1 && est_erreur_kelo(reponse.error(), 502, "tts_failed")) {
            std::this_thread::sleep_for(delais().voix_reprise);
            continue;
        }
        return std::unexpected(std::move(reponse).error());
    }
}

Resultat<json> capacites_voix(Etat& etat)
{
    auto connexion = connexion_api(etat);
    if (!connexion)
        return std::unexpected(std::move(connexion).error());
    return en_json(capacites_voix_de(lire_capacites(*connexion)));
}

Resultat<Octets> synthetiser_voix(Etat& etat, std::string texte, std::optional<Vitesse> vitesse)
{
    auto connexion = connexion_api(etat);
    if (!connexion)
        return std::unexpected(std::move(connexion).error());
    std::optional<float> v;
    if (vitesse)
        v = vitesse->valeur;
    auto octets = demander_voix(*connexion, texte, v, "mp3");
    // The command's result carries a plain error, so just the `erreur` part of the API failure is
    // passed on.
    if (!octets)
        return std::unexpected(std::move(octets).error().erreur);
    return Octets { std::move(*octets) };
}

}
