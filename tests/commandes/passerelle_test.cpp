/*
 * Runs the gateway commands through the command table against a fake agent, and checks both the
 * answer to the caller and the state events sent meanwhile. The fixture's receiver stores events
 * in m_evenements; appeler() runs one command to its end and returns its envelope, and etats()
 * then takes the events out, so a test calls them in that order. Other checks read the files and
 * the agent's list of calls. The last test instead launches real tasks while a watcher and a
 * snapshot thread share the same state.
 */
#include "agent/passerelle.h"
#include "agent_factice/agent_factice.h"
#include "commandes/dispatcheur.h"
#include "commandes/veilleur.h"
#include "commun/delais.h"
#include "commun/taches.h"
#include "distant/serveur.h"
#include "etat/etat.h"
#include "etat/evenements.h"
#include "outils/serveur_http.h"
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <thread>

using namespace kelo;
using kelo::tests::AgentFactice;
using kelo::tests::ecrire;
using kelo::tests::lire;
namespace fs = std::filesystem;

namespace {

// The six runtime commands through the program's own table, with the events they send.
class CommandesPasserelle : public ::testing::Test {
protected:
    void SetUp() override
    {
        // delais() hands out one shared object, so this copy is what lets TearDown put the values
        // back for the tests that follow.
        m_delais = delais();
        delais().attente_passerelle = std::chrono::seconds(20);
        delais().pas_attente_passerelle = std::chrono::milliseconds(50);
        delais().kelo_arret_passerelle = std::chrono::seconds(5);
        delais().fin_enfant_apres_arret = std::chrono::seconds(5);
        // The lambda holds this, and in the last test events may come from several threads, hence
        // the mutex.
        definir_recepteur_evenements([this](std::string const& nom, std::string const& charge) {
            std::lock_guard verrou(m_mutex);
            m_evenements.emplace_back(nom, charge);
        });
    }
    // The receiver goes first because it points into this fixture. The child is killed next, so a
    // test that stopped at a failed ASSERT leaves no gateway running.
    void TearDown() override
    {
        definir_recepteur_evenements({});
        etat.suivi_passerelle.avec([](SuiviPasserelle& s) {
            if (s.enfant)
                (void)s.enfant->tuer(std::chrono::seconds(5));
            s.enfant.reset();
        });
        delais() = m_delais;
    }

    // Runs the call (its task inline) and answers the envelope as JSON.
    json appeler(std::string_view nom, json const& arguments = json::object())
    {
        // The launcher given below runs the task on the spot, so the answer is already here when
        // gestionnaire_commandes returns. Exactly one is expected; with none, the result is a null
        // JSON value instead of a read from an empty vector.
        std::vector<std::string> reponses;
        std::mutex verrou;
        Repondeur repondeur([&](std::string const& enveloppe) {
            std::lock_guard garde(verrou);
            reponses.push_back(enveloppe);
        });
        ContexteCommandes contexte { .etat = &etat, .lancer = [](std::function<void()> tache) { tache(); } };
        EXPECT_TRUE(gestionnaire_commandes(table_commandes(), contexte, nom, arguments, repondeur));
        EXPECT_EQ(reponses.size(), 1u);
        return reponses.empty() ? json() : json::parse(reponses.front());
    }

    // The snapshots sent since the last call, as JSON.
    std::vector<json> etats()
    {
        // Empties the list as it reads it, so the indexes a test uses count from its previous
        // call. Each event name is checked on the way.
        std::lock_guard verrou(m_mutex);
        std::vector<json> resultat;
        for (auto const& [nom, charge] : m_evenements) {
            EXPECT_EQ(nom, "kelo://etat");
            resultat.push_back(json::parse(charge));
        }
        m_evenements.clear();
        return resultat;
    }

    // Switches to a server by writing the setting to the data folder. The .invalid domain is
    // reserved and never resolves, so no real host can answer. A failed ASSERT here leaves only
    // this helper, not the test.
    void mode_serveur()
    {
        Reglage reglage;
        reglage.mode = ModeConnexion::Ssh;
        reglage.ssh = CibleSsh { .utilisateur = "moi", .hote = "serveur.invalid", .port = 22 };
        ASSERT_TRUE(ecrire_serveur(agent.chemins().donnees_app, reglage));
    }

    // The whole error envelope; comparing with it also proves that no other field is present.
    static json erreur(std::string const& phrase) { return { { "ok", false }, { "erreur", phrase } }; }

    // Declared before etat, which is built from its paths.
    AgentFactice agent;
    Etat etat { agent.chemins() };
    std::uint16_t port = tests::port_libre();

private:
    Delais m_delais;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_evenements;
};

}

TEST_F(CommandesPasserelle, DemarrerAnnonceLeDemarrageEtRepondLEtatFinal)
{
    // The file starts with a comment, a foreign key and a port, but without the server's own key,
    // so the start has to complete it.
    ecrire(agent.chemins().kelo_home / ".env", "# mes cles\nOPENAI_API_KEY=sk\nAPI_SERVER_PORT=" + std::to_string(port) + "\n");
    json reponse = appeler("demarrer_passerelle");
    auto envoyes = etats();
    // First the announcement, sent before the outcome is known, then the final state.
    ASSERT_EQ(envoyes.size(), 2u);
    EXPECT_EQ(envoyes[0]["passerelle"]["statut"], "demarrage");
    EXPECT_EQ(envoyes[1]["passerelle"]["statut"], "prete");
    EXPECT_EQ(envoyes[1]["passerelle"]["gereeParApp"], true);
    EXPECT_EQ(envoyes[1]["passerelle"]["port"], port);
    ASSERT_EQ(reponse["ok"], true) << reponse.dump();
    EXPECT_EQ(reponse["valeur"], envoyes[1]) << "the answer is the snapshot that was sent";

    // The files as the start leaves them.
    std::string env = lire(agent.chemins().kelo_home / ".env");
    auto cle = lire_api_locale(agent.chemins().kelo_home).cle;
    ASSERT_TRUE(cle);
    // The existing lines keep their place and text, and three are added after them. The key cannot
    // be known beforehand, so it is read back from the file and put into the expected text.
    EXPECT_EQ(env, "# mes cles\nOPENAI_API_KEY=sk\nAPI_SERVER_PORT=" + std::to_string(port)
            + "\nAPI_SERVER_ENABLED=true\nAPI_SERVER_HOST=127.0.0.1\nAPI_SERVER_KEY=" + *cle + "\n");
    auto pid = etat.suivi_passerelle.avec([](SuiviPasserelle& s) { return s.enfant->pid(); });
    // The file holds the number alone, without a newline, and it must be that of the child kept in
    // the record.
    EXPECT_EQ(lire(agent.chemins().donnees_app / "passerelle.pid"), std::to_string(pid));
    std::string journal = lire(agent.chemins().donnees_app / "passerelle.log");
    // Only the fixed beginning is compared, up to the opening parenthesis.
    EXPECT_TRUE(journal.starts_with("\n=== Kelo Desktop : démarrage de la passerelle (")) << journal;

    json arret = appeler("arreter_passerelle");
    envoyes = etats();
    // Unlike a start, a stop has no announcement: the single event is the final state.
    ASSERT_EQ(envoyes.size(), 1u);
    EXPECT_EQ(envoyes[0]["passerelle"]["statut"], "arretee");
    EXPECT_EQ(envoyes[0]["passerelle"]["gereeParApp"], false);
    EXPECT_EQ(arret["valeur"], envoyes[0]);
    EXPECT_FALSE(fs::exists(agent.chemins().donnees_app / "passerelle.pid"));
    // Stopping leaves .env as the start wrote it, key included.
    EXPECT_EQ(lire(agent.chemins().kelo_home / ".env"), env);
}

TEST_F(CommandesPasserelle, DemarrerSansAgentEnvoieDeuxEtats)
{
    // appeler() is tied to the fixture's own state, so this test makes the call by hand with a
    // second one. Its events still reach the fixture, since the receiver is shared.
    AgentFactice absent(false);
    Etat sans_agent { absent.chemins() };
    tests::VariableTemporaire sans_path("PATH", std::nullopt);
    std::vector<std::string> reponses;
    Repondeur repondeur([&](std::string const& enveloppe) { reponses.push_back(enveloppe); });
    ContexteCommandes contexte { .etat = &sans_agent, .lancer = [](std::function<void()> tache) { tache(); } };
    ASSERT_TRUE(gestionnaire_commandes(table_commandes(), contexte, "demarrer_passerelle", json::object(), repondeur));
    ASSERT_EQ(reponses.size(), 1u);
    EXPECT_EQ(json::parse(reponses[0]), erreur("Kelo n’est pas installé."));
    auto envoyes = etats();
    // The announcement goes out before the agent is found missing. The second event takes the
    // display back from "demarrage" to "arretee".
    ASSERT_EQ(envoyes.size(), 2u);
    EXPECT_EQ(envoyes[0]["passerelle"]["statut"], "demarrage");
    EXPECT_EQ(envoyes[1]["passerelle"]["statut"], "arretee");
}

TEST_F(CommandesPasserelle, RedemarrerReadopteUnePasserelleExterne)
{
    // Plays a gateway that is already running: a healthy answer on /health at the port set for the
    // agent.
    tests::ServeurHttp serveur([](tests::RequeteRecue const& requete) {
        tests::ReponsePreparee reponse;
        if (requete.cible == "/health")
            reponse.corps = R"({"status":"ok"})";
        return reponse;
    });
    agent.env_valide(serveur.port());
    json reponse = appeler("redemarrer_passerelle");
    auto envoyes = etats();
    ASSERT_EQ(envoyes.size(), 1u) << "no announcement before a restart";
    // The running gateway is adopted, not replaced: it is not managed by the application, and the
    // agent is not called at all.
    EXPECT_EQ(envoyes[0]["passerelle"]["statut"], "externe");
    EXPECT_EQ(envoyes[0]["passerelle"]["gereeParApp"], false);
    EXPECT_EQ(reponse["valeur"], envoyes[0]);
    EXPECT_TRUE(agent.appels().empty());
}

TEST_F(CommandesPasserelle, LeModeDAccordEstEcritParLAgent)
{
    json reponse = appeler("ecrire_mode_accords", { { "mode", "off" } });
    EXPECT_EQ(reponse, (json { { "ok", true }, { "valeur", nullptr } }));
    EXPECT_EQ(agent.appels_de({ "config", "set", "approvals.mode", "off" }).size(), 1u);
    // Together with the check above, this shows that the one call made is the expected one.
    EXPECT_EQ(agent.appels().size(), 1u);
    auto envoyes = etats();
    ASSERT_EQ(envoyes.size(), 1u);
    // The new mode is already in the event, so the snapshot was built after the agent's command
    // had finished.
    EXPECT_EQ(envoyes[0]["modeAccords"], "off");
}

TEST_F(CommandesPasserelle, RefusSansEtatEnvoye)
{
    struct Cas {
        std::string nom;
        bool serveur;
        std::string commande;
        json arguments;
        std::string phrase;
    };
    // Modes are matched exactly, with no trimming or change of case; the double space in the
    // second sentence is the argument's own leading space. That row also fixes the order of the
    // checks: an unknown mode is reported as such even on a server.
    Cas const table[] = {
        { "mode en capitales", false, "ecrire_mode_accords", { { "mode", "Smart" } }, "Mode d’accord inconnu : Smart" },
        { "mode avec espace, serveur", true, "ecrire_mode_accords", { { "mode", " smart" } }, "Mode d’accord inconnu :  smart" },
        { "mode sur un serveur", true, "ecrire_mode_accords", { { "mode", "smart" } },
            "Kelo tourne sur votre serveur : son mode d’accord se règle là-bas (kelo config set approvals.mode)." },
        { "arret sur un serveur", true, "arreter_passerelle", json::object(),
            "Kelo tourne sur votre serveur : il s’arrête et se redémarre là-bas." },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        // The rows share one fixture, so the setting left by an earlier row is removed first.
        // Removing a missing file is no error.
        fs::remove(agent.chemins().donnees_app / "serveur.json");
        if (cas.serveur)
            mode_serveur();
        // Read before and after the call: a refusal must not alter the server setting either.
        std::string const serveur_avant = lire(agent.chemins().donnees_app / "serveur.json");
        EXPECT_EQ(appeler(cas.commande, cas.arguments), erreur(cas.phrase));
        EXPECT_TRUE(etats().empty());
        EXPECT_TRUE(agent.appels().empty());
        EXPECT_EQ(lire(agent.chemins().donnees_app / "serveur.json"), serveur_avant);
    }
}

TEST_F(CommandesPasserelle, UnModeRefuseParLAgentNEnvoieRien)
{
    // The scenario is keyed by the command's arguments joined with spaces. The agent's stderr ends
    // up in the error sentence without its final newline.
    agent.scenario({ { "commandes", { { "config set approvals.mode manual", { { "code", 2 }, { "stderr", "read-only config\n" } } } } } });
    EXPECT_EQ(appeler("ecrire_mode_accords", { { "mode", "manual" } }),
        erreur("Kelo a refusé le réglage approvals.mode : read-only config"));
    // Nothing changed, so there is no new state to send.
    EXPECT_TRUE(etats().empty());
}

TEST_F(CommandesPasserelle, SurUnServeurDemarrerRetablitLeLienSansToucherAuLocal)
{
    delais().coffre = std::chrono::milliseconds(500);
    mode_serveur();
    for (auto commande : { "demarrer_passerelle", "redemarrer_passerelle" }) {
        SCOPED_TRACE(commande);
        json reponse = appeler(commande);
        EXPECT_EQ(reponse["ok"], false) << "no secret is stored for this server";
        auto envoyes = etats();
        // An ASSERT, because back() on an empty vector is undefined. The number of events is left
        // open; only the last one is examined.
        ASSERT_FALSE(envoyes.empty());
        EXPECT_EQ(envoyes.back()["connexion"]["mode"], "ssh");
        // The link's own failure, recorded on the link and shown as the gateway part.
        EXPECT_EQ(envoyes.back()["passerelle"]["statut"], "erreur");
        EXPECT_EQ(envoyes.back()["passerelle"]["message"], reponse["erreur"]);
        EXPECT_TRUE(agent.appels().empty());
        // A local start completes .env, as the first test shows, so its absence proves that the
        // local path was not taken.
        EXPECT_FALSE(fs::exists(agent.chemins().kelo_home / ".env"));
    }
}

// Start and stop through the table, each call a task of its own as in the program, while the
// watcher refreshes the record and snapshots are built: every call answers within its limit,
// the record ends each cycle empty, and the watcher never sees the gateway in "erreur".
TEST_F(CommandesPasserelle, DemarragesEtArretsRepetesPendantQueLeVeilleurTourne)
{
    using namespace std::chrono_literals;
    agent.env_valide(port);
    delais().attente_tache_planifiee = 30s;
    delais().kelo_redemarrage_passerelle = 30s;
    delais().kelo_arret_tache_planifiee = 30s;
    // The presence of this file decides whether a start uses the scheduled task or a child
    // process.
    auto const tache = agent.chemins().kelo_home / "gateway-service" / "kelo-gateway.vbs";

    // A generous limit per call: the machine may be loaded.
    auto appeler_en_tache = [&](std::string_view nom) {
        // Shared and captured by value, because an answer may still arrive after this call has
        // given up waiting; locals would be gone by then.
        auto reponse = std::make_shared<std::pair<std::mutex, std::string>>();
        auto recue = std::make_shared<Signal>();
        Repondeur repondeur([reponse, recue](std::string const& enveloppe) {
            std::lock_guard garde(reponse->first);
            reponse->second = enveloppe;
            // Raised only after the text is stored, so whoever wakes finds the answer complete.
            recue->declencher();
        });
        ContexteCommandes contexte { .etat = &etat, .lancer = lancer_tache };
        EXPECT_TRUE(gestionnaire_commandes(table_commandes(), contexte, nom, json::object(), repondeur));
        // A timeout is recorded as a failure and yields a null value, and HasFailure() then ends
        // the cycles.
        if (!recue->attendre(30s)) {
            ADD_FAILURE() << nom << " did not answer within 30 s";
            return json();
        }
        std::lock_guard garde(reponse->first);
        return json::parse(reponse->second);
    };

    std::atomic<bool> fini = false;
    std::atomic<int> rapports = 0;
    std::atomic<int> passes = 0;
    std::thread veilleur([&] {
        // The first callback counts a report and, through the comma operator, returns false.
        veiller_passerelle(
            etat, [&](Chemins const&, std::string_view, std::string_view, std::string_view) { return ++rapports, false; },
            [&](std::chrono::milliseconds) {
                // Replaces the watcher's wait between passes: a very short one, so that many
                // passes fall within each start and stop. Returning false ends the watcher.
                std::this_thread::sleep_for(2ms);
                ++passes;
                return !fini.load();
            });
    });
    std::thread instantanes([&] {
        while (!fini.load())
            EXPECT_EQ(appeler_en_tache("etat_kelo")["ok"], true);
    });

    constexpr int cycles = 8;
    // Stops at the first failure instead of repeating it. Of the eight cycles, 0, 2, 4 and 6 use
    // the scheduled task and the others a child.
    for (int i = 0; i < cycles && !HasFailure(); ++i) {
        SCOPED_TRACE(i);
        // Cycles alternate between the scheduled task and a child of the application.
        if (i % 2 == 0)
            ecrire(tache, "' task\n");
        else
            fs::remove(tache);
        json demarre = appeler_en_tache("demarrer_passerelle");
        EXPECT_EQ(demarre["ok"], true) << demarre.dump();
        EXPECT_EQ(demarre["valeur"]["passerelle"]["statut"], "prete") << demarre.dump();
        json arrete = appeler_en_tache("arreter_passerelle");
        EXPECT_EQ(arrete["ok"], true) << arrete.dump();
        EXPECT_EQ(arrete["valeur"]["passerelle"]["statut"], "arretee") << arrete.dump();
        EXPECT_FALSE(etat.suivi_passerelle.avec([](SuiviPasserelle& s) { return s.enfant.has_value() || s.tache_planifiee; }));
        // Waits until the old gateway no longer answers. Otherwise the next start could find it
        // alive and adopt it, giving "externe" where "prete" is expected.
        EXPECT_TRUE(tests::attendre_que([&] { return !sonder_sante(lire_api_locale(agent.chemins().kelo_home)); }, 30s));
    }
    // Both threads leave their loops on this flag. They use locals by reference and must be joined
    // before those go; destroying a joinable std::thread would also end the program.
    fini = true;
    veilleur.join();
    instantanes.join();
    // Without at least one pass, the zero reports checked next would prove nothing.
    EXPECT_GT(passes.load(), 0);
    EXPECT_EQ(rapports.load(), 0) << "the watcher saw the gateway in error";
    // The tasks hold a pointer to etat, so they have to be over before the fixture is destroyed.
    EXPECT_TRUE(attendre_fin_taches(30s));
}

