#pragma once
#include "commun/erreur.h"
#include "commun/taches.h"
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kelo {

// A downloaded file whose SHA-256 matched the expected digest. It keeps open the very file
// that was hashed, and readers go through that handle, so what is unpacked is what was
// checked even if the path is replaced meanwhile. Only `verifier_archive` makes one.
class ArchiveVerifiee {
public:
    std::filesystem::path const& chemin() const { return m_chemin; }
    std::string const& empreinte() const { return m_empreinte; }
    // The open file, positioned at its start by each reader before use.
    std::FILE* fichier() const { return m_fichier.get(); }

private:
    friend Resultat<ArchiveVerifiee> verifier_archive(std::filesystem::path const&, std::string_view, std::string_view,
        std::uint64_t);
    ArchiveVerifiee() = default;

    std::filesystem::path m_chemin;
    std::string m_empreinte;
    std::shared_ptr<std::FILE> m_fichier;
};

// Opens `chemin`, hashes it and trusts it only when the digest equals `attendue` (64 lower-case
// hexadecimal characters). With a pinned `taille` (not 0) a file of another size fails first,
// unhashed. A different size or digest fails with `phrase_si_differente`; an unreadable file
// with the system's error.
Resultat<ArchiveVerifiee> verifier_archive(std::filesystem::path const& chemin, std::string_view attendue,
    std::string_view phrase_si_differente, std::uint64_t taille = 0);

// "kelo-{version}.tar.gz".
std::string nom_archive_agent(std::string_view version);

// The address of a release archive on the site: url_base() + "/releases/" + its name.
std::string url_archive_agent(std::string_view version);

// Downloads the agent's release archive into `dossier_tmp` under its own name, fetches its
// ".sha256" beside it and checks the digest. On any failure after the download began the
// file is removed, so no unchecked archive is left under the release's name. Errors: the
// download's, the checksum request's, "Fichier d’empreinte illisible pour {name}.",
// "Empreinte SHA-256 incorrecte : l’archive est corrompue ou a été modifiée.", or
// `erreur_annulation()`. Blocks the calling task.
Resultat<ArchiveVerifiee> recuperer_archive_agent(std::string_view version, std::filesystem::path const& dossier_tmp,
    Signal const* annulation);

}
