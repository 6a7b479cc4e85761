#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kelo::plateforme {

// The running system as problem reports describe it.
struct DescriptionSysteme {
    std::string os;      // "linux", "windows", …
    std::string version; // the system's own version line; empty when it tells nothing
    std::string arch;    // the machine's architecture ("x86_64", "aarch64")
};

// Reads the description from the system itself (no child process). Never fails or blocks
// for long; a part that cannot be had is left empty ("arch" falls back to the build's).
DescriptionSysteme decrire_systeme();

// The distribution's name in an os-release text: PRETTY_NAME, else NAME and VERSION_ID,
// with the shell quoting of that format undone; std::nullopt when none is given.
std::optional<std::string> nom_distribution(std::string_view os_release);

}
