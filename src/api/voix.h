#pragma once
#include "api/client.h"
#include "commun/erreur.h"
#include "commun/json.h"
#include "commun/pont.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

struct Etat;

// The voice feature as the page reads it: {"kelo", "fournisseur", "disponible"}.
struct CapacitesVoix {
    bool kelo = false;
    std::optional<std::string> fournisseur;
    bool disponible = false;
};

json en_json(CapacitesVoix const& capacites);

// The flags read from the capability document; an absent document gives false, null, false.
CapacitesVoix capacites_voix_de(std::optional<json> const& document);

// A speed given by the page: a number within the 32-bit float range.
struct Vitesse {
    float valeur = 1.0f;
};
Resultat<Vitesse> decoder_valeur(json const& valeur, Type<Vitesse>);

// The body of a speech request: "input" cut to 4096 characters, "response_format", and
// "speed" (rounded to hundredths, kept within 0.25 to 4) only for a finite speed above zero.
json corps_voix(std::string_view texte, std::optional<float> vitesse, std::string_view format);

// The agent's error of `echec` when it has exactly that status and that code.
std::optional<ErreurKelo> est_erreur_kelo(EchecApi const& echec, std::uint16_t statut, std::string_view code);

// POST /v1/audio/speech; the answer's bytes as they came. One "tts_failed" (502) is sent
// again after a pause. Blocks.
ResultatApi<std::string> demander_voix(ConnexionApi const& connexion, std::string_view texte,
    std::optional<float> vitesse, std::string_view format);

// Commands (each runs as its own task).
Resultat<json> capacites_voix(Etat& etat);
Resultat<Octets> synthetiser_voix(Etat& etat, std::string texte, std::optional<Vitesse> vitesse);

}
