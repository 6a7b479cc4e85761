#pragma once
#include "commun/json.h"
#include "commun/protege.h"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// One measured volume: the folder that was looked at, what it has free and what it needs.
struct VolumeEspace {
    std::string dossier;
    std::optional<std::uint64_t> disponible; // absent when the system gave no answer
    std::uint64_t requis = 0;
    bool temporaire = false;
};

// Whether the agent fits on this computer: the largest shortfall over the measured volumes,
// the install folder's volume first, then the temporary folder's when it is another one.
struct EspaceDisque {
    bool suffisant = true;
    std::uint64_t manque = 0;
    std::vector<VolumeEspace> volumes;
};

// The answer of `verifier_espace`, keys in their documented order.
json en_json(EspaceDisque const& espace);

inline constexpr std::uint64_t espace_requis_defaut = 3'000'000'000;
inline constexpr std::uint64_t plafond_espace_temporaire = 500'000'000;
inline constexpr std::uint64_t marge_besoin_appris = 1'000'000'000;

// Measures the install folder's volume and, when the temporary folder lies elsewhere, that one
// too. Reads the file system and the environment only; never fails; any thread.
EspaceDisque mesurer_espace(std::filesystem::path const& dossier_installation);

// The space needed on the install volume: the override file named by
// KELO_DESKTOP_ESPACE_REQUIS_FICHIER when it holds a plain decimal number, else the default.
std::uint64_t espace_requis();

// Reads a requirement as the override file writes it: optional white space around digits with
// at most one leading "+"; std::nullopt for anything else, or beyond 64 bits.
std::optional<std::uint64_t> lire_nombre_requis(std::string_view texte);

// After a failure that read as a full disk: the next measures require what is free now on the
// install volume plus a margin. Leaves the need as it was when the free space is unknown.
void retenir_besoin_espace(std::filesystem::path const& dossier_installation);

// The need learned from the last disk-full failure, for the life of the process. The lock is
// held only for one read or one write; a successful installation empties it.
Protege<std::optional<std::uint64_t>>& besoin_espace_appris();

// True when an error text reads as a full disk, in English, in French or as the system's
// numbered error (28 here, 112 on Windows), the application's own shortfall sentence included.
bool est_disque_plein(std::string_view texte);

// "Il manque 1,3 Go sur votre disque pour installer Kelo.": the shortfall rounded up to the
// tenth of a gigabyte, never shown as 0,0.
std::string message_place_manquante(std::uint64_t manque);

// The path itself when it exists, else its nearest existing ancestor; the path as given when
// nothing up to the root can be examined.
std::filesystem::path ancetre_existant(std::filesystem::path const& chemin);

// Windows's rule for "same volume", used where only path texts are known: the first components
// (drive letter, or server and share) compared without ASCII case; two empty ones are equal.
bool meme_volume_windows(std::string_view premier, std::string_view second);

}
