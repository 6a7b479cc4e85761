#pragma once
#include "agent/config.h"
#include "commun/erreur.h"
#include "commun/json.h"
#include "commun/protege.h"
#include "etat/suivi_passerelle.h"
#include "plateforme/processus.h"
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

struct Chemins;
struct Etat;

// The snapshot's word for a status.
std::string_view texte_statut(StatutPasserelle statut);

// If the held child has ended, drops it and sets "erreur" with an explanation drawn from the
// end of `passerelle.log` in `donnees_app`. The caller holds the record's lock. Never fails,
// never waits: one non-blocking question to the system, the log read only after an exit.
void actualiser_passerelle(SuiviPasserelle& suivi, std::filesystem::path const& donnees_app);

// The explanation of a gateway exit from the log's text and the exit code. Pure.
std::string expliquer_arret(std::string_view journal, int code);

// The line trimmed and cut to its first 240 characters; none for none.
std::optional<std::string> extrait_ligne(std::optional<std::string_view> ligne);

// True when the gateway at the settings' address answers GET /health with {"status":"ok"}.
// Blocks up to the probe's limits.
bool sonder_sante(ApiLocale const& api);

// True when GET /v1/capabilities with the settings' key answers 2xx; false at once without a key.
bool sonder_capacites(ApiLocale const& api);

// What a supervised wait checks between probes: the child just launched is still there.
struct Supervision {
    Protege<SuiviPasserelle>& suivi;
    Chemins const& chemins;
};

// Probes until the gateway answers health and key (true), `limite` passes or, when supervised,
// the child ended (false). Blocks the calling task; the lock is taken only between probes.
bool attendre_passerelle(std::chrono::milliseconds limite, ApiLocale const& api, std::optional<Supervision> supervision);

// True when the settings can be used as they stand: enabled, a key, a loopback host.
bool api_locale_utilisable(ApiLocale const& api);

// The `.env` text after enabling the local API: the first line of each API_SERVER_* key is
// rewritten in place, later lines setting one of them are dropped (they would win on reading),
// missing keys are appended, every line ends with a line feed. Pure.
std::string reecrire_env(std::string_view ancien, ApiLocale const& api);

// Rewrites `.env` in the agent home so the local API is on, on 127.0.0.1, with a key of its own
// (kept when it has one, else 32 random bytes in hexadecimal), through a temporary file with
// owner-only permissions and a rename. Answers the settings read back.
Resultat<ApiLocale> activer_api_locale(std::filesystem::path const& kelo_home);

// True when the agent home's "gateway-service" folder holds a ".vbs" entry: the agent runs its
// gateway as a scheduled task. Never fails.
bool service_passerelle_installe(std::filesystem::path const& kelo_home);

// "Impossible de lancer la passerelle : {system text}".
Erreur erreur_lancement_passerelle(Erreur systeme);

// Starts, restarts as the scheduled task, or adopts the gateway on this computer; on success
// the status is "prete" or "externe". The error's outermost message is the page's sentence.
// Starts and stops are serialised with each other. Blocks the calling task (up to minutes).
Resultat<void> demarrer_passerelle_locale(Protege<SuiviPasserelle>& suivi, Chemins const& chemins);

// Stops what the application is responsible for (its child politely, then by force; the
// scheduled task through the command line; an adopted gateway is left running) and leaves
// the record "arretee". Never fails. Blocks the calling task (up to about a minute).
void arreter_passerelle_locale(Protege<SuiviPasserelle>& suivi, Chemins const& chemins);

// The page's commands. Each runs as a task, sends the fresh snapshot when it changed
// something, and answers the snapshot (null for ecrire_mode_accords) or a French sentence.
Resultat<json> demarrer_passerelle(Etat& etat);
Resultat<json> redemarrer_passerelle(Etat& etat);
Resultat<json> arreter_passerelle(Etat& etat);
Resultat<json> ecrire_mode_accords(Etat& etat, std::string const& mode);

}
