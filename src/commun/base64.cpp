/*
 * Turns bytes into base64 text and back, with two tables that differ in their last two characters.
 * Both directions pass six-bit groups through a 32-bit integer and choose their table the same
 * way. The decoder refuses what the encoder would not write, so a text that decodes is the one
 * text of its bytes.
 */
#include "commun/base64.h"
#include <cstdint>

namespace kelo {

namespace {

constexpr std::string_view standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view caracteres(AlphabetBase64 alphabet) { return alphabet == AlphabetBase64::Url ? url : standard; }

}

std::string encoder_base64(std::string_view octets, AlphabetBase64 alphabet)
{
    std::string_view table = caracteres(alphabet);
    std::string sortie;
    sortie.reserve((octets.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= octets.size(); i += 3) {
        // The unsigned casts keep a byte of 0x80 or more from spreading its sign over its
        // neighbours. "Man" gives 0x4D616E, cut into 19, 22, 5 and 46: "TWFu".
        std::uint32_t bloc = (std::uint8_t(octets[i]) << 16) | (std::uint8_t(octets[i + 1]) << 8) | std::uint8_t(octets[i + 2]);
        for (int decalage = 18; decalage >= 0; decalage -= 6)
            sortie += table[(bloc >> decalage) & 0x3F];
    }
    std::size_t reste = octets.size() - i;
    if (reste > 0) {
        // One byte left gives two characters, two give three, the missing low bits being zero: "M"
        // becomes "TQ==", or "TQ" in the URL alphabet.
        std::uint32_t bloc = std::uint8_t(octets[i]) << 16;
        if (reste == 2)
            bloc |= std::uint8_t(octets[i + 1]) << 8;
        sortie += table[(bloc >> 18) & 0x3F];
        sortie += table[(bloc >> 12) & 0x3F];
        if (reste == 2)
            sortie += table[(bloc >> 6) & 0x3F];
        if (alphabet == AlphabetBase64::Standard)
            sortie.append(3 - reste, '=');
    }
    return sortie;
}

std::optional<std::string> decoder_base64(std::string_view texte, AlphabetBase64 alphabet)
{
    if (alphabet == AlphabetBase64::Standard) {
        if (texte.size() % 4 != 0)
            return std::nullopt;
        // At most two '=' and only at the end; what they stand for must then be zero bits.
        std::size_t remplissage = 0;
        // A third '=' stays in the text and fails the alphabet look-up below.
        while (remplissage < 2 && texte.size() > remplissage && texte[texte.size() - 1 - remplissage] == '=')
            ++remplissage;
        texte.remove_suffix(remplissage);
    }
    // A single character left over carries 6 bits, less than a byte: no encoding ends so.
    if (texte.size() % 4 == 1)
        return std::nullopt;
    std::string_view table = caracteres(alphabet);
    std::string octets;
    octets.reserve(texte.size() / 4 * 3 + 2);
    std::uint32_t tampon = 0;
    int bits = 0;
    for (char c : texte) {
        auto position = table.find(c);
        if (position == std::string_view::npos)
            return std::nullopt;
        // Bits already written out may fall off the top: at most 12 are still pending here.
        tampon = (tampon << 6) | static_cast<std::uint32_t>(position);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            octets.push_back(static_cast<char>((tampon >> bits) & 0xFF));
        }
    }
    // The bits below the last whole byte: an encoder always writes them as zero.
    if ((tampon & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return octets;
}

}
