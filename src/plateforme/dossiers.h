#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::plateforme {

// The machine's known folders and environment. Each lookup that cannot be made answers
// std::nullopt; callers apply their own fallbacks. None of these fails or blocks.

// The user's profile folder ($HOME).
std::optional<std::filesystem::path> dossier_profil();
// Local application data ($XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> dossier_donnees_locales();
// Roaming application data ($XDG_CONFIG_HOME, else ~/.config).
std::optional<std::filesystem::path> dossier_donnees_itinerantes();
// The user's Downloads folder (xdg-user-dir DOWNLOAD, else ~/Downloads).
std::optional<std::filesystem::path> dossier_telechargements();
// The temporary folder ($TMPDIR, else /tmp).
std::filesystem::path dossier_temporaire();

// An environment variable; std::nullopt when it is not set (an empty value is returned as empty).
std::optional<std::string> variable_environnement(std::string_view nom);

// The computer's name: COMPUTERNAME when set, else the host name.
std::string nom_ordinateur();

// The name of the running system for reports and the snapshot ("linux", "windows", "macos").
std::string_view nom_systeme();

}
