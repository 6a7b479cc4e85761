#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// True when `texte` (untrimmed) splits at its full stops into 2 to 4 non-empty parts made only
// of ASCII letters, digits and '-', and begins with a digit ("0.9", "1.2.3-rc1", "2.0.beta").
bool version_valide(std::string_view texte);

// The active agent version named by `current.txt` in the install folder, trimmed; none when
// the file is missing, unreadable, not UTF-8 or not a valid version. Never fails, caches nothing.
std::optional<std::string> lire_version_active(std::filesystem::path const& dossier_installation);

}
