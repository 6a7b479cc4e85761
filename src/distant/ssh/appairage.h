#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include "distant/serveur.h"
#include "distant/ssh/session.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct Etat;

// The page's parameters of a pairing; optional texts are kept trimmed, blank ones absent.
struct ParamsServeur {
    std::string adresse;
    std::optional<std::string> code;
    std::optional<std::string> mot_de_passe; // "motDePasse"
    std::optional<std::string> phrase;
    std::optional<std::string> cle_phrase; // "clePhrase"
    std::optional<std::string> empreinte_confirmee; // "empreinteConfirmee"
};

// Reads the page's `params` object (unknown keys ignored, null and blank values absent).
// Fails with a French sentence when `adresse` is missing or a value is not a text.
Resultat<ParamsServeur> lire_params_serveur(json const& params);

// A decoded pairing code.
struct CodeAppairage {
    std::string cle;
    std::uint16_t port = 0;
    std::vector<std::string> empreintes;
    std::optional<std::string> version;
    std::optional<std::string> nom;

    bool operator==(CodeAppairage const&) const = default;
};

// "utilisateur@serveur", with an optional port, brackets for IPv6 and "ssh://" prefixes.
Resultat<CibleSsh> lire_adresse_ssh(std::string_view adresse);

// A code as the user pasted it: "kelo-appairage:" and URL-safe Base64, or the JSON itself.
Resultat<CodeAppairage> lire_code(std::string_view code);

// The JSON text of a code.
Resultat<CodeAppairage> lire_code_appairage(std::string_view texte);

// What the server's `kelo appairer --json` printed, turned into its code or the sentence to show.
Resultat<CodeAppairage> classer_sortie_appairage(SortieDistante const& sortie);

// The command line run on the server to obtain a code.
extern char const* const commande_appairage;

// The command: pairs with an agent on an SSH server. Answers {"etape":"connecte","etat":…}
// or {"etape":"obstacle","obstacle":…}; blocks (run it as a task).
Resultat<json> connecter_serveur(Etat& etat, ParamsServeur const& params);

}
