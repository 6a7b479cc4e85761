#pragma once
#include "commun/erreur.h"
#include <cstddef>
#include <string>

namespace kelo::plateforme {

// `nombre` bytes from the system's cryptographically secure random source. Blocks only
// before the source is first seeded, early in the boot.
Resultat<std::string> octets_aleatoires(std::size_t nombre);

}
