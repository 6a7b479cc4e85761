/*
 * Answers the page's installation commands and runs the installation itself in a background task.
 * Starting one stops the gateway, takes the single admission, opens the log and launches the task,
 * which then owns the admission. The task measures the disk, runs the sequence, releases the
 * admission and sends the final event, in that order. Cancelling goes through the shared control,
 * whose signal the sequence watches.
 */
#include "installation/commandes.h"
#include "agent/decouverte.h"
#include "agent/passerelle.h"
#include "commun/fichier.h"
#include "commun/taches.h"
#include "installation/espace.h"
#include "rapports/automatiques.h"
#include <system_error>

namespace kelo {

Resultat<json> verifier_espace(Etat& etat) { return en_json(mesurer_espace(etat.chemins.dossier_installation)); }

void tache_installation(AdmissionInstallation admission, OptionsSequence options, bool mise_a_jour)
{
    signaler_etape(EtapeInstallation::Preparation, StatutEtape::EnCours);
    Resultat<void> issue;
    EspaceDisque espace = mesurer_espace(options.chemins.dossier_installation);
    if (!espace.suffisant) {
        issue = std::unexpected(erreur_place_insuffisante(espace.manque));
    } else {
        // The options only borrow the signal; it stays valid because `admission` lives until this
        // function returns, even after `liberer`.
        options.annulation = &admission.annulation();
        issue = installer_linux(options);
    }
    // Released before the final event, so the page may start another installation at once.
    admission.liberer();

    if (issue) {
        // A success disproves the need learned from an earlier full disk, so the next measure
        // returns to the configured requirement.
        besoin_espace_appris().avec([](std::optional<std::uint64_t>& besoin) { besoin.reset(); });
        terminer_installation(IssueInstallation { .reussi = true });
        return;
    }
    std::string texte = texte_erreur_installation(issue.error());
    // Stays true for a refusal by the disk check, which is neither reported nor learned from.
    // Other errors are classified by their text.
    bool espace_insuffisant = true;
    if (!est_place_insuffisante(issue.error())) {
        espace_insuffisant = est_disque_plein(texte);
        if (espace_insuffisant)
            retenir_besoin_espace(options.chemins.dossier_installation);
        if (!est_annulation(issue.error())) {
            std::string_view etape = espace_insuffisant ? "espace-disque" : mise_a_jour ? "mise-a-jour" : "installation";
            (void)rapporter_erreur(options.chemins, etape, "arrêtée", texte);
        }
    }
    terminer_installation(IssueInstallation { .reussi = false, .message = texte, .espace_insuffisant = espace_insuffisant });
}

Resultat<json> installer_kelo(Etat& etat, std::optional<std::string> const& version)
{
    arreter_passerelle_locale(etat.suivi_passerelle, etat.chemins);
    auto admission = AdmissionInstallation::admettre(etat.controle_installation);
    if (!admission)
        return std::unexpected(std::move(admission).error());
    std::error_code ignore;
    std::filesystem::create_directories(etat.chemins.donnees_app, ignore);
    // Opened only after the admission, since opening empties the file and a refused request must
    // not erase the running installation's log.
    ouvrir_journal_installation(etat.chemins.donnees_app);
    // Looked up before the task starts, while the answer still describes the state before this
    // installation.
    bool mise_a_jour = trouver_kelo(etat.chemins).has_value();
    OptionsSequence options { .chemins = etat.chemins, .version = version };
    // The admission is move-only; behind a shared pointer the closure can be copied without
    // duplicating it. If the closure is destroyed without running, the admission's destructor
    // still frees the control.
    lancer_tache([admission = std::make_shared<AdmissionInstallation>(std::move(*admission)), options = std::move(options),
                     mise_a_jour]() mutable { tache_installation(std::move(*admission), std::move(options), mise_a_jour); });
    return json(nullptr);
}

Resultat<json> annuler_installation(Etat& etat)
{
    demander_annulation(*etat.controle_installation);
    return json(nullptr);
}

Resultat<json> rapport_installeur() { return json(nullptr); }

}
