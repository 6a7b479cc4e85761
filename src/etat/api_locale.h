#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace kelo {

// The agent's local API settings as its `.env` gives them.
struct ApiLocale {
    std::string hote = "127.0.0.1";  // kept as written, even empty; the default only when absent
    std::optional<std::string> cle;  // present only with at least 16 bytes
    std::uint16_t port = 8642;
    bool active = false;

    bool operator==(ApiLocale const&) const = default;
};

}
