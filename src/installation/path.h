#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace kelo {

// The line that puts `dossier` in front of PATH in a login shell's profile, unless PATH holds
// it already; it ends with a mark naming the folder, by which it is found again. Pure.
std::string ligne_profil_path(std::string_view dossier);

// The profile with that line appended when no line of it holds the line already; the same
// text when it does, so running it twice changes nothing. Pure.
std::string profil_avec_path(std::string_view profil, std::string_view dossier);

// Puts the launcher's folder on the user's PATH: the line above in "~/.profile". Every failure
// is ignored, as an installation does not depend on it; true when the file holds the line.
bool ajouter_bin_au_path(std::filesystem::path const& profil, std::filesystem::path const& dossier);

}
