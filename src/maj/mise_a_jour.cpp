/*
 * Finds, downloads, verifies and installs a new version of the program. A check asks the feeds in
 * turn and leaves the offered package in `etat.maj_en_attente`; an installation takes it from
 * there, so a check has to come first. The package stays in memory until its minisign signature
 * holds, and is then written beside the program file and renamed over it. An environment variable
 * can replace the configured feeds with a local test feed, which also allows a trial that checks,
 * installs and restarts in one go. Events tell the page how far an installation has come.
 */
#include "maj/mise_a_jour.h"
#include "commun/delais.h"
#include "commun/fichier.h"
#include "commun/http.h"
#include "commun/url.h"
#include "commun/utf8.h"
#include "etat/etat.h"
#include "etat/evenements.h"
#include "maj/minisign.h"
#include "plateforme/dossiers.h"
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace kelo {

namespace {

// The package is gathered whole in memory, so this bounds what one download can take there:
// 536,870,912 bytes.
constexpr std::size_t taille_max_paquet = 512u * 1024 * 1024;

// Why a check found nothing to offer, as the self-updater tells it.
struct EchecVerification {
    // Set when there is no feed to ask, or when the feeds answered with statuses outside 2xx and
    // no request failed; `message` is then empty.
    bool sans_version = false; // no usable release description: not worth a message
    std::string message;
};

OptionsHttp options_flux(Signal const* annulation = nullptr)
{
    OptionsHttp options { .connexion = delais().maj_connexion, .total = delais().maj_total, .annulation = annulation };
    // The test certificate is trusted only for the accepted test feed.
    if (url_mise_a_jour()) {
        if (auto ca = plateforme::variable_environnement("KELO_DESKTOP_MAJ_CA"); ca && !ca->empty()
            && lire_fichier_si_present(*ca))
            options.racines_supplementaires = *ca;
    }
    return options;
}

// The first feed with a 2xx answer decides: its offer is returned, or its reading error ends the
// search without asking the next address. Failed requests and other statuses move on. With a
// timeout on the first feed and a 404 on the second, the timeout is reported; with two 404s,
// nothing is.
std::expected<OffreMaj, EchecVerification> interroger_flux(ReglagesMaj const& reglages)
{
    std::vector<std::string> adresses = reglages.flux;
    // The test feed replaces the whole list, so a trial cannot fall back to a configured feed.
    if (auto essai = url_mise_a_jour())
        adresses = { *essai };
    if (adresses.empty())
        return std::unexpected(EchecVerification { true, {} });

    std::optional<std::string> derniere_erreur;
    for (auto const& adresse : adresses) {
        auto options = options_flux();
        auto reponse = envoyer_http({ .url = adresse, .entetes = { { "Accept", "application/json" } } }, options);
        if (!reponse) {
            derniere_erreur = reponse.error().genre == GenreEchecHttp::Taille
                ? fmt::format("le flux de mise à jour dépasse {}", taille_lisible(options.taille_max_corps))
                : reponse.error().message;
            continue;
        }
        if (reponse->statut < 200 || reponse->statut >= 300)
            continue;
        auto offre = lire_flux_maj(reponse->corps, reglages.plateforme);
        if (!offre)
            return std::unexpected(EchecVerification { false, offre.error().message() });
        return std::move(*offre);
    }
    if (derniere_erreur)
        return std::unexpected(EchecVerification { false, *derniere_erreur });
    return std::unexpected(EchecVerification { true, {} });
}

// Writes the new program beside the old one, syncs it, then renames it over the old one,
// so the file is at every moment either the whole old program or the whole new one.
Resultat<void> remplacer_executable(std::filesystem::path const& executable, std::string const& contenu)
{
    // The temporary name is in the program's own directory, since rename is atomic only within one
    // file system: "kelo" is first written as "kelo.maj". A leftover from an interrupted run is
    // emptied by O_TRUNC.
    std::filesystem::path temporaire = executable;
    temporaire += ".maj";
    int fd = ::open(temporaire.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0)
        return echec(erreur_os().contexte("Impossible d’écrire la nouvelle version"));
    if (auto ecrit = ecrire_tout(fd, contenu); !ecrit) {
        ::close(fd);
        ::unlink(temporaire.c_str());
        return echec(std::move(ecrit).error().contexte("Impossible d’écrire la nouvelle version"));
    }
    // The mode given to open is cut by the umask and ignored when the file already exists, so it
    // is set again here. The sync comes before the rename, or a power cut could leave the
    // program's name on incomplete data.
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
        // The system error is captured before close and unlink, which can change errno.
        Erreur erreur = erreur_os().contexte("Impossible d’écrire la nouvelle version");
        ::close(fd);
        ::unlink(temporaire.c_str());
        return echec(std::move(erreur));
    }
    ::close(fd);
    if (::rename(temporaire.c_str(), executable.c_str()) != 0) {
        Erreur erreur = erreur_os().contexte("Impossible de remplacer le programme");
        ::unlink(temporaire.c_str());
        return echec(std::move(erreur));
    }
    return {};
}

}

std::optional<std::string> url_mise_a_jour()
{
    auto valeur = plateforme::variable_environnement("KELO_DESKTOP_MAJ_URL");
    if (!valeur || !est_utf8(*valeur))
        return std::nullopt;
    auto url = analyser_url(*valeur);
    // Requires https even on the local machine, and compares the host as a whole, so
    // "localhost.exemple" is refused.
    if (!url || url->schema != "https" || (url->hote != "127.0.0.1" && url->hote != "localhost"))
        return std::nullopt;
    return *valeur;
}

std::string plateforme_maj()
{
    utsname systeme {};
    std::string machine = ::uname(&systeme) == 0 ? systeme.machine : "x86_64";
    return fmt::format("{}-{}", plateforme::nom_systeme(), machine);
}

void emettre_maj_app(std::string_view etape, std::uint64_t recu, std::optional<std::uint64_t> total)
{
    emettre_evenement("kelo://maj-app",
        json { { "etape", etape }, { "recu", recu }, { "total", total ? json(*total) : json(nullptr) } });
}

json chercher_mise_a_jour_app(Etat& etat, ReglagesMaj const& reglages)
{
    // Each key is present from the start, so the page receives the same shape whatever the
    // outcome; null means nothing to tell.
    json info { { "actuelle", reglages.version_actuelle }, { "disponible", nullptr }, { "notes", nullptr },
        { "date", nullptr }, { "mode", "integree" }, { "message", nullptr } };
    auto offre = interroger_flux(reglages);
    if (!offre) {
        // When no feed had a description to give, `message` stays null and the answer looks the
        // same as being up to date.
        if (!offre.error().sans_version)
            info["message"] = fmt::format("Vérification impossible : {}", offre.error().message);
        return info;
    }
    if (!comparer_versions_app(reglages.version_actuelle, offre->version))
        return info;
    info["disponible"] = offre->version;
    if (offre->notes && !rogner(*offre->notes).empty())
        info["notes"] = *offre->notes;
    if (offre->date)
        info["date"] = *offre->date;
    // This is reached only with an offer to make; the earlier returns leave the pending package as
    // it was.
    etat.maj_en_attente.avec([&](std::optional<MajEnAttente>& attente) { attente = offre->paquet; });
    return info;
}

Resultat<void> installer_mise_a_jour_app(Etat& etat, ReglagesMaj const& reglages)
{
    // Taking and clearing happen in one `avec` call, so a package is handed to one installation
    // only. After a failure further down, a new check is needed before trying again.
    auto attente = etat.maj_en_attente.avec([](std::optional<MajEnAttente>& valeur) {
        auto prise = std::move(valeur);
        valeur.reset();
        return prise;
    });
    if (!attente)
        return echec("Aucune mise à jour à installer : vérifiez d’abord.");

    // The key is read before the download, so an unusable one costs no traffic.
    auto cle = lire_cle_publique_minisign(reglages.cle_publique);
    if (!cle)
        return echec(std::move(cle).error().contexte("La clé publique des mises à jour est inutilisable"));

    std::string paquet;
    bool trop_gros = false;
    auto options = options_flux();
    options.total.reset(); // a large package may take longer than the feed's limit
    options.silence = delais().maj_total;
    // The silence limit starts again at every byte: a trickling server would hold it forever.
    options.debit_minimal = OptionsHttp::DebitMinimal { debit_plancher_telechargement, delais().maj_total };
    auto reponse = envoyer_http(
        { .url = attente->url,
            .sur_donnees =
                [&](std::string_view morceau) {
                    // The size is tested before the append, so `paquet` never exceeds the limit;
                    // returning false refuses the chunk.
                    if (paquet.size() + morceau.size() > taille_max_paquet) {
                        trop_gros = true;
                        return false;
                    }
                    paquet.append(morceau);
                    return true;
                },
            .sur_progression = [](std::uint64_t recu, std::optional<std::uint64_t> total) {
                emettre_maj_app("telechargement", recu, total);
            } },
        options);
    // Tested before `reponse`, so the user reads the real reason whatever the refused chunk made
    // of the request.
    if (trop_gros)
        return echec(Erreur("paquet trop volumineux").contexte("Le téléchargement de la mise à jour a échoué"));
    if (!reponse)
        return echec(reponse.error().en_erreur().contexte("Le téléchargement de la mise à jour a échoué"));
    // The body of an error page was gathered in `paquet` too; this return drops it before the
    // signature check.
    if (reponse->statut < 200 || reponse->statut >= 300)
        return echec(Erreur(fmt::format("statut HTTP {}", reponse->statut))
                .contexte("Le téléchargement de la mise à jour a échoué"));

    // This must stay ahead of the replacement: up to here nothing of the download has touched the
    // disk.
    if (auto verifie = verifier_minisign(*cle, attente->signature, paquet); !verifie)
        return echec(std::move(verifie).error().contexte("La signature de la mise à jour ne correspond pas"));

    std::uint64_t taille = paquet.size();
    emettre_maj_app("installation", taille, taille);
    if (auto remplace = remplacer_executable(reglages.executable, paquet); !remplace)
        return std::unexpected(std::move(remplace).error().contexte("L’installation de la mise à jour a échoué"));
    emettre_maj_app("installee", taille, taille);
    return {};
}

std::string texte_essai_maj(
    std::optional<std::string> const& erreur, std::string_view etape, std::optional<std::string> const& version)
{
    // Absent values leave out their key instead of writing null: a successful trial to 1.2.0 holds
    // just `etape` "installee" and `version` "1.2.0".
    json objet = json::object();
    if (erreur)
        objet["erreur"] = *erreur;
    objet["etape"] = etape;
    if (version)
        objet["version"] = *version;
    return json_compact(objet);
}

void essayer_maj_app(Etat& etat, ReglagesMaj const& reglages, std::function<void()> const& relancer)
{
    json info = chercher_mise_a_jour_app(etat, reglages);
    std::string texte;
    // Three outcomes: no offer and no message gives "rien", a message gives "echec" without a
    // version, and an offer leads to an installation whose failure keeps the version it was for.
    if (info["disponible"].is_null()) {
        if (info["message"].is_null())
            texte = texte_essai_maj(std::nullopt, "rien", std::nullopt);
        else
            texte = texte_essai_maj(info["message"].get<std::string>(), "echec", std::nullopt);
    } else {
        std::string version = info["disponible"].get<std::string>();
        auto installe = installer_mise_a_jour_app(etat, reglages);
        texte = installe ? texte_essai_maj(std::nullopt, "installee", version)
                         : texte_essai_maj(installe.error().pour_journal(), "echec", version);
    }
    // Whatever happened goes into the file; a file that cannot be written is skipped.
    (void)ecrire_fichier(etat.chemins.donnees_app / "maj-essai.json", texte);
    // Called after success and failure alike, and after the write, so the result is on disk before
    // the restart.
    relancer();
}

bool essai_maj_demande()
{
    if (plateforme::variable_environnement("KELO_DESKTOP_MAJ_ESSAI") != "installer" || !url_mise_a_jour())
        return false;
    // The restart that follows a trial carries this mark, so a trial runs once, not at every start.
    return !plateforme::variable_environnement("KELO_DESKTOP_MAJ_ESSAI_FAIT").has_value();
}

Resultat<json> installer_maj_app_selon(Etat& etat, ReglagesMaj const& reglages)
{
    // The refusal comes before the pending package is taken, so the user can install it later
    // without another check.
    bool en_cours = etat.controle_installation->avec([](ControleInstallation& c) { return c.en_cours; });
    if (en_cours)
        return echec("Kelo est en cours d’installation : la mise à jour de l’application attendra.");
    auto installe = installer_mise_a_jour_app(etat, reglages);
    // The whole chain is the answer here: the user needs the cause of a failed update.
    if (!installe)
        return echec(installe.error().pour_journal());
    return json(nullptr);
}

}
