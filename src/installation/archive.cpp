/*
 * Fetches a release archive and hands it on only once its SHA-256 has been compared with an
 * expected digest. The archive is downloaded first, then the small digest file beside it; both
 * requests take the same cancel signal. The digest file is parsed and held against the archive's
 * name before anything is hashed. The result carries the open handle of the hashed file, so later
 * readers do not reopen the path.
 */
#include "installation/archive.h"
#include "commun/fichier.h"
#include "commun/http.h"
#include "commun/utf8.h"
#include "installation/controle.h"
#include "installation/telechargement.h"
#include <fmt/format.h>
#include <system_error>

namespace kelo {

namespace {

Resultat<std::string> lire_empreinte_publiee(std::string const& url, Signal const* annulation)
{
    RequeteHttp requete;
    requete.url = url;
    // The cancel signal also stops this request: it has no time limit of its own, and a
    // stalled answer must not keep the installation running.
    auto reponse = envoyer_http(requete, options_http_installation(annulation));
    // Tested before the reply itself, so a request cut short by the signal is reported as a
    // cancellation and not as a network error.
    if (annulation && annulation->declenche())
        return echec(erreur_annulation());
    if (!reponse)
        return echec(reponse.error().en_erreur());
    // Only 4xx and 5xx are refused here: 404 gives "HTTP status client error (404)".
    if (reponse->statut >= 400 && reponse->statut <= 599)
        return echec(fmt::format("HTTP status {} error ({})", reponse->statut >= 500 ? "server" : "client", reponse->statut));
    return std::move(reponse->corps);
}

}

Resultat<ArchiveVerifiee> verifier_archive(std::filesystem::path const& chemin, std::string_view attendue,
    std::string_view phrase_si_differente, std::uint64_t taille)
{
    // A shared_ptr runs its custom deleter even on a null pointer, hence the test before fclose.
    // The "e" mode keeps the descriptor from being inherited by programs the application executes.
    std::shared_ptr<std::FILE> fichier(std::fopen(chemin.c_str(), "rbe"), [](std::FILE* f) {
        if (f)
            std::fclose(f);
    });
    if (!fichier)
        return echec(erreur_os());
    if (taille != 0) {
        // The size of the very file that would be hashed, so a truncated or padded one costs no hash.
        if (std::fseek(fichier.get(), 0, SEEK_END) != 0)
            return echec(erreur_os());
        long fin = std::ftell(fichier.get());
        if (fin < 0)
            return echec(erreur_os());
        if (static_cast<std::uint64_t>(fin) != taille)
            return echec(std::string(phrase_si_differente));
        // The size check left the position at the end; hashing from there would cover no bytes.
        std::rewind(fichier.get());
    }
    auto empreinte = empreinte_flux(fichier.get());
    if (!empreinte)
        return std::unexpected(std::move(empreinte).error());
    if (*empreinte != attendue)
        return echec(std::string(phrase_si_differente));
    ArchiveVerifiee archive;
    archive.m_chemin = chemin;
    archive.m_empreinte = std::move(*empreinte);
    archive.m_fichier = std::move(fichier);
    return archive;
}

std::string nom_archive_agent(std::string_view version) { return fmt::format("kelo-{}.tar.gz", version); }

std::string url_archive_agent(std::string_view version)
{
    return fmt::format("{}/releases/{}", url_base(), nom_archive_agent(version));
}

Resultat<ArchiveVerifiee> recuperer_archive_agent(std::string_view version, std::filesystem::path const& dossier_tmp,
    Signal const* annulation)
{
    std::string nom = nom_archive_agent(version);
    std::string url = url_archive_agent(version);
    std::filesystem::path destination = dossier_tmp / nom;
    // The removal's own error is swallowed so that the caller receives the failure that led to it.
    auto oublier = [&destination] {
        std::error_code ignore;
        std::filesystem::remove(destination, ignore);
    };

    auto telecharge = telecharger_fichier(url, destination, annulation);
    if (!telecharge)
        return std::unexpected(std::move(telecharge).error());

    auto publiee = lire_empreinte_publiee(url + ".sha256", annulation);
    if (!publiee) {
        oublier();
        return std::unexpected(std::move(publiee).error());
    }
    FichierEmpreinte attendue = lire_fichier_empreinte(*publiee);
    // A SHA-256 digest is 64 hexadecimal characters. A digest file without a name is accepted, but
    // one naming another archive is refused even if its digest is well formed.
    if (attendue.empreinte.size() != 64 || (!attendue.nom.empty() && attendue.nom != nom)) {
        oublier();
        return echec(fmt::format("Fichier d’empreinte illisible pour {}.", nom));
    }
    auto archive = verifier_archive(destination, attendue.empreinte,
        "Empreinte SHA-256 incorrecte : l’archive est corrompue ou a été modifiée.");
    if (!archive)
        oublier();
    return archive;
}

}
