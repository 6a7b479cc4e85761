#pragma once
#include "commun/erreur.h"
#include "etat/maj_en_attente.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// A semantic version: major.minor.patch, optional pre-release and build metadata.
struct VersionMaj {
    std::uint64_t majeure = 0, mineure = 0, correctif = 0;
    std::string pre_version;
    std::string construction;
    bool operator==(VersionMaj const&) const = default;
};
std::optional<VersionMaj> lire_version_maj(std::string_view texte);

// True when the feed's version differs from the running one in any of its five parts
// (so a lower version is offered too). An unreadable version is never an update.
bool comparer_versions_app(std::string_view actuelle, std::string_view offerte);

// What the feed offers for one platform.
struct OffreMaj {
    std::string version; // without a leading "v"
    std::optional<std::string> notes;
    std::optional<std::string> date;
    MajEnAttente paquet;
};

// Reads the body of the update feed for `plateforme`. Fails with the French sentence the
// check tells: unreadable, no version or an invalid one, nothing for the platform, an entry
// without its address or signature, a signature that is not Base64. Pure.
Resultat<OffreMaj> lire_flux_maj(std::string_view corps, std::string const& plateforme);

}
