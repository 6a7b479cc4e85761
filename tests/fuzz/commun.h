#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kelo::fuzz {

// A promise of the reader's header that an input broke: told, then the run ends as a crash
// does, so the fuzzer keeps the input.
inline void exiger(bool condition, char const* promesse)
{
    if (!condition) {
        std::fprintf(stderr, "promesse non tenue : %s\n", promesse);
        std::abort();
    }
}

inline std::string_view texte_de(std::uint8_t const* donnees, std::size_t taille)
{
    return { reinterpret_cast<char const*>(donnees), taille };
}

}
