#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include "commun/protege.h"
#include "commun/taches.h"
#include "etat/etat.h"
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

inline constexpr std::string_view evenement_installation = "kelo://installation";

// The steps of an installation as the page shows them, in the order they run.
enum class EtapeInstallation { Preparation, Telechargement, Outils, Dependances, Commande };
// A step begins, is done, or only carries a line.
enum class StatutEtape { EnCours, Faite, Info };

std::string_view nom_etape(EtapeInstallation etape);
std::string_view nom_statut(StatutEtape statut);

// The payload of "kelo://installation"; `en_json` writes it with its keys in this order.
struct ProgressionInstallation {
    std::string etape;
    std::string statut;
    std::optional<std::string> ligne;
    bool fini = false;
    bool reussi = false;
    std::optional<std::string> message;
    bool espace_insuffisant = false;
    std::optional<std::string> rapport_installeur;
};

json en_json(ProgressionInstallation const& progression);

// Sends one "kelo://installation" event; a failure to deliver is dropped. Any thread.
void emettre_installation(ProgressionInstallation const& progression);

// Writes the line (when there is one) into installation.log, then sends the progress event.
// Every progress line of an installation goes through here, so the log and the page agree.
void signaler_etape(EtapeInstallation etape, StatutEtape statut, std::optional<std::string> ligne = std::nullopt);

// How an installation ended, for its final event.
struct IssueInstallation {
    bool reussi = false;
    std::optional<std::string> message; // the error text of a failure
    bool espace_insuffisant = false;
    std::optional<std::string> rapport_installeur; // never set on this platform
};

// Writes the end line into installation.log, then sends the final event ("fin").
void terminer_installation(IssueInstallation const& issue);

// The log of the installations: installation.log in the data folder.
std::filesystem::path chemin_journal_installation(std::filesystem::path const& donnees_app);

// Creates or empties installation.log and makes it the log of the installation just admitted,
// closing the previous one. When it cannot be opened the installation goes on without a log.
void ouvrir_journal_installation(std::filesystem::path const& donnees_app);

// Appends one line and a line feed to the open log; without a log, or on a write error,
// writes nothing and says nothing.
void journaliser_ligne(std::string_view ligne);

// The fixed sentence of a cancelled installation.
inline constexpr std::string_view texte_annulation = "Installation annulée.";

// The error of a cancellation, and its recognition by its kind under any wrapping sentence.
Erreur erreur_annulation();
bool est_annulation(Erreur const& erreur);

// The error of an installation refused for lack of space, holding the shortfall sentence,
// and its recognition by its kind under any wrapping sentence.
Erreur erreur_place_insuffisante(std::uint64_t manque);
bool est_place_insuffisante(Erreur const& erreur);

// What a failed installation shows and logs: the whole chain, outermost first, joined by ": ".
std::string texte_erreur_installation(Erreur const& erreur);

// One admitted installation. While it exists the control says `en_cours`; when it goes, by any
// road (success, failure, an exception), `en_cours` turns false and its signal is dropped, so
// no ended task can leave the control busy.
class AdmissionInstallation {
public:
    // Admits an installation when none runs; "Une installation est déjà en cours." otherwise,
    // leaving the running one's signal untouched.
    static Resultat<AdmissionInstallation> admettre(std::shared_ptr<Protege<ControleInstallation>> controle);

    ~AdmissionInstallation();
    AdmissionInstallation(AdmissionInstallation&& autre) noexcept;
    AdmissionInstallation& operator=(AdmissionInstallation&&) = delete;
    AdmissionInstallation(AdmissionInstallation const&) = delete;
    AdmissionInstallation& operator=(AdmissionInstallation const&) = delete;

    // The receiving end of the cancel signal, for the downloads and the child runs.
    Signal const& annulation() const { return *m_annulation; }
    // Ends the admission now (the task's step that releases the control before its final event).
    void liberer();

private:
    AdmissionInstallation(std::shared_ptr<Protege<ControleInstallation>> controle, std::shared_ptr<Signal> annulation);

    std::shared_ptr<Protege<ControleInstallation>> m_controle;
    std::shared_ptr<Signal> m_annulation;
};

// Takes the running installation's signal out and fires it; nothing when none runs or it was
// already taken. Never touches `en_cours`.
void demander_annulation(Protege<ControleInstallation>& controle);

}
