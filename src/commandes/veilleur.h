#pragma once
#include "agent/passerelle.h"
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

struct Chemins;
struct Etat;

// Files an automatic report: the paths, the step, the gateway's state label and the message.
// Answers whether a report was queued.
using RapporteurErreur = std::function<bool(Chemins const& chemins, std::string_view etape,
    std::string_view libelle_passerelle, std::string_view message)>;

// The watcher's memory between wakes: it follows the local gateway and, every third wake in a
// server mode, checks that the server still answers through the live link. It sends the
// snapshot when what it sees changed, and files a report when the gateway enters "erreur".
// Used from one task only.
class Veilleur {
public:
    Veilleur(Etat& etat, RapporteurErreur rapporter);

    // One wake's work: reads serveur.json and runs the local or the server pass. Never fails;
    // blocks up to the check's limit. Holds at most one lock of Etat at a time.
    void passe();

private:
    void passe_locale();
    void passe_serveur();

    Etat& m_etat;
    RapporteurErreur m_rapporter;
    std::optional<StatutPasserelle> m_dernier_statut;
    std::uint32_t m_reveils_serveur = 0;
};

// Waits for one period; false ends the watcher. The program's clock sleeps and always goes on.
using AttenteVeilleur = std::function<bool(std::chrono::milliseconds periode)>;

// Forever: waits `delais().periode_veilleur` (read at each wake) after the previous pass has
// finished, then runs a pass. Returns only when `attendre` answers false.
void veiller_passerelle(Etat& etat, RapporteurErreur rapporter, AttenteVeilleur attendre);

// Starts the watcher as a task of its own, filing reports through the report pipeline.
// It runs until the process ends; nothing stops it.
void demarrer_veilleur(Etat& etat);

}
