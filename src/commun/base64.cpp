#include "commun/base64.h"
#include <array>
#include <cstdint>

namespace kelo {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valeur_caractere(char c)
{
    auto position = alphabet.find(c);
    return position == std::string_view::npos ? -1 : static_cast<int>(position);
}

}

std::string encoder_base64(std::string_view octets)
{
    std::string sortie;
    sortie.reserve((octets.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= octets.size(); i += 3) {
        std::uint32_t bloc = (std::uint8_t(octets[i]) << 16) | (std::uint8_t(octets[i + 1]) << 8) | std::uint8_t(octets[i + 2]);
        for (int decalage = 18; decalage >= 0; decalage -= 6)
            sortie += alphabet[(bloc >> decalage) & 0x3F];
    }
    std::size_t reste = octets.size() - i;
    if (reste > 0) {
        std::uint32_t bloc = std::uint8_t(octets[i]) << 16;
        if (reste == 2)
            bloc |= std::uint8_t(octets[i + 1]) << 8;
        sortie += alphabet[(bloc >> 18) & 0x3F];
        sortie += alphabet[(bloc >> 12) & 0x3F];
        sortie += reste == 2 ? alphabet[(bloc >> 6) & 0x3F] : '=';
        sortie += '=';
    }
    return sortie;
}

std::optional<std::string> decoder_base64(std::string_view texte)
{
    if (texte.size() % 4 != 0)
        return std::nullopt;
    std::string sortie;
    for (std::size_t i = 0; i < texte.size(); i += 4) {
        bool dernier = i + 4 == texte.size();
        std::array<int, 4> v {};
        int remplissage = 0;
        for (int j = 0; j < 4; ++j) {
            char c = texte[i + j];
            if (c == '=' && dernier && j >= 2) {
                v[j] = 0;
                ++remplissage;
                continue;
            }
            if (remplissage > 0)
                return std::nullopt;
            v[j] = valeur_caractere(c);
            if (v[j] < 0)
                return std::nullopt;
        }
        std::uint32_t bloc = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        sortie += char((bloc >> 16) & 0xFF);
        if (remplissage < 2)
            sortie += char((bloc >> 8) & 0xFF);
        if (remplissage < 1)
            sortie += char(bloc & 0xFF);
    }
    return sortie;
}

}
