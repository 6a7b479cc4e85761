/*
 * Finds the user's directories on Linux from environment variables, with fixed fallbacks, and
 * answers a few questions about the machine. Directory variables count only when they hold an
 * absolute path; otherwise the location is derived from HOME, and without a usable HOME most
 * lookups return nothing. The download directory also depends on the configuration directory,
 * where user-dirs.dirs is read.
 */
#include "plateforme/dossiers.h"
#include <array>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo::plateforme {

namespace {

std::optional<std::filesystem::path> absolu_depuis(char const* variable)
{
    char const* valeur = std::getenv(variable);
    // The XDG rules ignore empty and relative values.
    if (!valeur || valeur[0] != '/')
        return std::nullopt;
    return std::filesystem::path(valeur);
}

// With XDG_DATA_HOME unset and HOME at /home/a, ".local/share" gives /home/a/.local/share. A valid
// variable is returned as it is, without `relatif`.
std::optional<std::filesystem::path> sous_profil(char const* variable, std::filesystem::path const& relatif)
{
    if (auto dossier = absolu_depuis(variable))
        return dossier;
    if (auto profil = dossier_profil())
        return *profil / relatif;
    return std::nullopt;
}

// Reads XDG_DOWNLOAD_DIR from user-dirs.dirs ("$HOME/..." or an absolute path).
std::optional<std::filesystem::path> depuis_user_dirs()
{
    auto config = dossier_donnees_itinerantes();
    auto profil = dossier_profil();
    if (!config || !profil)
        return std::nullopt;
    FILE* fichier = std::fopen((*config / "user-dirs.dirs").c_str(), "re");
    if (!fichier)
        return std::nullopt;
    std::optional<std::filesystem::path> trouve;
    std::array<char, 4096> ligne {};
    // The loop does not stop at a match, so the last usable entry in the file wins.
    while (std::fgets(ligne.data(), static_cast<int>(ligne.size()), fichier)) {
        std::string texte(ligne.data());
        constexpr std::string_view cle = "XDG_DOWNLOAD_DIR=\"";
        if (!texte.starts_with(cle))
            continue;
        auto fin = texte.find('"', cle.size());
        if (fin == std::string::npos)
            continue;
        // The key is 18 characters long, its opening quote included. For
        // XDG_DOWNLOAD_DIR="$HOME/Docs" the value is $HOME/Docs; dropping the 5 characters of
        // $HOME leaves /Docs, which is appended to the profile path.
        std::string valeur = texte.substr(cle.size(), fin - cle.size());
        if (valeur.starts_with("$HOME"))
            trouve = std::filesystem::path(profil->string() + valeur.substr(5));
        else if (valeur.starts_with("/"))
            trouve = std::filesystem::path(valeur);
    }
    std::fclose(fichier);
    return trouve;
}

}

std::optional<std::filesystem::path> dossier_profil() { return absolu_depuis("HOME"); }

std::optional<std::filesystem::path> dossier_donnees_locales() { return sous_profil("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> dossier_donnees_itinerantes() { return sous_profil("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> dossier_telechargements()
{
    if (auto dossier = depuis_user_dirs())
        return dossier;
    if (auto profil = dossier_profil())
        return *profil / "Downloads";
    return std::nullopt;
}

// Unlike the other directories this one always has an answer, so it needs no optional.
std::filesystem::path dossier_temporaire()
{
    if (auto dossier = absolu_depuis("TMPDIR"))
        return *dossier;
    return "/tmp";
}

std::optional<std::string> variable_environnement(std::string_view nom)
{
    // getenv needs a terminated string, which a string_view does not promise. A variable that is
    // set but empty gives an empty string, not nullopt.
    std::string texte(nom);
    char const* valeur = std::getenv(texte.c_str());
    if (!valeur)
        return std::nullopt;
    return std::string(valeur);
}

std::string nom_ordinateur()
{
    if (auto nom = variable_environnement("COMPUTERNAME"); nom && !nom->empty())
        return *nom;
    // The buffer is zeroed and its last byte is withheld from gethostname, so even a truncated
    // name stays terminated.
    char tampon[256] = {};
    if (gethostname(tampon, sizeof tampon - 1) != 0)
        return {};
    return tampon;
}

std::string_view nom_systeme() { return "linux"; }

}
