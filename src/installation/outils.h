#pragma once
#include "commun/erreur.h"
#include "commun/taches.h"
#include "plateforme/style_chemins.h"
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// The pinned tools that the installation fetches from their projects' release downloads.
// A digest left empty matches no file, so an unpinned download is never unpacked.
struct ReglagesOutils {
    std::string hote_code = "https://github.com";
    std::string version_uv = "0.12.23";
    std::string cible_uv_windows = "x86_64-pc-windows-msvc";
    std::string cible_uv_linux = "x86_64-unknown-linux-gnu";
    std::string empreinte_uv_windows;
    std::string empreinte_uv_linux;
    std::string chemin_git = "/git-for-windows/git/releases/download/v2.53.0.windows.3/PortableGit-2.53.0.3-64-bit.7z.exe";
    std::string empreinte_git;
};

// The settings the shipped program uses.
ReglagesOutils const& reglages_outils();

// The uv release asset for a style: the Windows zip or the Linux gzip tar.
std::string url_uv(ReglagesOutils const& reglages, StyleChemins style);
std::string url_git(ReglagesOutils const& reglages);

// uv's program name for a style ("uv.exe", "uv") and where the unpacked asset holds it: at the
// top of the zip on Windows, in "uv-{target}" inside the Linux archive.
std::string_view nom_programme_uv(StyleChemins style);
std::filesystem::path uv_dans_archive(std::filesystem::path const& dossier, ReglagesOutils const& reglages, StyleChemins style);

// What the tools stage works with.
struct OptionsOutils {
    std::filesystem::path dossier_installation;
    std::filesystem::path dossier_tmp;
    Signal const* annulation = nullptr;
    ReglagesOutils reglages = reglages_outils();
    // Where the system's tar is.
    std::filesystem::path tar = "/usr/bin/tar";
};

// "outils/uv" of the install folder (uv.exe in the Windows style).
std::filesystem::path chemin_uv(std::filesystem::path const& dossier_installation, StyleChemins style);

// Makes sure "outils" holds uv of the pinned release: reuses one that says so, else downloads
// the asset into "tmp", checks its pinned digest, unpacks it with the system's tar and copies
// the program into place. Every child run has a time limit. Gives the program's path; errors:
// the download's, "Empreinte de uv incorrecte : téléchargement corrompu ou altéré.",
// "extraction de uv (tar)", "Extraction de uv trop longue.", "Archive uv inattendue (uv absent).".
// Sends no progress line. Blocks the calling task.
Resultat<std::filesystem::path> preparer_uv(OptionsOutils const& options);

// True when a run of `programme --version` within `limite` printed `version` on its output.
bool uv_present(std::filesystem::path const& programme, std::string_view version, std::chrono::milliseconds limite);

// The system's programs that the agent's terminal uses on this platform.
struct OutilsSysteme {
    std::optional<std::filesystem::path> bash;
    std::optional<std::filesystem::path> git;
};

// Looks for "bash" and "git" on a PATH value (none: unset), first match each. Never fails.
OutilsSysteme chercher_outils_systeme(std::optional<std::string> const& path);

// The Git stage here: Git for Windows does not exist for this system, so nothing is fetched;
// the system's bash and git are looked for and named in "outils" progress lines, and a missing
// one is told with how to add it. Never fails: the agent runs without git.
void preparer_git_systeme(std::optional<std::string> const& path);

// The progress lines of that stage, pure, in the order they are sent.
std::vector<std::string> lignes_outils_systeme(OutilsSysteme const& outils);

// Windows rules, kept pure.

// `SystemRoot`, or "C:\Windows" when unset or not valid Unicode.
std::string dossier_systeme(std::optional<std::string> const& system_root);
// The system's tar: "{SystemRoot}\System32\tar.exe".
std::string chemin_tar_windows(std::optional<std::string> const& system_root);
// The three places of an existing Git Bash, in the order they are tried.
std::vector<std::string> candidats_git_bash(std::optional<std::string> const& program_files,
    std::optional<std::string> const& donnees_locales);
// The self-extractor's arguments: "-o" joined to the folder, then "-y".
std::vector<std::string> arguments_extracteur_git(std::string_view dossier);
// The PowerShell arguments that add `dossier` to the user's Path when missing; the folder sits
// in a single-quoted string with each single quote doubled (the typographic ones PowerShell also
// reads as quotes included), so no path can change the script.
std::vector<std::string> arguments_ajout_path(std::string_view dossier);

}
