#pragma once
#include "commun/erreur.h"
#include "installation/archive.h"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// What the release's rules make of one entry name, before its type is looked at.
struct PlaceEntree {
    // The path inside the version folder; absent for the top folder itself (skipped).
    std::optional<std::string> reste;
    // The entry is the project file at the top level.
    bool fichier_projet = false;
};

// Applies the release's rules to an entry name as stored (raw bytes): decoded as UTF-8 with
// U+FFFD for invalid bytes, backslashes read as slashes, then required under "kelo-{version}/",
// with no ".." segment, no leading slash and no colon after it. Fails with
// "Contenu d’archive inattendu : {name}" or "Chemin refusé dans l’archive : {name}". Pure.
Resultat<PlaceEntree> placer_entree(std::string_view nom_brut, std::string_view version);

// Unpacks the checked release archive of `version` into `cible` (the version folder, made
// empty by the caller), its top folder stripped. Only folders and plain files are written;
// links, devices and other kinds are skipped. Every entry is checked before anything of it
// is written, and the first refusal stops the extraction, leaving what was written before.
// Fails with the rules' sentences, "Archive incomplète : pyproject.toml absent.", or the
// reader's or system's text. Blocking work for a task's own thread; when `annulation` fires it
// stops before the next entry or block with `erreur_annulation()`.
Resultat<void> extraire_archive(ArchiveVerifiee const& archive, std::filesystem::path const& cible, std::string_view version,
    Signal const* annulation = nullptr);

}
