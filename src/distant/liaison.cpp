/*
 * Opens, restores and drops the link to a remote agent. The commands that change the connection
 * run one at a time under the lock of `verrouiller_connexions`; the lock of `etat.lien_distant` is
 * separate and is taken only to empty or fill the link, never during an HTTP check. A new direct
 * link goes from the typed address through its check and the API probe to the settings file, then
 * to the stored key and the live link. Restoring starts from the file and the stored key, and
 * probes the API again before the link counts as active.
 */
#include "distant/liaison.h"
#include "agent/passerelle.h"
#include "commun/delais.h"
#include "commun/http.h"
#include "commun/url.h"
#include "commun/utf8.h"
#include "distant/reseau.h"
#include "distant/secrets.h"
#include "etat/annonce.h"
#include "etat/etat.h"
#include <algorithm>
#include <fmt/format.h>
#include <mutex>

namespace kelo {

namespace {

// Allocated once and never destroyed, so a thread still running while the process exits finds a
// valid mutex.
std::mutex& mutex_pilote()
{
    static auto* valeur = new std::mutex;
    return *valeur;
}

std::shared_ptr<PiloteSsh>& pilote()
{
    static auto* valeur = new std::shared_ptr<PiloteSsh>;
    return *valeur;
}

// Gives a copy of the pointer: the caller uses the driver without holding the mutex, and the
// driver stays alive even if `definir_pilote_ssh` replaces it in the meantime.
std::shared_ptr<PiloteSsh> pilote_courant()
{
    std::lock_guard verrou(mutex_pilote());
    return pilote();
}

// Empties the live link, closing its SSH part; the caller holds the link's lock.
void vider_lien(LienDistant& lien)
{
    if (lien.ssh)
        fermer_lien(*lien.ssh);
    // Assigning a fresh value drops the address, key, version and pinned addresses together, so
    // nothing of the old link can mix with the next one.
    lien = LienDistant {};
}

}

void definir_pilote_ssh(std::shared_ptr<PiloteSsh> nouveau)
{
    std::lock_guard verrou(mutex_pilote());
    pilote() = std::move(nouveau);
}

// The lock lasts as long as the returned object, so a caller must keep it in a variable. The mutex
// is not recursive: a command that holds it would block for good if it called another one that
// takes it, such as `retablir_connexion`.
std::unique_lock<std::mutex> verrouiller_connexions()
{
    static auto* mutex = new std::mutex;
    return std::unique_lock(*mutex);
}

// The health probe goes out without the key; the key is sent only once that probe has come back
// with a 2xx status. Both requests share the same options, so the same time limits and pinned
// addresses apply to each.
Resultat<std::optional<std::string>> verifier_api_serveur(std::string const& url_base, std::string const& cle,
    std::string const& cle_session, std::vector<std::string> const& epinglage)
{
    OptionsHttp options { .connexion = delais().api_serveur_connexion,
        .total = delais().api_serveur_requete,
        .avec_agent_utilisateur = false };
    options.resolutions = epinglage;
    auto sante = envoyer_http({ .url = url_base + "/health" }, options);
    if (!sante && sante.error().genre == GenreEchecHttp::Taille)
        return echec(sante.error().message); // it answers, only too much
    if (!sante) {
        // The translated phrases end with a full stop of their own; the sentence adds one.
        std::string cause = traduire_erreur_reseau(sante.error().message);
        if (cause.ends_with('.'))
            cause.pop_back();
        return echec(fmt::format("L’API de Kelo ne répond pas sur le serveur : {}. Lancez « kelo appairer » sur le "
                                 "serveur, puis réessayez.",
            cause));
    }
    if (sante->statut < 200 || sante->statut > 299)
        return echec(fmt::format("L’API de Kelo sur le serveur répond {} : est-elle bien démarrée (kelo appairer) ?",
            sante->statut));
    // A body that is not JSON becomes null and costs only the version number; the check goes on.
    json corps = analyser_json(sante->corps).value_or(json(nullptr));

    auto capacites = envoyer_http({ .url = url_base + "/v1/capabilities",
                                      .entetes = { { "Authorization", "Bearer " + cle },
                                          { "X-Kelo-Session-Key", cle_session } } },
        options);
    if (!capacites)
        return echec(capacites.error().message);
    // Only 200 passes here, unlike the health probe, which takes any status from 200 to 299: a 204
    // ends in the default case and fails.
    switch (capacites->statut) {
    case 200:
        break;
    case 401:
    case 403:
        return echec("Le serveur refuse la clé de l’API : appairez-le de nouveau (kelo appairer).");
    case 404:
        return echec("Kelo, sur le serveur, est trop ancien pour Kelo Desktop : mettez-le à jour (0.2 ou plus récent).");
    default:
        return echec(fmt::format("L’API de Kelo sur le serveur répond {}.", capacites->statut));
    }
    // A missing version is still a success, given as an empty optional; callers must not read it
    // as a failure.
    if (corps.is_object() && corps.contains("version") && corps["version"].is_string())
        return std::optional<std::string>(corps["version"].get<std::string>());
    return std::optional<std::string>();
}

// The tunnel's task is signalled before the driver disconnects the session. Without an installed
// driver, only the signal is sent.
void fermer_lien(LienSsh& lien)
{
    if (lien.tache_tunnel)
        lien.tache_tunnel->declencher();
    if (auto p = pilote_courant())
        p->fermer(lien);
}

void installer_lien(Etat& etat, NouveauLien nouveau)
{
    // Stopped before the link's lock is taken, never while holding it.
    arreter_passerelle_locale(etat.suivi_passerelle, etat.chemins);
    // The old link is emptied and the new one written in a single hold of the lock, so a reader
    // never sees half of each. Saving the settings and announcing the state are left to the
    // caller.
    etat.lien_distant.avec([&](LienDistant& lien) {
        vider_lien(lien);
        lien.url = std::move(nouveau.url);
        lien.cle = std::move(nouveau.cle);
        lien.version = std::move(nouveau.version);
        lien.ssh = std::move(nouveau.ssh);
        lien.trousseau = nouveau.trousseau;
        lien.lien_actif = true;
        lien.epinglage = std::move(nouveau.epinglage);
    });
}

// Nothing is saved or replaced until the API has accepted the key. A wrong address, a short or
// refused key, or a settings file that cannot be written leaves the current live link in place.
Resultat<json> connecter_serveur_direct(Etat& etat, std::string const& url_saisie, std::string const& cle_saisie)
{
    for (auto [texte, sujet] : { std::pair { &url_saisie, "L’adresse du service" }, std::pair { &cle_saisie, "La clé de l’API" } })
        if (auto admis = refuser_caractere_nul(*texte, sujet); !admis)
            return std::unexpected(std::move(admis).error());
    auto verrou = verrouiller_connexions();
    auto adresse = verifier_adresse_directe(url_saisie);
    if (!adresse)
        return std::unexpected(adresse.error());
    // The length is taken after trimming and counts bytes: 16 passes, 15 fails, and a key made of
    // spaces counts as 0.
    std::string cle(rogner(cle_saisie));
    if (cle.size() < 16)
        return echec("La clé de l’API est trop courte (16 caractères au moins).");
    auto version = verifier_api_serveur(adresse->url, cle, nom_appareil(), adresse->epinglage);
    if (!version)
        return std::unexpected(version.error());

    // Starts from fresh settings, so the SSH target or API port of an earlier link is not carried
    // into the file.
    Reglage reglage;
    reglage.mode = ModeConnexion::Direct;
    reglage.url = adresse->url;
    reglage.version = *version;
    if (auto ecrit = ecrire_serveur(etat.chemins.donnees_app, reglage); !ecrit)
        return std::unexpected(ecrit.error());
    // The secret's name is built from the mode and the address, so both must be set before this
    // call. A refusal by the credential store does not fail the command: it is noted in
    // `trousseau`, and the key stays in memory for this process.
    bool trousseau = enregistrer_secret(nom_secret_api(reglage), cle);
    installer_lien(etat, NouveauLien { .url = adresse->url, .cle = cle, .version = *version, .trousseau = trousseau,
        .epinglage = std::move(adresse->epinglage) });
    return json { { "etape", "connecte" }, { "etat", annoncer_etat(etat) } };
}

// The old link is emptied and announced before any slow check. From there each exit goes through
// `conclure`, which a new exit must do too, or the link would record no error and the second
// snapshot would not be sent.
Resultat<json> retablir_connexion(Etat& etat)
{
    auto verrou = verrouiller_connexions();
    etat.lien_distant.avec([](LienDistant& lien) { vider_lien(lien); });
    annoncer_etat(etat);

    // Ends the attempt either way: fills the link, or marks it inactive with the error kept in
    // `derniere_erreur`, then sends the snapshot. It takes the link's lock itself, so it must not
    // be called from inside `avec`.
    auto conclure = [&](Resultat<NouveauLien> issue) -> Resultat<json> {
        etat.lien_distant.avec([&](LienDistant& lien) {
            if (issue) {
                lien = LienDistant {};
                lien.url = std::move(issue->url);
                lien.cle = std::move(issue->cle);
                lien.version = std::move(issue->version);
                lien.ssh = std::move(issue->ssh);
                lien.trousseau = true;
                lien.lien_actif = true;
                lien.epinglage = std::move(issue->epinglage);
            } else {
                lien.lien_actif = false;
                lien.derniere_erreur = issue.error().message();
            }
        });
        json instantane = annoncer_etat(etat);
        if (!issue)
            return std::unexpected(issue.error());
        return instantane;
    };

    Reglage reglage = lire_serveur(etat.chemins.donnees_app);
    auto cle = lire_secret(nom_secret_api(reglage));
    if (!cle)
        return conclure(echec("La clé du serveur n’est plus disponible : appairez-le de nouveau (Réglages › Kelo)."));

    switch (reglage.mode) {
    case ModeConnexion::Local:
        return conclure(echec("Kelo tourne sur cet ordinateur."));
    case ModeConnexion::Direct: {
        if (!reglage.url)
            return conclure(echec("Adresse du serveur absente."));
        // Checked and pinned again: the name may resolve elsewhere since the link was saved.
        auto adresse = verifier_adresse_directe(*reglage.url);
        if (!adresse)
            return conclure(std::unexpected(adresse.error()));
        auto version = verifier_api_serveur(adresse->url, *cle, nom_appareil(), adresse->epinglage);
        if (!version)
            return conclure(std::unexpected(version.error()));
        return conclure(NouveauLien { .url = adresse->url, .cle = *cle, .version = *version, .trousseau = true,
            .epinglage = std::move(adresse->epinglage) });
    }
    case ModeConnexion::Ssh: {
        if (!reglage.ssh)
            return conclure(echec("Adresse SSH du serveur absente."));
        if (!reglage.port_api)
            return conclure(echec("Port de l’API du serveur absent."));
        auto p = pilote_courant();
        if (!p)
            return conclure(echec("La connexion SSH n’est pas disponible dans cette version de Kelo Desktop."));
        auto lien_ssh = p->rouvrir(reglage);
        if (!lien_ssh)
            return conclure(std::unexpected(lien_ssh.error()));
        std::string url_base = fmt::format("http://127.0.0.1:{}", lien_ssh->port_local);
        auto version = verifier_api_serveur(url_base, *cle, nom_appareil());
        if (!version) {
            // The reopened session is held only by this local variable so far; returning without
            // closing it would leave it out of reach of `vider_lien`.
            fermer_lien(*lien_ssh);
            return conclure(std::unexpected(version.error()));
        }
        return conclure(NouveauLien {
            .url = url_base, .cle = *cle, .version = *version, .ssh = std::move(*lien_ssh), .trousseau = true });
    }
    }
    // Each case above returns, so this line serves only a mode value that none of them names.
    return conclure(echec("Kelo tourne sur cet ordinateur."));
}

Resultat<json> reconnecter_serveur(Etat& etat) { return retablir_connexion(etat); }

// The saved settings are read before they are overwritten because they give the names of the
// secrets to erase; in the other order the key and password could no longer be found.
Resultat<json> utiliser_kelo_local(Etat& etat)
{
    auto verrou = verrouiller_connexions();
    etat.lien_distant.avec([](LienDistant& lien) { vider_lien(lien); });
    Reglage reglage = lire_serveur(etat.chemins.donnees_app);
    if (reglage.mode != ModeConnexion::Local) {
        effacer_secret(nom_secret_api(reglage));
        if (reglage.ssh)
            effacer_secret(nom_secret_mot_de_passe(*reglage.ssh));
    }
    if (auto ecrit = ecrire_serveur(etat.chemins.donnees_app, Reglage {}); !ecrit)
        return std::unexpected(ecrit.error());
    return annoncer_etat(etat);
}

}
