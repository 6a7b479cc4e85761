#pragma once
#include <string>
#include <string_view>

namespace kelo {

// A short French phrase for three families of network errors (refused, name not found,
// unreachable), found by words in the lower-cased text; any other text comes back unchanged.
std::string traduire_erreur_reseau(std::string_view texte);

}
