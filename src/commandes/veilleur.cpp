/*
 * Watches the gateway, or the server link in a server mode, and sends a new snapshot when its
 * state changes. A background task waits, runs one pass, and starts again; each pass reads the
 * mode anew and takes the local or the server branch. Both branches do their slow work and their
 * sending outside the locks, since building a snapshot takes those same locks.
 */
#include "commandes/veilleur.h"
#include "api/client.h"
#include "commandes/instantane.h"
#include "commun/delais.h"
#include "commun/incidents.h"
#include "commun/taches.h"
#include "distant/serveur.h"
#include "etat/etat.h"
#include "rapports/automatiques.h"
#include <thread>

namespace kelo {

namespace {

constexpr std::string_view message_arret_par_defaut = "La passerelle s’est arrêtée.";

// The outcome of one check of the server: none for success, else the failure's sentence.
std::optional<std::string> verifier_serveur(ConnexionApi const& connexion)
{
    RequeteApi requete = requete_api(connexion, "GET", "/v1/capabilities");
    // Bounds the whole exchange, so a silent server cannot hold up the passes for long.
    requete.options.total = delais().requete_veilleur;
    auto reponse = envoyer_api(requete, connexion);
    if (!reponse)
        return reponse.error().erreur.message();
    return std::nullopt;
}

}

Veilleur::Veilleur(Etat& etat, RapporteurErreur rapporter)
    : m_etat(etat)
    , m_rapporter(std::move(rapporter))
{
}

void Veilleur::passe()
{
    Reglage reglage = lire_serveur(m_etat.chemins.donnees_app);
    if (reglage.mode == ModeConnexion::Local)
        passe_locale();
    else
        passe_serveur();
}

void Veilleur::passe_locale()
{
    // Status and message are copied out together, and the lock is released before the report and
    // the snapshot.
    auto [statut, message] = m_etat.suivi_passerelle.avec([&](SuiviPasserelle& suivi) {
        actualiser_passerelle(suivi, m_etat.chemins.donnees_app);
        return std::pair(suivi.statut, suivi.message);
    });
    // Compared with what this watcher last handled, not with the record: a change that another
    // snapshot already noticed is still announced here.
    if (m_dernier_statut == statut)
        return;
    if (statut == StatutPasserelle::Erreur && m_rapporter) {
        // Whatever the pipeline decides (consent, grouping) does not change what follows.
        (void)m_rapporter(m_etat.chemins, "passerelle", "en erreur",
            message ? std::string_view(*message) : message_arret_par_defaut);
    }
    emettre_etat(m_etat);
    // Set last, so a pass that throws earlier is tried again in full.
    m_dernier_statut = statut;
}

void Veilleur::passe_serveur()
{
    ++m_reveils_serveur;
    // One wake in three makes a request: the 3rd, the 6th, the 9th.
    if (m_reveils_serveur % 3 != 0)
        return;

    // Copies address and key, so the request runs without the lock; lacking either, there is
    // nothing to check.
    auto connexion = m_etat.lien_distant.avec([](LienDistant const& lien) -> std::optional<ConnexionApi> {
        if (!lien.url || !lien.cle)
            return std::nullopt;
        return ConnexionApi { *lien.url, *lien.cle, nom_appareil(), true, lien.epinglage };
    });
    if (!connexion)
        return;

    std::optional<std::string> echec = verifier_serveur(*connexion);

    bool change = m_etat.lien_distant.avec([&](LienDistant& lien) {
        bool actif_avant = lien.lien_actif;
        std::optional<std::string> erreur_avant = lien.derniere_erreur;
        if (!echec) {
            lien.lien_actif = true;
            lien.derniere_erreur.reset();
        } else {
            lien.lien_actif = false;
            std::optional<std::string> erreur_ssh;
            if (lien.ssh && lien.ssh->erreur_ssh)
                erreur_ssh = lien.ssh->erreur_ssh->copie();
            // The tunnel's own error, when there is one, is shown rather than the HTTP failure.
            lien.derniere_erreur = erreur_ssh ? erreur_ssh : echec;
        }
        // A different error text counts as a change too, even if the link was already down.
        return lien.lien_actif != actif_avant || lien.derniere_erreur != erreur_avant;
    });
    if (change)
        emettre_etat(m_etat);
}

void veiller_passerelle(Etat& etat, RapporteurErreur rapporter, AttenteVeilleur attendre)
{
    Veilleur veilleur(etat, std::move(rapporter));
    // A pass that throws is reported; the watcher goes on with the next one.
    while (attendre(delais().periode_veilleur))
        executer_protege("veilleur", [&] { veilleur.passe(); });
}

void demarrer_veilleur(Etat& etat)
{
    // This wait always answers true, so the loop has no end and `etat`, held by reference, must
    // outlive the task.
    lancer_tache([&etat] {
        veiller_passerelle(etat, rapporter_erreur, [](std::chrono::milliseconds periode) {
            std::this_thread::sleep_for(periode);
            return true;
        });
    });
}

}
