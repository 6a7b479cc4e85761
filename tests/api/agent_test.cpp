#include "agent_factice/passerelle_factice.h"
#include "api/execution.h"
#include "commun/delais.h"
#include "commun/taches.h"
#include "etat/etat.h"
#include "etat/evenements.h"
#include <gtest/gtest.h>
#include <mutex>

using namespace kelo;
using kelo::tests::AgentFactice;
using kelo::tests::PasserelleFactice;

namespace {

// Expected as the assistant's first message when the conversation has no history to send.
std::string const salutation = "Bonjour. Que puis-je faire pour vous ?";

// A run against the stand-in agent, sent through the command bodies with an Etat whose
// paths are the stand-in's, so the connection comes from its .env as in the program.
class AgentApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        // delais() is shared by the whole program, so the values are kept here and put back in
        // TearDown.
        m_sauvegarde = delais();
        delais().relais_pas_reprise = std::chrono::milliseconds(1);
        delais().relais_pas_sondage = std::chrono::milliseconds(5);
        // Must stay well under the 1.5 s stall played in ToutArriveDansLOrdreMalgreLesCoupures, or
        // the relay would wait the stall out and never reconnect.
        delais().relais_silence = std::chrono::milliseconds(600);
        definir_recepteur_evenements([this](std::string const& nom, std::string const& charge) {
            if (nom != "kelo://evenement")
                return;
            // Relays call this from their own threads while the test thread reads the list.
            std::lock_guard verrou(m_mutex);
            m_evenements.push_back(json::parse(charge));
        });
    }

    void TearDown() override
    {
        // Every relay ends before the next test changes the limits or the receiver.
        EXPECT_TRUE(attendre_fin_taches(std::chrono::seconds(20)));
        // The receiver captures this fixture, so it must be gone before the fixture is destroyed.
        definir_recepteur_evenements({});
        delais() = m_sauvegarde;
    }

    std::vector<json> evenements()
    {
        // The list is copied under the lock, so callers can walk it while more events arrive.
        std::lock_guard verrou(m_mutex);
        return m_evenements;
    }

    // Waits for the run's terminal event; the run's events, in the order relayed.
    std::vector<json> jusqu_au_terminal(std::string const& run_id)
    {
        // A run's end is recognised by the "run." prefix, which covers run.completed, run.failed
        // and run.cancelled alike.
        auto terminal = [&] {
            for (auto const& e : evenements())
                if (e.value("run_id", "") == run_id && e.value("event", "").starts_with("run."))
                    return true;
            return false;
        };
        // ASSERT cannot be used in a function that returns a value. After a timeout the test is
        // marked failed and goes on with the events received so far.
        EXPECT_TRUE(tests::attendre_que(terminal, std::chrono::seconds(20)));
        std::vector<json> du_run;
        for (auto const& e : evenements())
            if (e.value("run_id", "") == run_id)
                du_run.push_back(e);
        return du_run;
    }

    // Shortens events for comparison: a delta "Bon" becomes "message.delta:Bon", and an event
    // without a delta gives its bare name.
    static std::vector<std::string> genres(std::vector<json> const& liste)
    {
        std::vector<std::string> resultat;
        for (auto const& e : liste)
            resultat.push_back(e.value("event", "") + (e.contains("delta") ? ":" + e["delta"].get<std::string>() : ""));
        return resultat;
    }

    // The order of these three matters: the gateway needs the agent's home and writes the .env
    // there. Destruction goes the other way, so the gateway goes before the folder it runs in.
    AgentFactice m_agent;
    PasserelleFactice m_passerelle { m_agent };
    Etat m_etat { m_agent.chemins() };

private:
    Delais m_sauvegarde;
    std::mutex m_mutex;
    std::vector<json> m_evenements;
};

json delta(char const* texte) { return json { { "event", "message.delta" }, { "delta", texte } }; }

}

TEST_F(AgentApi, DuMessageAuTerminal)
{
    // No conversation is given below, so the session "s-neuve" of the reply can only come from the
    // agent.
    m_agent.scenario({ { "executions",
        { { "session_id", "s-neuve" },
            { "evenements", { delta("Bon"), delta("jour"), { { "event", "tool.started" }, { "tool", "terminal" } } } },
            { "terminal", { { "event", "run.completed" }, { "output", "Bonjour" } } } } } });
    auto reponse = envoyer_message(m_etat, std::nullopt, "  Salut  ");
    ASSERT_TRUE(reponse) << reponse.error().message();
    EXPECT_EQ(json_compact(*reponse), R"({"runId":"run-1","sessionId":"s-neuve"})");

    auto du_run = jusqu_au_terminal("run-1");
    EXPECT_EQ(genres(du_run),
        (std::vector<std::string> { "message.delta:Bon", "message.delta:jour", "tool.started", "run.completed" }));
    EXPECT_EQ(du_run.back()["output"], "Bonjour");

    auto envoi = m_passerelle.requetes("/v1/runs");
    // Three requests are expected in this order: the POST that creates the run, a status request
    // that gives the session, then the event stream. More may follow, hence the lower bound.
    ASSERT_GE(envoi.size(), 3u);
    EXPECT_EQ(envoi[0]["execution"], "POST");
    // The spaces around "Salut" must reach the agent untouched, after the greeting.
    json const corps_attendu = { { "input",
        { { { "content", salutation }, { "role", "assistant" } }, { { "content", "  Salut  " }, { "role", "user" } } } } };
    EXPECT_EQ(envoi[0]["corps"], json_compact(corps_attendu));
    EXPECT_EQ(envoi[0]["entetes"]["Content-Type"], "application/json");
    EXPECT_EQ(envoi[0]["entetes"]["Authorization"], std::string("Bearer ") + AgentFactice::cle);
    EXPECT_FALSE(envoi[0]["entetes"].contains("User-Agent"));
    EXPECT_EQ(envoi[1]["chemin"], "/v1/runs/run-1");
    EXPECT_EQ(envoi[2]["chemin"], "/v1/runs/run-1/events");
    EXPECT_EQ(envoi[2]["entetes"]["Accept"], "text/event-stream");
}

TEST_F(AgentApi, ToutArriveDansLOrdreMalgreLesCoupures)
{
    json liste = json::array();
    for (int i = 1; i <= 8; ++i)
        liste.push_back(delta(std::to_string(i).c_str()));
    // The stream is cut after events 2 and 5, then stalls for 1.5 s after event 7. The stall
    // outlasts the 600 ms silence limit, so the relay has to reconnect three times and still
    // deliver 1 to 8 once and in order.
    m_agent.scenario({ { "executions",
        { { "evenements", liste }, { "coupures", { 2, 5 } }, { "commentaires", true },
            { "silence", { { "apres", 7 }, { "secondes", 1.5 } } },
            { "terminal", { { "event", "run.completed" } } } } } });
    auto reponse = envoyer_message(m_etat, "s-1", "Suite");
    ASSERT_TRUE(reponse) << reponse.error().message();
    auto du_run = jusqu_au_terminal("run-1");
    std::vector<std::string> attendu;
    for (int i = 1; i <= 8; ++i)
        attendu.push_back("message.delta:" + std::to_string(i));
    attendu.push_back("run.completed");
    EXPECT_EQ(genres(du_run), attendu);

    auto flux = m_passerelle.requetes("/v1/runs/run-1/events");
    // One first connection and three resumptions make four. The first has no event to resume from,
    // so it sends no Last-Event-ID.
    ASSERT_EQ(flux.size(), 4u);
    EXPECT_FALSE(flux[0]["entetes"].contains("Last-Event-ID"));
    EXPECT_EQ(flux[1]["entetes"]["Last-Event-ID"], "2");
    EXPECT_EQ(flux[2]["entetes"]["Last-Event-ID"], "5");
    EXPECT_EQ(flux[3]["entetes"]["Last-Event-ID"], "7"); // after the stall
}

TEST_F(AgentApi, RejeuTronqueNonRelaye)
{
    // After the cut at event 1, three deltas and the terminal event remain, but the replay holds
    // two: "d" and run.completed. "b" and "c" are lost, and the notice about it must not reach the
    // receiver.
    m_agent.scenario({ { "executions",
        { { "evenements", { delta("a"), delta("b"), delta("c"), delta("d") } }, { "coupures", { 1 } }, { "rejeu_max", 2 },
            { "terminal", { { "event", "run.completed" } } } } } });
    ASSERT_TRUE(envoyer_message(m_etat, std::nullopt, "x"));
    auto du_run = jusqu_au_terminal("run-1");
    EXPECT_EQ(genres(du_run), (std::vector<std::string> { "message.delta:a", "message.delta:d", "run.completed" }));
    for (auto const& e : evenements())
        EXPECT_NE(e.value("event", ""), "replay.truncated");
}

TEST_F(AgentApi, SansFluxLeStatutDonneLaFin)
{
    // With no event stream, the relay has to build the terminal event from the run's status:
    // "completed" becomes run.completed, and the output "fin" is carried over. The null session
    // must come back as null, not as an error.
    m_agent.scenario({ { "executions",
        { { "flux_absent", true }, { "session_id", nullptr },
            { "terminal", { { "event", "run.completed" } } },
            { "statut_final", { { "status", "completed" }, { "output", "fin" } } } } } });
    auto reponse = envoyer_message(m_etat, std::nullopt, "x");
    ASSERT_TRUE(reponse);
    EXPECT_EQ(json_compact(*reponse), R"({"runId":"run-1","sessionId":null})");
    auto du_run = jusqu_au_terminal("run-1");
    ASSERT_EQ(du_run.size(), 1u);
    EXPECT_EQ(json_compact(du_run[0]), R"({"event":"run.completed","output":"fin","run_id":"run-1"})");
    // A missing stream is asked for once and not retried.
    EXPECT_EQ(m_passerelle.requetes("/v1/runs/run-1/events").size(), 1u);
}

TEST_F(AgentApi, AgentDisparuEnCoursDeTache)
{
    // attendre_arret keeps the run open after its delta, so the gateway dies in the middle of it.
    m_agent.scenario({ { "executions", { { "evenements", { delta("a") } }, { "attendre_arret", true } } } });
    ASSERT_TRUE(envoyer_message(m_etat, std::nullopt, "x"));
    // Waiting for the delta proves that the relay is following the stream before the gateway is
    // killed; the count of two below depends on it.
    ASSERT_TRUE(tests::attendre_que([&] { return !evenements().empty(); }));
    m_passerelle.arreter();
    auto du_run = jusqu_au_terminal("run-1");
    ASSERT_EQ(du_run.size(), 2u);
    // No agent is left to send this event: the relay makes it up so that the run still gets an
    // end.
    EXPECT_EQ(json_compact(du_run[1]),
        R"({"error":"Le suivi de la tâche a été perdu (Kelo ne répond plus).","event":"run.failed","run_id":"run-1"})");
}

TEST_F(AgentApi, ReponseSansRunId)
{
    struct Cas {
        char const* nom;
        json reponse;
    };
    // A run_id counts only as a string inside an object, so a missing one, the number 42 and a
    // bare array all end in the same error.
    Cas const table[] = {
        { "absent", { { "status", "running" } } },
        { "nombre", { { "run_id", 42 } } },
        { "tableau", json::array({ "run-1" }) },
    };
    for (auto const& [nom, reponse_runs] : table) {
        SCOPED_TRACE(nom);
        m_agent.scenario({ { "executions", { { "reponse_runs", reponse_runs } } } });
        auto reponse = envoyer_message(m_etat, std::nullopt, "x");
        ASSERT_FALSE(reponse);
        EXPECT_EQ(reponse.error().message(), "Réponse inattendue de Kelo (run_id absent).");
        EXPECT_EQ(taches_en_cours(), 0u);
    }
    // The slash at the end leaves out the POSTs to /v1/runs themselves: nothing may be asked about
    // a run whose id is unknown.
    EXPECT_TRUE(m_passerelle.requetes("/v1/runs/").empty());
}

TEST_F(AgentApi, ErreursDeLAgent)
{
    // The code session_active_turn gets a sentence of its own, in place of the general "Kelo a
    // répondu 409" wording.
    m_agent.scenario({ { "executions",
        { { "erreurs", { { "POST /v1/runs", { { "statut", 409 }, { "code", "session_active_turn" }, { "message", "busy" } } } } } } } });
    auto occupe = envoyer_message(m_etat, "s-1", "x");
    ASSERT_FALSE(occupe);
    EXPECT_EQ(occupe.error().message(), "Kelo travaille encore dans cette conversation : réessayez quand sa tâche est finie.");

    ConnexionApi mauvaise_cle = m_passerelle.connexion();
    mauvaise_cle.cle = "une-autre-cle-0123456789";
    // Called directly with a connection, since envoyer_message would take the right key from the
    // .env. The scenario still answers 409 to this POST, yet the refused key is what gets
    // reported.
    auto refusee = lancer_tache_agent(mauvaise_cle, std::nullopt, "x");
    ASSERT_FALSE(refusee);
    EXPECT_EQ(refusee.error().message(), "Kelo a refusé la clé de l’API locale. Redémarrez Kelo depuis les réglages.");
    EXPECT_EQ(taches_en_cours(), 0u);
}

TEST_F(AgentApi, HistoriqueDeLaConversation)
{
    // From s-1, only "Q1" and the assistant's reply should be kept: system, tool and blank
    // messages are dropped, and the parts "R" and "1" are joined by a space into "R 1". s-outils
    // has nothing left after this filter.
    json messages = { { "s-1",
                          { { { "role", "user" }, { "content", "Q1" } }, { { "role", "system" }, { "content", "règles" } },
                              { { "role", "tool" }, { "tool_name", "terminal" }, { "content", "ls" } },
                              { { "role", "assistant" }, { "content", { { { "text", "R" } }, { { "text", "1" } } } } },
                              { { "role", "user" }, { "content", "  \n" } } } },
        { "s-outils", { { { "role", "tool" }, { "content", "x" } } } } };
    m_agent.scenario({ { "executions", { { "messages", messages }, { "terminal", { { "event", "run.completed" } } } } } });
    struct Cas {
        char const* session;
        std::string corps;
    };
    std::string const salue = R"([{"content":"Bonjour. Que puis-je faire pour vous ?","role":"assistant"},{"content":"Q2 ","role":"user"}])";
    // With usable history, the input is the bare text next to conversation_history. Without any,
    // as for s-outils and the unknown session, the input is a list that opens with the greeting.
    Cas const table[] = {
        { "s-1", R"({"conversation_history":[{"content":"Q1","role":"user"},{"content":"R 1","role":"assistant"}],"input":"Q2 ","session_id":"s-1"})" },
        { "s-outils", R"({"input":)" + salue + R"(,"session_id":"s-outils"})" },
        { "s-inconnue", R"({"input":)" + salue + R"(,"session_id":"s-inconnue"})" },
    };
    // The same gateway serves the three cases, so its runs are numbered run-1 to run-3.
    int numero = 0;
    for (auto const& [session, corps] : table) {
        SCOPED_TRACE(session);
        auto reponse = envoyer_message(m_etat, std::string(session), "Q2 ");
        ASSERT_TRUE(reponse) << reponse.error().message();
        std::string run_id = "run-" + std::to_string(++numero);
        EXPECT_EQ(json_compact(*reponse), json_compact(json { { "runId", run_id }, { "sessionId", session } }));
        auto envois = m_passerelle.requetes("/v1/runs");
        std::vector<json> posts;
        // The prefix also brings in the event streams of earlier runs, so the POSTs are picked out
        // before counting.
        for (auto const& e : envois)
            if (e["execution"] == "POST" && e["chemin"] == "/v1/runs")
                posts.push_back(e);
        ASSERT_EQ(posts.size(), static_cast<std::size_t>(numero));
        EXPECT_EQ(posts.back()["corps"], corps);
        // Waiting here ends the run before the next case, and makes sure its requests are noted
        // before the loop below checks them.
        jusqu_au_terminal(run_id);
    }
    // A given conversation is never asked for its run's status.
    for (auto const& e : m_passerelle.requetes("/v1/runs/"))
        EXPECT_TRUE(e["chemin"].get<std::string>().ends_with("/events")) << e["chemin"];
}

TEST_F(AgentApi, AccordPuisSuite)
{
    m_agent.scenario({ { "executions",
        { { "evenements",
              { { { "event", "approval.request" }, { "request_id", "a-1" }, { "command", "rm -rf build" },
                  { "choices", { "once", "session", "always", "deny" } } },
                  delta("ok") } },
            { "terminal", { { "event", "run.completed" } } } } } });
    auto reponse = envoyer_message(m_etat, std::nullopt, "x");
    ASSERT_TRUE(reponse);
    ASSERT_TRUE(tests::attendre_que([&] { return !evenements().empty(); }));
    EXPECT_EQ(evenements()[0]["event"], "approval.request");

    // Choices are compared with their case, so "Once" is refused locally and no request goes out.
    auto inconnu = repondre_accord(m_etat, "run-1", "Once", "a-1");
    ASSERT_FALSE(inconnu);
    EXPECT_EQ(inconnu.error().message(), "Choix d’accord inconnu : Once");
    EXPECT_TRUE(m_passerelle.requetes("/v1/runs/run-1/approval").empty());

    auto accord = repondre_accord(m_etat, "run-1", "session", "a-1");
    ASSERT_TRUE(accord) << accord.error().message();
    EXPECT_TRUE(accord->is_null());
    auto du_run = jusqu_au_terminal("run-1");
    EXPECT_EQ(genres(du_run), (std::vector<std::string> { "approval.request", "approval.responded", "message.delta:ok", "run.completed" }));
    EXPECT_EQ(du_run[1]["choice"], "session");
    auto envois = m_passerelle.requetes("/v1/runs/run-1/approval");
    ASSERT_EQ(envois.size(), 1u);
    EXPECT_EQ(envois[0]["corps"], R"({"choice":"session","request_id":"a-1"})");

    // No approval pending any more: the agent's refusal is worded, the body holds only the choice.
    auto tardif = repondre_accord(m_etat, "run-1", "deny", std::nullopt);
    ASSERT_FALSE(tardif);
    EXPECT_EQ(tardif.error().message(), "Kelo a répondu 409 : nothing to approve");
    EXPECT_EQ(m_passerelle.requetes("/v1/runs/run-1/approval").back()["corps"], R"({"choice":"deny"})");

    // The run id goes into the path as one segment: the space becomes %20 and the slash %2F. Left
    // as it is, the slash would split the id in two.
    auto code = repondre_accord(m_etat, "a b/c", "deny", std::nullopt);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message(), "Kelo a répondu 404 : unknown run");
    EXPECT_EQ(m_passerelle.requetes("/v1/runs/a").back()["chemin"], "/v1/runs/a%20b%2Fc/approval");
}

TEST_F(AgentApi, ArretDUneTache)
{
    // The run stays open after its delta, so that the stop reaches a run still under way.
    m_agent.scenario({ { "executions", { { "evenements", { delta("a") } }, { "attendre_arret", true } } } });
    ASSERT_TRUE(envoyer_message(m_etat, std::nullopt, "x"));
    ASSERT_TRUE(tests::attendre_que([&] { return !evenements().empty(); }));
    auto arret = arreter_tache(m_etat, "run-1");
    ASSERT_TRUE(arret) << arret.error().message();
    EXPECT_TRUE(arret->is_null());
    auto du_run = jusqu_au_terminal("run-1");
    // The terminal event comes through the relay, while the stop command itself returns null.
    EXPECT_EQ(genres(du_run), (std::vector<std::string> { "message.delta:a", "run.cancelled" }));
    auto envois = m_passerelle.requetes("/v1/runs/run-1/stop");
    ASSERT_EQ(envois.size(), 1u);
    EXPECT_EQ(envois[0]["corps"], "{}");

    // The run has ended by now, so a second stop brings back the agent's 409 with its message.
    auto encore = arreter_tache(m_etat, "run-1");
    ASSERT_FALSE(encore);
    EXPECT_EQ(encore.error().message(), "Kelo a répondu 409 : run already ended");
}

TEST(AgentApiSansAgent, TexteVideEtConnexionManquanteOuRefusee)
{
    // Without an installation there are folders but no program and no .env.
    AgentFactice agent(false);
    Etat etat(agent.chemins());
    // The no-break space U+00A0 counts as blank too. No connection is configured at this point, so
    // this error also shows that the text is checked first.
    auto vide = envoyer_message(etat, std::nullopt, " \n\t\u00a0");
    ASSERT_FALSE(vide);
    EXPECT_EQ(vide.error().message(), "Votre message est vide.");

    std::string const non_configuree = "L’API locale de Kelo n’est pas encore configurée : démarrez Kelo depuis l’application.";
    EXPECT_EQ(envoyer_message(etat, std::nullopt, "x").error().message(), non_configuree);
    EXPECT_EQ(arreter_tache(etat, "run-1").error().message(), non_configuree);
    // The connection's failure comes before the check of the choice.
    EXPECT_EQ(repondre_accord(etat, "run-1", "oui", std::nullopt).error().message(), non_configuree);

    // The .env is now valid but nothing listens on its port, so the failure moves from
    // configuration to connection. The number 111 is Linux's ECONNREFUSED.
    agent.env_valide(tests::port_libre());
    EXPECT_EQ(envoyer_message(etat, std::nullopt, "x").error().message(),
        "Kelo ne répond pas sur cet ordinateur (Connection refused (os error 111)).");
    // None of the failed sends may leave a relay running.
    EXPECT_EQ(taches_en_cours(), 0u);
}
