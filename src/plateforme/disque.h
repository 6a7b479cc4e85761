#pragma once
#include "commun/erreur.h"
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelo::plateforme {

// Free bytes that the current user may still write on the volume holding `chemin` (quotas and
// reserved blocks taken into account); std::nullopt when the system does not answer.
// Blocks on the file system only; never fails.
std::optional<std::uint64_t> espace_libre(std::filesystem::path const& chemin);

// An identifier of the volume holding the existing `chemin`: two paths lie on the same volume
// exactly when their identifiers are equal. std::nullopt when the path cannot be examined.
std::optional<std::uint64_t> identifiant_volume(std::filesystem::path const& chemin);

// Moves a file or a folder to `cible` by a rename. When the two lie on different volumes,
// where a rename cannot work, copies the whole tree beside the target, renames the copy into
// place and removes the source; on failure the source is left whole and no partial copy stays.
Resultat<void> deplacer(std::filesystem::path const& source, std::filesystem::path const& cible);

}
