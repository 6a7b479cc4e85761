/*
 * Keeps the shared state of an installation: its log file, its progress events and the admission
 * that allows one at a time. Progress and end lines go to the log first and then to the page as an
 * event. An admission marks the control busy and publishes a cancel signal there, while keeping
 * its own reference for the running work. Cancelling takes the published signal and fires it; the
 * control stays busy until the admission is released.
 */
#include "installation/controle.h"
#include "etat/evenements.h"
#include "installation/espace.h"
#include <cstdio>
#include <fmt/format.h>

namespace kelo {

namespace {

// No null test is needed: unique_ptr does not call its deleter on an empty pointer.
struct FermerFichier {
    void operator()(std::FILE* fichier) const { std::fclose(fichier); }
};
using FichierJournal = std::unique_ptr<std::FILE, FermerFichier>;

Protege<FichierJournal>& journal_installation()
{
    // Never destroyed: a task may still log while the process ends.
    static auto* valeur = new Protege<FichierJournal>;
    return *valeur;
}

}

std::string_view nom_etape(EtapeInstallation etape)
{
    switch (etape) {
    case EtapeInstallation::Preparation:
        return "preparation";
    case EtapeInstallation::Telechargement:
        return "telechargement";
    case EtapeInstallation::Outils:
        return "outils";
    case EtapeInstallation::Dependances:
        return "dependances";
    case EtapeInstallation::Commande:
        return "commande";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new step lacks its name.
    return "preparation";
}

std::string_view nom_statut(StatutEtape statut)
{
    switch (statut) {
    case StatutEtape::EnCours:
        return "en-cours";
    case StatutEtape::Faite:
        return "faite";
    case StatutEtape::Info:
        return "info";
    }
    return "info";
}

json en_json(ProgressionInstallation const& progression)
{
    // An absent text becomes an explicit null, so the page finds the same keys in every event.
    auto texte_ou_nul = [](std::optional<std::string> const& valeur) { return valeur ? json(*valeur) : json(nullptr); };
    json charge = json::object();
    charge["etape"] = progression.etape;
    charge["statut"] = progression.statut;
    charge["ligne"] = texte_ou_nul(progression.ligne);
    charge["fini"] = progression.fini;
    charge["reussi"] = progression.reussi;
    charge["message"] = texte_ou_nul(progression.message);
    charge["espaceInsuffisant"] = progression.espace_insuffisant;
    charge["rapportInstalleur"] = texte_ou_nul(progression.rapport_installeur);
    return charge;
}

void emettre_installation(ProgressionInstallation const& progression)
{
    emettre_evenement(evenement_installation, en_json(progression));
}

void signaler_etape(EtapeInstallation etape, StatutEtape statut, std::optional<std::string> ligne)
{
    // The line is logged before it is moved into the event below; after that move its content
    // could no longer be relied on.
    if (ligne)
        journaliser_ligne(*ligne);
    emettre_installation(ProgressionInstallation {
        .etape = std::string(nom_etape(etape)),
        .statut = std::string(nom_statut(statut)),
        .ligne = std::move(ligne),
    });
}

void terminer_installation(IssueInstallation const& issue)
{
    if (issue.reussi)
        journaliser_ligne("=== installation terminée ===");
    else
        journaliser_ligne(fmt::format("=== échec : {}", issue.message.value_or("")));
    // "fin" is not one of the names given by `nom_etape`; together with `fini` it marks the last
    // event. A message passed with a success is discarded.
    emettre_installation(ProgressionInstallation {
        .etape = "fin",
        .statut = issue.reussi ? "faite" : "echec",
        .ligne = std::nullopt,
        .fini = true,
        .reussi = issue.reussi,
        .message = issue.reussi ? std::nullopt : issue.message,
        .espace_insuffisant = issue.espace_insuffisant,
        .rapport_installeur = issue.rapport_installeur,
    });
}

std::filesystem::path chemin_journal_installation(std::filesystem::path const& donnees_app)
{
    return donnees_app / "installation.log";
}

void ouvrir_journal_installation(std::filesystem::path const& donnees_app)
{
    // "w" empties an existing file and "e" closes the descriptor in executed programs. If opening
    // fails, the null pointer still replaces the previous log, so new lines cannot land in the old
    // file.
    FichierJournal fichier(std::fopen(chemin_journal_installation(donnees_app).c_str(), "we"));
    journal_installation().avec([&](FichierJournal& place) { place = std::move(fichier); });
}

void journaliser_ligne(std::string_view ligne)
{
    // The lock covers the text, its line feed and the flush, so lines from several threads do not
    // mix. Flushing each line leaves it in the file even if the process dies just after.
    journal_installation().avec([ligne](FichierJournal& fichier) {
        if (!fichier)
            return;
        // A line that cannot be written is dropped; the progress event still goes out.
        std::fwrite(ligne.data(), 1, ligne.size(), fichier.get());
        std::fputc('\n', fichier.get());
        std::fflush(fichier.get());
    });
}

Erreur erreur_annulation() { return Erreur(std::string(texte_annulation), GenreErreur::Annulation); }

bool est_annulation(Erreur const& erreur) { return erreur.genre() == GenreErreur::Annulation; }

Erreur erreur_place_insuffisante(std::uint64_t manque)
{
    return Erreur(message_place_manquante(manque), GenreErreur::PlaceInsuffisante);
}

bool est_place_insuffisante(Erreur const& erreur) { return erreur.genre() == GenreErreur::PlaceInsuffisante; }

std::string texte_erreur_installation(Erreur const& erreur) { return erreur.pour_journal(); }

AdmissionInstallation::AdmissionInstallation(std::shared_ptr<Protege<ControleInstallation>> controle, std::shared_ptr<Signal> annulation)
    : m_controle(std::move(controle))
    , m_annulation(std::move(annulation))
{
}

Resultat<AdmissionInstallation> AdmissionInstallation::admettre(std::shared_ptr<Protege<ControleInstallation>> controle)
{
    auto signal = std::make_shared<Signal>();
    // The test and the change of `en_cours` share one lock, so of two simultaneous requests only
    // one is admitted. The signal is published in the same step, so whoever sees the control busy
    // through a new admission can already cancel it.
    bool admise = controle->avec([&](ControleInstallation& etat) {
        if (etat.en_cours)
            return false;
        etat.en_cours = true;
        etat.annulation = signal;
        return true;
    });
    if (!admise)
        return echec("Une installation est déjà en cours.");
    return AdmissionInstallation(std::move(controle), std::move(signal));
}

// Moving the control pointer leaves the source empty, so its destructor releases nothing. The
// signal is copied instead, which keeps `annulation()` usable on the moved-from object.
AdmissionInstallation::AdmissionInstallation(AdmissionInstallation&& autre) noexcept
    : m_controle(std::move(autre.m_controle))
    , m_annulation(autre.m_annulation)
{
}

AdmissionInstallation::~AdmissionInstallation() { liberer(); }

// Works once: the pointer is reset at the end, and later calls, including the destructor's, do
// nothing. Without that reset, the destructor could clear the flag of another installation
// admitted after an early release. `m_annulation` is kept, so references to the signal remain
// valid.
void AdmissionInstallation::liberer()
{
    if (!m_controle)
        return;
    m_controle->avec([](ControleInstallation& etat) {
        etat.en_cours = false;
        etat.annulation.reset();
    });
    m_controle.reset();
}

void demander_annulation(Protege<ControleInstallation>& controle)
{
    // Moving out leaves the control without a signal, so a second request finds nothing to fire.
    // The signal is fired outside the lock, and the local pointer keeps it alive even if the
    // admission ends meanwhile.
    auto signal = controle.avec([](ControleInstallation& etat) { return std::move(etat.annulation); });
    if (signal)
        signal->declencher();
}

}
