/*
 * Starts runs on the agent and relays their progress to the page as events until a terminal one.
 * Sending a message posts the run, then launches a relay that reads the event stream, reopens it
 * from the last seen identifier after a loss, and falls back to polling the run's status when the
 * stream is unknown or keeps failing. Approvals and stops are separate short requests that do not
 * touch the relay, which learns their effect from the agent. One process-wide signal is shared by
 * the relays: once set, it cuts their transfers and pauses and silences their events.
 */
#include "api/execution.h"
#include "api/messages.h"
#include "commun/incidents.h"
#include "commun/delais.h"
#include "commun/taches.h"
#include "commun/utf8.h"
#include "etat/evenements.h"
#include <algorithm>
#include <array>
#include <chrono>

namespace kelo {

namespace {

constexpr std::string_view nom_evenement = "kelo://evenement";
constexpr std::string_view salutation = "Bonjour. Que puis-je faire pour vous ?";
constexpr std::string_view phrase_suivi_perdu = "Le suivi de la tâche a été perdu (Kelo ne répond plus).";
constexpr std::array<std::string_view, 4> statuts_terminaux = { "completed", "failed", "cancelled", "interrupted" };
constexpr std::array<std::string_view, 4> choix_accord = { "once", "session", "always", "deny" };
// The first 20 lost or failed streams are each followed by a pause and a new try; the 21st
// switches the relay to polling.
constexpr std::uint32_t tentatives_flux_max = 20;
// Thirty failed polls in a row are tolerated; the 31st declares the run lost.
constexpr std::uint32_t echecs_sondage_max = 30;

Signal& signal_arret()
{
    // Never destroyed: relays may still look at it while the process exits.
    static auto* valeur = new Signal;
    return *valeur;
}

bool arret_demande() { return signal_arret().declenche(); }

// The signal is tested here as well as in the loops, so an event already read when the stop
// arrives is not sent to a closing window.
void relayer(json const& evenement)
{
    if (!arret_demande())
        emettre_evenement(nom_evenement, trier_cles(evenement));
}

bool est_terminal(std::string_view genre)
{
    // The prefix test comes first, which makes substr(4) valid for a shorter text. "run.failed"
    // leaves "failed" and matches; "run.started" does not.
    return genre.starts_with("run.")
        && std::ranges::find(statuts_terminaux, genre.substr(4)) != statuts_terminaux.end();
}

// How one stream ended: with the end of the run, cut after a success status, without a success
// status, or with a 404. The first stops the relay, the last goes straight to polling, and the two
// others are retried.
enum class IssueTentative { Fini, Perdu, Echoue, Introuvable };

IssueTentative tenter_flux(ConnexionApi const& connexion, std::string const& run_id, std::optional<std::uint64_t>& dernier_id)
{
    auto requete = requete_api(connexion, "GET", "/v1/runs/" + encoder_segment(run_id) + "/events");
    requete.http.entetes.push_back({ "Accept", "text/event-stream" });
    // Asks the agent to resume after the last event received. On the first try there is no
    // identifier, and the header is left out.
    if (dernier_id)
        requete.http.entetes.push_back({ "Last-Event-ID", std::to_string(*dernier_id) });
    // No overall limit: a run streams as long as it lasts. The silence limit also covers the
    // wait for the answer's headers, counted from the moment the request goes out.
    requete.options.silence = delais().relais_silence;
    requete.options.annulation = &signal_arret();

    // These are filled by the callbacks below during the transfer and read after it. A status
    // still at 0 means that no headers came.
    long statut = 0;
    bool fini = false;
    bool deborde = false;
    DecoupeurFlux decoupeur;
    requete.http.sur_entetes = [&](long recu, std::vector<EnteteHttp> const&) {
        statut = recu;
        return true;
    };
    requete.http.sur_donnees = [&](std::string_view morceau) {
        // The body of an error status is not read, only its status counts: the transfer stops
        // here, so an endless error body holds nothing (its silence limit never runs out).
        if (statut < 200 || statut > 299)
            return false;
        decoupeur.ajouter(morceau);
        // Complete blocks are taken out before the size test, so the limit weighs only the
        // unfinished block and not a large piece holding many small ones. One piece may also carry
        // several events.
        while (auto bloc = decoupeur.suivant())
            if (traiter_bloc(*bloc, run_id, dernier_id) == SuiteFlux::Fini) {
                fini = true;
                return false;
            }
        if (decoupeur.en_attente() > taille_max_bloc_flux) {
            deborde = true;
            return false;
        }
        return true;
    };

    auto reponse = envoyer_api(requete, connexion);
    // The flags are read before `reponse`, since a transfer cut by a callback says nothing about
    // how the run went. The 404 is also tested before the general failure, which would otherwise
    // hide it and cause useless retries.
    if (fini)
        return IssueTentative::Fini;
    if (deborde)
        return IssueTentative::Perdu;
    if (statut == 404)
        return IssueTentative::Introuvable;
    if (!reponse || statut < 200 || statut > 299)
        return IssueTentative::Echoue;
    // The body ended without a terminal event; what is left in the buffer is dropped.
    return IssueTentative::Perdu;
}

json evenement_perdu(std::string const& run_id)
{
    return json { { "error", phrase_suivi_perdu }, { "event", "run.failed" }, { "run_id", run_id } };
}

}

SuiteFlux traiter_bloc(std::string_view octets, std::string const& run_id, std::optional<std::uint64_t>& dernier_id)
{
    BlocFlux bloc = lire_bloc(octets);
    if (bloc.flux_clos)
        return SuiteFlux::Fini;
    // Recorded before the data is looked at, so a block that is empty, unreadable or dropped still
    // moves the resume point and is not asked for again.
    if (bloc.id)
        dernier_id = bloc.id;
    if (bloc.donnees.empty())
        return SuiteFlux::Continuer;
    auto valeur = analyser_json(bloc.donnees);
    if (!valeur)
        return SuiteFlux::Continuer;
    // A null becomes an empty object, so it is relayed with nothing but the run's identifier.
    if (valeur->is_null())
        *valeur = json::object();
    // Numbers, strings, arrays and booleans are not events: dropped like invalid JSON.
    if (!valeur->is_object())
        return SuiteFlux::Continuer;
    // The page needs the identifier to know which run an event belongs to; one supplied by the
    // agent is kept.
    if (!valeur->contains("run_id"))
        (*valeur)["run_id"] = run_id;
    std::string genre;
    if (auto trouve = valeur->find("event"); trouve != valeur->end() && trouve->is_string())
        genre = trouve->get<std::string>();
    if (genre == "replay.truncated")
        return SuiteFlux::Continuer;
    // Relayed before the terminal test, so the page also receives the event that ends the run.
    relayer(*valeur);
    return est_terminal(genre) ? SuiteFlux::Fini : SuiteFlux::Continuer;
}

ResultatApi<json> lire_tache(ConnexionApi const& connexion, std::string const& run_id)
{
    auto requete = requete_api(connexion, "GET", "/v1/runs/" + encoder_segment(run_id));
    requete.options.total = delais().api_lecture_tache;
    // The status carries the run's whole output, which may exceed the default body limit.
    requete.options.taille_max_corps = taille_reponse_liste;
    // A poll in progress at exit ends with the relays instead of holding the process.
    requete.options.annulation = &signal_arret();
    auto reponse = envoyer_api(requete, connexion);
    if (!reponse)
        return std::unexpected(std::move(reponse).error());
    return corps_json(*reponse);
}

// Returns when the run has ended, when polling has finished its work or when the stop is
// signalled. `dernier_id` lives here so that it survives from one stream to the next. `tentatives`
// is never reset, even after a stream that delivered events.
void suivre_evenements(ConnexionApi const& connexion, std::string const& run_id)
{
    std::optional<std::uint64_t> dernier_id;
    std::uint32_t tentatives = 0;
    while (!arret_demande()) {
        IssueTentative issue = tenter_flux(connexion, run_id, dernier_id);
        // A transfer cut by the signal looks like a failure, so the stop is tested before the
        // outcome is counted.
        if (arret_demande())
            return;
        switch (issue) {
        case IssueTentative::Fini:
            return;
        case IssueTentative::Introuvable:
            attendre_fin_tache(connexion, run_id);
            return;
        case IssueTentative::Perdu:
        case IssueTentative::Echoue:
            ++tentatives;
            if (tentatives > tentatives_flux_max) {
                attendre_fin_tache(connexion, run_id);
                return;
            }
            // The pause grows by one step per failure and is capped at six: one step after the
            // first, six from the sixth on. It ends early on the stop signal, and the relay then
            // leaves.
            if (!dormir_sauf_annulation(std::min<std::uint32_t>(tentatives, 6) * delais().relais_pas_reprise,
                    &signal_arret()))
                return;
            break;
        }
    }
}

// Polls the run and builds the final event the stream did not deliver. Outside a stop, it ends by
// relaying exactly one event: the run's real outcome, or a failure when the time or the failures
// run out.
void attendre_fin_tache(ConnexionApi const& connexion, std::string const& run_id)
{
    auto const debut = std::chrono::steady_clock::now();
    std::uint32_t echecs = 0;
    while (!arret_demande()) {
        // Measured on the steady clock, so changing the system's time neither shortens nor extends
        // the polling.
        if (std::chrono::steady_clock::now() - debut >= delais().relais_duree_sondage) {
            relayer(evenement_perdu(run_id));
            return;
        }
        auto tache = lire_tache(connexion, run_id);
        if (!tache) {
            if (++echecs > echecs_sondage_max) {
                relayer(evenement_perdu(run_id));
                return;
            }
        } else {
            // Any readable JSON clears the count, even without a known status; the loop then
            // simply waits and asks again.
            echecs = 0;
            auto statut = tache->is_object() ? tache->find("status") : tache->end();
            if (statut != tache->end() && statut->is_string()
                && std::ranges::find(statuts_terminaux, statut->get_ref<std::string const&>()) != statuts_terminaux.end()) {
                // Gives the status the shape of a stream event: "completed" becomes
                // "run.completed", with the result fields copied only if present, so the page
                // handles both paths alike.
                json evenement = json::object();
                evenement["event"] = "run." + statut->get<std::string>();
                evenement["run_id"] = run_id;
                for (char const* cle : { "output", "error", "usage" })
                    if (auto trouve = tache->find(cle); trouve != tache->end())
                        evenement[cle] = *trouve;
                relayer(evenement);
                return;
            }
        }
        if (!dormir_sauf_annulation(delais().relais_pas_sondage, &signal_arret()))
            return;
    }
}

void lancer_relais(ConnexionApi connexion, std::string run_id)
{
    if (arret_demande())
        return;
    // The task owns its connection and identifier, because it may outlive the caller's variables.
    lancer_tache([connexion = std::move(connexion), run_id = std::move(run_id)] {
        // A relay that throws is reported and still ends its run on the page, which would
        // otherwise wait for events that never come.
        if (!executer_protege("relais", [&] { suivre_evenements(connexion, run_id); }))
            executer_protege("relais", [&] {
                relayer(json { { "error", phrase_erreur_interne }, { "event", "run.failed" }, { "run_id", run_id } });
            });
    });
}

// Nothing here resets the signal: after this call running relays leave, `lancer_relais` starts no
// more, and `lire_tache` is given an already triggered cancellation.
void arreter_relais() { signal_arret().declencher(); }

// Posts the run with the conversation's earlier messages, starts its relay and returns the
// identifiers. An error means no relay was started.
Resultat<json> lancer_tache_agent(ConnexionApi const& connexion, std::optional<std::string> const& session_id,
    std::string const& texte)
{
    json historique = json::array();
    if (session_id) {
        // An unreadable history is not a reason to refuse the message: it then goes
        // with the greeting, as for a new conversation.
        if (auto messages = lire_messages(connexion, *session_id))
            for (auto const& message : *messages)
                if ((message.role == "user" || message.role == "assistant") && !rogner(message.contenu).empty())
                    historique.push_back(json { { "content", message.contenu }, { "role", message.role } });
    }

    json corps = json::object();
    if (!historique.empty())
        corps["conversation_history"] = std::move(historique);
    // Tests the body rather than `historique`, which has been moved from. With a history, the
    // input is the plain text; without one, it is a two-message list opening with the greeting.
    if (corps.contains("conversation_history"))
        corps["input"] = texte;
    else
        corps["input"] = json::array({ json { { "content", salutation }, { "role", "assistant" } },
            json { { "content", texte }, { "role", "user" } } });
    if (session_id)
        corps["session_id"] = *session_id;

    auto requete = requete_api(connexion, "POST", "/v1/runs");
    requete.options.total = delais().api_envoi_tache;
    avec_corps_json(requete, corps);
    auto reponse = envoyer_api(requete, connexion);
    if (!reponse)
        return std::unexpected(std::move(reponse).error().erreur);
    auto valeur = corps_json(*reponse);
    if (!valeur)
        return std::unexpected(std::move(valeur).error().erreur);
    std::optional<std::string> run_id;
    if (valeur->is_object())
        if (auto trouve = valeur->find("run_id"); trouve != valeur->end())
            run_id = texte_json(*trouve);
    // Without an identifier the run can be neither followed nor stopped, so this is an error
    // despite the success status.
    if (!run_id)
        return echec("Réponse inattendue de Kelo (run_id absent).");

    json session = nullptr;
    if (session_id) {
        session = *session_id;
    } else if (auto tache = lire_tache(connexion, *run_id); tache && tache->is_object()) {
        // A failed read only leaves the new conversation unnamed for now.
        if (auto trouve = tache->find("session_id"); trouve != tache->end() && trouve->is_string())
            session = *trouve;
    }

    lancer_relais(connexion, *run_id);
    return json { { "runId", *run_id }, { "sessionId", std::move(session) } };
}

Resultat<json> repondre_accord_par(ConnexionApi const& connexion, std::string const& run_id, std::string const& choix,
    std::optional<std::string> const& request_id)
{
    // Checked before the request, so an unknown choice never reaches the agent. On success the
    // JSON null only means that the answer was accepted.
    if (std::ranges::find(choix_accord, choix) == choix_accord.end())
        return echec("Choix d’accord inconnu : " + choix);
    json corps = json { { "choice", choix } };
    if (request_id)
        corps["request_id"] = *request_id;
    auto requete = requete_api(connexion, "POST", "/v1/runs/" + encoder_segment(run_id) + "/approval");
    requete.options.total = delais().api_accord;
    avec_corps_json(requete, corps);
    auto reponse = envoyer_api(requete, connexion);
    if (!reponse)
        return std::unexpected(std::move(reponse).error().erreur);
    return nullptr;
}

// Only asks the agent to stop. The relay keeps running until the agent reports the end, so the
// page learns of it through the usual terminal event.
Resultat<json> arreter_tache_par(ConnexionApi const& connexion, std::string const& run_id)
{
    auto requete = requete_api(connexion, "POST", "/v1/runs/" + encoder_segment(run_id) + "/stop");
    requete.options.total = delais().api_arret;
    avec_corps_json(requete, json::object());
    auto reponse = envoyer_api(requete, connexion);
    if (!reponse)
        return std::unexpected(std::move(reponse).error().erreur);
    return nullptr;
}

Resultat<json> envoyer_message(Etat& etat, std::optional<std::string> session_id, std::string texte)
{
    // Trimming serves this test only: the text is sent as typed, with its outer spaces.
    if (rogner(texte).empty())
        return echec("Votre message est vide.");
    auto connexion = connexion_api(etat);
    if (!connexion)
        return std::unexpected(std::move(connexion).error());
    return lancer_tache_agent(*connexion, session_id, texte);
}

Resultat<json> repondre_accord(Etat& etat, std::string run_id, std::string choix, std::optional<std::string> request_id)
{
    // Chosen again for each command, so an approval follows the current mode and not the
    // connection the run was started on.
    auto connexion = connexion_api(etat);
    if (!connexion)
        return std::unexpected(std::move(connexion).error());
    return repondre_accord_par(*connexion, run_id, choix, request_id);
}

Resultat<json> arreter_tache(Etat& etat, std::string run_id)
{
    auto connexion = connexion_api(etat);
    if (!connexion)
        return std::unexpected(std::move(connexion).error());
    return arreter_tache_par(*connexion, run_id);
}

}
