#pragma once
#include <filesystem>
#include <optional>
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

// How the launcher was made reachable by its name alone.
enum class AccesLanceur { LienLocalBin, LigneProfil, Aucun };

// What "~/.local/bin/kelo" is: nothing, ours (a link to the launcher, or a launcher the
// installer wrote, carrying its "kelo-prefixe" mark, or a link to one), or someone else's
// program or link.
enum class EntreeLocalBin { Absente, Notre, Etrangere };

// True when an entry of the PATH value (none: unset) is the profile's ".local/bin", a
// trailing "/" allowed. Pure.
bool local_bin_sur_path(std::optional<std::string> const& path, std::filesystem::path const& profil);

// The link in "~/.local/bin" when that folder is on PATH and its "kelo" is free or ours;
// otherwise the profile line. Pure.
AccesLanceur choisir_acces_lanceur(bool local_bin_sur_path, EntreeLocalBin entree);

// Looks at "~/.local/bin/kelo" without following it further than its own target. Never fails.
EntreeLocalBin examiner_local_bin(std::filesystem::path const& profil, std::filesystem::path const& chemin_lanceur);

// Makes the launcher reachable as "kelo": the chosen way, and the profile line when the link
// cannot be made. A program of the user's own in "~/.local/bin" is never replaced. The link
// is made beside its place and renamed over it, so an old one is replaced at once. Failures
// are ignored; gives what is in place (Aucun when both ways failed).
AccesLanceur rendre_lanceur_accessible(std::filesystem::path const& profil, std::filesystem::path const& chemin_lanceur,
    std::optional<std::string> const& path);

}
