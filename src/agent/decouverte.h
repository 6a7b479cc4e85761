#pragma once
#include "commun/erreur.h"
#include "etat/etat.h"
#include "plateforme/style_chemins.h"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelo {

// The installed agent: the full path of its program, in the active version's environment
// or found on PATH.
struct KeloInstalle {
    std::filesystem::path programme;

    bool operator==(KeloInstalle const&) const = default;
};

// What is on the disk: nothing of the agent, a usable agent, or a damaged installation.
struct InstallationKelo {
    enum class Genre { Absente, Installee, Incomplete };
    Genre genre = Genre::Absente;
    // Installee: the agent found.
    std::optional<KeloInstalle> kelo;
    // Incomplete: what is missing, a lower-case French phrase without a final full stop,
    // to be set inside a sentence.
    std::string phrase;

    static InstallationKelo absente() { return {}; }
    static InstallationKelo installee(KeloInstalle kelo) { return { Genre::Installee, std::move(kelo), {} }; }
    static InstallationKelo incomplete(std::string phrase) { return { Genre::Incomplete, std::nullopt, std::move(phrase) }; }
    bool operator==(InstallationKelo const&) const = default;
};

// Finds the agent from the install folder, the launcher and PATH. Never fails, writes
// nothing, caches nothing: every caller sees a repair at once.
InstallationKelo localiser_kelo(Chemins const& chemins);

// The same rules with an explicit PATH value (none: unset) and layout style.
InstallationKelo localiser_kelo(Chemins const& chemins, std::optional<std::string> const& path, StyleChemins style);

// The installed agent, or none for an absent or incomplete one, without a word.
std::optional<KeloInstalle> trouver_kelo(Chemins const& chemins);

// "versions/<version>" inside the install folder.
std::filesystem::path dossier_version(std::filesystem::path const& dossier_installation, std::string_view version);

// The installed agent, or the user's sentence for an absent or incomplete one.
Resultat<KeloInstalle> exiger_kelo(Chemins const& chemins);

// True when the file reads as UTF-8 and a line begins, in its first column, with
// "# kelo-prefixe:" or "rem kelo-prefixe:" (the launcher the installer writes).
bool est_lanceur_prefixe(std::filesystem::path const& chemin);

}
