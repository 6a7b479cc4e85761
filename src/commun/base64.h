#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// The two alphabets of RFC 4648: the standard one ('+', '/'), padded with '=' to a multiple of
// four characters, and the URL-safe one ('-', '_'), written without padding.
enum class AlphabetBase64 { Standard, Url };

std::string encoder_base64(std::string_view octets, AlphabetBase64 alphabet = AlphabetBase64::Standard);

// Decodes canonical text only, so that one byte string has one text: std::nullopt for a
// character outside the alphabet, a length no encoding gives, padding that is missing (standard),
// present (URL) or misplaced, and bits left over in the last character.
std::optional<std::string> decoder_base64(std::string_view texte, AlphabetBase64 alphabet = AlphabetBase64::Standard);

}
