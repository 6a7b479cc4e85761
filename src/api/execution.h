#pragma once
#include "api/client.h"
#include "api/flux_evenements.h"
#include "commun/erreur.h"
#include "commun/json.h"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

struct Etat;

enum class SuiteFlux { Continuer, Fini };

// Handles one block for the run: moves `dernier_id` when the block has an id, then relays
// its JSON object as "kelo://evenement" ("run_id" added when missing, keys in ascending
// order, "replay.truncated" kept back). Fini after "stream closed" or a terminal event.
SuiteFlux traiter_bloc(std::string_view octets, std::string const& run_id, std::optional<std::uint64_t>& dernier_id);

// GET /v1/runs/{id}: the run's status as the agent gives it, whatever its shape.
ResultatApi<json> lire_tache(ConnexionApi const& connexion, std::string const& run_id);

// Relays the run's events to the page until its end (blocking): resumes a lost stream with
// Last-Event-ID, falls back to polling, and makes up the terminal event when the run cannot
// be followed any more. Never fails; stops early, emitting nothing more, after `arreter_relais`.
void suivre_evenements(ConnexionApi const& connexion, std::string const& run_id);

// Polls the run's status until it ends and emits its terminal event (made up after 6 hours
// or 31 failed reads in a row). Blocking; never fails.
void attendre_fin_tache(ConnexionApi const& connexion, std::string const& run_id);

// Starts `suivre_evenements` as a detached task of its own.
void lancer_relais(ConnexionApi connexion, std::string run_id);

// For the exit: every relay stops at its next step without emitting anything more, and no
// new relay starts. Relays are counted tasks, so the exit handler may then wait for them.
void arreter_relais();

// envoyer_message once the text is checked and the connection chosen: reads the history,
// posts the run, learns a new run's conversation and starts its relay. Answers
// {"runId", "sessionId"}.
Resultat<json> lancer_tache_agent(ConnexionApi const& connexion, std::optional<std::string> const& session_id,
    std::string const& texte);

// Forwards an approval choice ("once", "session", "always", "deny") for the run.
Resultat<json> repondre_accord_par(ConnexionApi const& connexion, std::string const& run_id, std::string const& choix,
    std::optional<std::string> const& request_id);

// Asks the agent to stop the run.
Resultat<json> arreter_tache_par(ConnexionApi const& connexion, std::string const& run_id);

// Command: sends a message as a new run of the conversation (none: a new conversation) and
// starts relaying its events, which may reach the page before this answer.
Resultat<json> envoyer_message(Etat& etat, std::optional<std::string> session_id, std::string texte);

// Command: answers an approval request of a run; null on success.
Resultat<json> repondre_accord(Etat& etat, std::string run_id, std::string choix, std::optional<std::string> request_id);

// Command: asks the agent to stop a run; null on success (the run's end comes as its events).
Resultat<json> arreter_tache(Etat& etat, std::string run_id);

}
