#pragma once
#include "commun/erreur.h"
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The address typed for a direct link, checked before any key travels to it.
namespace kelo {

// True for the addresses to which a key may travel in clear: 10/8, 127/8, 100.64/10, 172.16/12,
// 192.168/16, ::1 and fc00::/7. `adresse` is a numeric IPv4 or IPv6 address.
bool adresse_privee(std::string_view adresse);

// A direct-link address once checked.
struct AdresseDirecte {
    // Trimmed, without an empty query, a fragment or a final "/": what is stored and used.
    std::string url;
    // For an http host name: the private addresses it resolved to, as the HTTP client's fixed
    // resolutions (OptionsHttp::resolutions), so that no request of the link looks the name up
    // again. Empty for https and for an address written out.
    std::vector<std::string> epinglage;
};

// Checks a typed direct-link address and gives it normalised. With http every address of the
// host must be private. Fails with the sentence to show. Blocks on the name look-up.
Resultat<AdresseDirecte> verifier_adresse_directe(std::string_view url);

// Test-only: answers the name look-ups of `verifier_adresse_directe` in place of the system
// (none: the name is not found); empty to go back to the system. The shipped program never calls it.
using ResolutionNoms = std::function<std::optional<std::vector<std::string>>(std::string const& hote)>;
void definir_resolution_pour_tests(ResolutionNoms resolution);

}
