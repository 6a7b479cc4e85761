#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include "rapports/rapport.h"
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace kelo {

class Reveil;
class Signal;
struct Chemins;
struct Etat;

// The user's choice on automatic reports, stored in `rapports.json` of the agent home.
struct Decision {
    bool automatique = false;
    std::string decide_le; // ISO 8601 UTC
    std::string source;
};

json decision_en_json(Decision const& decision);

// The decision in `dossier`/rapports.json; none when missing, unreadable or incomplete. Never fails.
std::optional<Decision> lire_decision(std::filesystem::path const& dossier);

// True only when a decision exists and allows automatic reports.
bool rapports_automatiques_permis(std::filesystem::path const& kelo_home);

namespace rapport_auto {

// What the store remembers of one error signature.
struct Trace {
    std::uint64_t dernier = 0;       // Unix seconds of the last filed report; 0 for never
    std::uint32_t repetitions = 0;   // occurrences seen since then and not reported
};

// The de-duplication store, `rapports-automatiques.json` in the data folder.
struct Etat {
    std::map<std::string, Trace> signatures;
    std::vector<std::uint64_t> envois; // deliveries of the last hour, oldest first
};

// Writes `contenu` to `chemin` through a file beside it whose extension is replaced by "tmp"
// (rapports.json → rapports.tmp), creating the missing folders first; a failed rename leaves
// the temporary file. Answers the first file-system error.
Resultat<void> remplacer_fichier(std::filesystem::path const& chemin, std::string_view contenu);

}

// The three rules that normalise a message before it is signed; built once, shared.
std::vector<RegleNettoyage> const& regles_signature();

// 16 lower-case hexadecimal digits naming a kind of error: the same for messages that differ
// only in numbers, letter case, blanks, hexadecimal runs or random file-name suffixes.
std::string signature_erreur(std::string_view etape, std::string_view message);

// The store of the data folder; empty on any fault. Never fails.
rapport_auto::Etat lire_registre_rapports(std::filesystem::path const& donnees_app);

// Drops sends older than an hour and signatures older than seven days, then writes the store.
// A failure to write is ignored.
void ecrire_registre_rapports(std::filesystem::path const& donnees_app, rapport_auto::Etat& registre, std::uint64_t t);

// "Rapport automatique : {message}" with the occurrence count when above 1.
std::string texte_rapport_automatique(std::string_view message, std::uint32_t n);

// The process-wide lock of the report pipeline. It knows its owner so that the crash hook,
// which may run on a thread that failed inside the pipeline, never waits on or re-takes it.
class VerrouRapports {
public:
    void lock();
    void unlock();
    // False when another thread or the calling one holds it.
    bool try_lock();
    bool tenu_par_ce_fil() const;

private:
    std::mutex m_mutex;
    std::atomic<std::thread::id> m_proprietaire {};
};

// `VERROU_RAPPORTS`: lives for the whole process, never destroyed.
VerrouRapports& verrou_rapports();

// `REVEIL_RAPPORTS`: wakes the pending sender; a ring while it is not waiting is kept for its next wait.
Reveil& reveil_rapports();

// The pipeline: files a redacted, de-duplicated automatic report in the pending folder when the
// user allows it. True exactly when a pending file was written. The caller holds verrou_rapports().
bool traiter_erreur_automatique(Chemins const& chemins, std::string_view etape, std::string_view libelle_passerelle,
    std::string_view message, std::uint64_t t);

// The entry of the page, the watcher and the installation: waits for the lock, runs the
// pipeline and rings the sender when a report was queued. Blocks the calling thread.
bool rapporter_erreur(Chemins const& chemins, std::string_view etape, std::string_view libelle_passerelle,
    std::string_view message);

// The crash hook's entry: step "plantage", label "inconnu", only when the lock is free at once
// (never when the calling thread holds it); rings the sender when a report was written.
bool rapporter_plantage(Chemins const& chemins, std::string_view texte);

// Command: a failure of the page; true when an automatic report was queued.
Resultat<json> signaler_erreur_interface(Etat& etat, std::string const& message, std::optional<std::string> const& pile);

// Command: records the user's decision, empties the pending folder on a refusal, wakes the
// sender on a consent, sends the status snapshot, and answers the decision.
Resultat<json> decider_rapports_automatiques(Etat& etat, bool automatique);

// The outcome of one delivery attempt.
struct Reessayer {
    std::string texte;
};
struct Rejete {
    std::string texte;
};
struct Envoye {
    std::string reference;
};
using ResultatEnvoi = std::variant<Reessayer, Rejete, Envoye>;

// The publisher's report service; a local "http" address in KELO_DESKTOP_RAPPORTS_URL replaces it.
inline constexpr std::string_view url_service_rapports = "https://kelo.fr/api/rapports";

// The endpoint in use for this attempt (the environment is read each time).
std::string point_envoi_rapports();

// Posts one report and sorts the outcome. Blocks up to the report limits; keeps no state.
ResultatEnvoi poster_rapport(Rapport const& rapport);

// Command: sends a report by hand (texts redacted again, consent set); answers {"id": …}.
Resultat<json> envoyer_rapport(Etat& etat, Rapport const& rapport);

// The entries of a folder whose extension is exactly ".json"; unreadable entries skipped.
std::vector<std::filesystem::path> filtrer_fichiers_json(std::filesystem::path const& dossier);

// What one pass of the sender did, for the curious (tests).
struct BilanPasse {
    std::size_t envoyes = 0;
    std::size_t supprimes = 0;
    bool dossier_supprime = false;
    bool limite_atteinte = false;
    bool reessai = false;
};

// One pass over the pending folder at time `t`, within the hourly limit of 10.
BilanPasse passe_envoi(Chemins const& chemins, std::uint64_t t);

// The background sender: waits, runs a pass, waits for the period or a ring, forever.
// `arret` exists for tests only; the program never stops it.
void envoyer_rapports_en_attente(Chemins chemins, Signal const* arret = nullptr);

// Starts the sender as a detached task; called once at set-up.
void demarrer_expediteur(Chemins chemins);

}
