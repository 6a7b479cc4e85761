#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include "etat/etat.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// The answer of `verifier_mise_a_jour`, keys in this order.
struct ResultatMiseAJour {
    std::optional<std::string> installee;
    std::optional<std::string> disponible;
    bool a_jour = false;
    std::optional<std::string> message;
    bool distant = false;
    bool bloquee = false;
};

json en_json(ResultatMiseAJour const& resultat);

// The number formed by a part's leading ASCII digits; 0 without any, or beyond 64 bits.
std::uint64_t partie_version(std::string_view partie);
// A version as its numbers, split at every ".".
std::vector<std::uint64_t> parties_version(std::string_view version);
// True when `a` is older than `b` (a strict prefix is older).
bool plus_ancienne(std::string_view a, std::string_view b);

// True for 1, on, yes, oui or true, once trimmed, stripped of quotes at both ends and lower-cased.
bool valeur_vraie(std::string_view texte);

// Whether agent updates are switched off: the variable's value (none: unset) when true, else the
// first KELO_NO_UPDATE line of the `.env` text (none: unreadable) whose value is true. Pure.
bool mises_a_jour_bloquees(std::optional<std::string> const& variable, std::optional<std::string> const& env);

// The command `verifier_mise_a_jour`: the agent version in use, the latest published one and
// whether updates are switched off here. Never fails; a failed lookup is told in `message`.
// Asks the publisher's site each time. Blocks the calling task.
Resultat<json> verifier_mise_a_jour(Etat& etat);

}
