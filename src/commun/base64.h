#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// Standard Base64 (RFC 4648 alphabet, with padding).
std::string encoder_base64(std::string_view octets);

// Decodes padded standard Base64; std::nullopt for any other character, a wrong length or
// misplaced padding.
std::optional<std::string> decoder_base64(std::string_view texte);

}
