#pragma once
#include "commun/erreur.h"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// Where the agent runs, as serveur.json names it: "local", "ssh" or "direct".
enum class ModeConnexion { Local, Ssh, Direct };

// The word stored in serveur.json and shown in the snapshot.
std::string_view texte_mode(ModeConnexion mode);

// An SSH server as the user named it; `hote` holds an IPv6 address without brackets.
struct CibleSsh {
    std::string utilisateur;
    std::string hote;
    std::uint16_t port = 22;

    bool operator==(CibleSsh const&) const = default;
};

// The saved connection of serveur.json, fields in the file's key order. The default value is
// what a missing or unusable file reads as, and what the return to the local agent writes.
struct Reglage {
    ModeConnexion mode = ModeConnexion::Local;
    std::optional<CibleSsh> ssh;
    std::optional<std::uint16_t> port_api;
    std::optional<std::string> url;
    std::optional<std::string> version;
    std::vector<std::string> empreintes;
    std::optional<std::string> nom;

    bool operator==(Reglage const&) const = default;
};

// The strict reading of a serveur.json text: any fault (invalid JSON, a wrong type, an unknown
// mode, a missing key inside `ssh`, a number out of range, a key given twice) fails as a whole.
Resultat<Reglage> analyser_serveur(std::string_view texte);

// serveur.json of the data folder `donnees_app`. Never fails: a missing, unreadable, non-UTF-8
// or invalid file reads as the default Reglage, silently. Caches nothing.
Reglage lire_serveur(std::filesystem::path const& donnees_app);

// The exact text of serveur.json: two-space indented, final line feed.
std::string texte_serveur(Reglage const& reglage);

// Writes serveur.json into `donnees_app` (created first) through serveur.json.tmp and a rename,
// so a reader sees the old file or the new one whole. Fails with the system's own error.
Resultat<void> ecrire_serveur(std::filesystem::path const& donnees_app, Reglage const& reglage);

// The target as the user reads it: "user@host", with ":port" unless 22, IPv6 in brackets.
std::string afficher_cible(CibleSsh const& cible);

// What names a server (its secrets, its archive, its label): the SSH target in mode "ssh",
// the URL in mode "direct"; none in mode "local" or when that field is missing.
std::optional<std::string> identite_serveur(Reglage const& reglage);

// The device name sent to a server: "desktop:" and the computer name cleaned (ASCII letters
// lowered, digits, '-' and '.' kept, anything else '-', at most 48 characters; "poste" when
// empty or not UTF-8). Pure.
std::string nom_appareil(std::string_view nom_ordinateur);

// The device name of this computer. Never fails.
std::string nom_appareil();

}
