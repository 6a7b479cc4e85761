#include "agent/modele.h"
#include "agent/passerelle.h"
#include "agent_factice/agent_factice.h"
#include "commun/delais.h"
#include "etat/etat.h"
#include "etat/evenements.h"
#include <gtest/gtest.h>
#include <mutex>

using namespace kelo;
using kelo::tests::AgentFactice;
using namespace std::chrono_literals;

namespace {

using Ecriture = std::pair<std::string, std::string>;

// Every "config set" the stand-in received, in order, as (setting, value).
std::vector<Ecriture> ecritures(AgentFactice const& agent)
{
    std::vector<Ecriture> vues;
    for (auto const& appel : agent.appels()) {
        if (!appel.contains("argv"))
            continue;
        auto argv = appel["argv"].get<std::vector<std::string>>();
        // The exact length matters: it leaves out other config commands and makes both indexes
        // below valid.
        if (argv.size() == 4 && argv[0] == "config" && argv[1] == "set")
            vues.emplace_back(argv[2], argv[3]);
    }
    return vues;
}

// The gateway commands the stand-in received, from the `depuis`-th call on, words joined.
std::vector<std::string> appels_passerelle(AgentFactice const& agent, std::size_t depuis = 0)
{
    std::vector<std::string> vus;
    auto appels = agent.appels();
    // Starting at depuis lets a test leave out the calls made while it was setting up.
    for (std::size_t i = depuis; i < appels.size(); ++i) {
        if (!appels[i].contains("argv"))
            continue;
        auto argv = appels[i]["argv"].get<std::vector<std::string>>();
        // A lone gateway word has no second argument and gives the word with a trailing space,
        // instead of reading past the end.
        if (!argv.empty() && argv[0] == "gateway")
            vus.push_back(argv[0] + " " + (argv.size() > 1 ? argv[1] : ""));
    }
    return vus;
}

// Collects the events of one test and shortens the gateway polling. A test that loops over a table
// keeps the same fixture, so it has to clear the events itself between rows.
class EnregistrementModele : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This is a ceiling, not a pause: the gateway is polled every 50 ms and the wait ends as
        // soon as it is ready.
        delais().attente_passerelle = 20000ms;
        delais().pas_attente_passerelle = 50ms;
        definir_recepteur_evenements([this](std::string const& nom, std::string const& charge) {
            std::lock_guard verrou(m_mutex);
            m_evenements.emplace_back(nom, charge);
        });
    }

    void TearDown() override
    {
        // The receiver holds a pointer to this fixture, so it goes first; the delays are then put
        // back for tests that run later in the same process.
        definir_recepteur_evenements({});
        delais() = Delais {};
    }

    // The payloads of the snapshots sent so far.
    std::vector<json> instantanes()
    {
        std::lock_guard verrou(m_mutex);
        std::vector<json> vus;
        for (auto const& [nom, charge] : m_evenements) {
            // Saving should send no other kind of event, so one with a different name fails the
            // test here.
            EXPECT_EQ(nom, "kelo://etat");
            vus.push_back(json::parse(charge));
        }
        return vus;
    }

    void oublier_evenements()
    {
        std::lock_guard verrou(m_mutex);
        m_evenements.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_evenements;
};

}

TEST_F(EnregistrementModele, EcritLesReglagesDansLOrdreEtLInstantaneLesMontre)
{
    struct Cas {
        std::string nom;
        ConfigModele config;
        std::vector<Ecriture> attendues;
        json modele; // the snapshot's `modele`
    };
    // The address is taken as json so that a row can pass either a text or null.
    auto resume = [](std::string f, std::string m, json url, bool cle) {
        return json { { "fournisseur", f }, { "modele", m }, { "baseUrl", url }, { "cleRenseignee", cle } };
    };
    // For custom the order is provider, address, key, model; for the others it is provider, model,
    // then the key under the provider's variable. Spaces and closing slashes are trimmed, so an
    // address ending in /v1// is written ending in /v1. Custom without a key still writes a fixed
    // text as model.api_key, and the snapshot then reports a key. A blank key counts as none, and
    // a key for auto is dropped because no variable goes with it. The provider is matched and
    // written untrimmed, so the last row is not handled as custom.
    Cas const table[] = {
        { "custom local sans clé", { "custom", "llama3", std::string("http://127.0.0.1:11434/v1/"), std::nullopt },
            { { "model.provider", "custom" }, { "model.base_url", "http://127.0.0.1:11434/v1" }, { "model.api_key", "zix-vrapt" },
                { "model.default", "llama3" } },
            resume("custom", "llama3", "http://127.0.0.1:11434/v1", true) },
        { "custom avec clé, adresse à rogner", { "custom", " m ", std::string("  https://x.example/v1// "), std::string(" sk-c ") },
            { { "model.provider", "custom" }, { "model.base_url", "https://x.example/v1" }, { "model.api_key", "sk-c" },
                { "model.default", "m" } },
            resume("custom", "m", "https://x.example/v1", true) },
        { "openrouter avec clé", { "openrouter", "  openai/gpt-4.1 ", std::nullopt, std::string("sk-or") },
            { { "model.provider", "openrouter" }, { "model.default", "openai/gpt-4.1" }, { "OPENROUTER_API_KEY", "sk-or" } },
            resume("openrouter", "openai/gpt-4.1", nullptr, true) },
        { "gemini : la première variable seulement", { "gemini", "gemini-2.5-pro", std::nullopt, std::string("AIza") },
            { { "model.provider", "gemini" }, { "model.default", "gemini-2.5-pro" }, { "GOOGLE_API_KEY", "AIza" } },
            resume("gemini", "gemini-2.5-pro", nullptr, true) },
        { "anthropic, adresse ignorée", { "anthropic", "claude", std::string("http://ailleurs"), std::string("sk-ant") },
            { { "model.provider", "anthropic" }, { "model.default", "claude" }, { "ANTHROPIC_API_KEY", "sk-ant" } },
            resume("anthropic", "claude", nullptr, true) },
        { "deepseek sans clé", { "deepseek", "deepseek-chat", std::nullopt, std::nullopt },
            { { "model.provider", "deepseek" }, { "model.default", "deepseek-chat" } },
            resume("deepseek", "deepseek-chat", nullptr, false) },
        { "clé blanche", { "openai-api", "gpt-4.1", std::nullopt, std::string(" \t ") },
            { { "model.provider", "openai-api" }, { "model.default", "gpt-4.1" } },
            resume("openai-api", "gpt-4.1", nullptr, false) },
        { "fournisseur sans variable de clé", { "auto", "m", std::nullopt, std::string("k") },
            { { "model.provider", "auto" }, { "model.default", "m" } }, resume("auto", "m", nullptr, false) },
        { "fournisseur précédé d’une espace", { " custom", "m", std::string("http://x"), std::string("k") },
            { { "model.provider", " custom" }, { "model.default", "m" } }, resume("custom", "m", nullptr, false) },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        // Without this, the second row would find two snapshots and fail the count below.
        oublier_evenements();
        // A new agent for each row keeps settings saved by one row out of the next one's snapshot.
        AgentFactice agent;
        Etat etat(agent.chemins());
        auto resultat = enregistrer_modele(etat, cas.config);
        ASSERT_TRUE(resultat.has_value()) << resultat.error().pour_journal();
        EXPECT_EQ(*resultat, json(nullptr));
        EXPECT_EQ(ecritures(agent), cas.attendues);
        // No gateway was started in this test, so saving has nothing to restart.
        EXPECT_TRUE(appels_passerelle(agent).empty());
        auto envoyes = instantanes();
        ASSERT_EQ(envoyes.size(), 1u);
        EXPECT_EQ(envoyes[0]["modele"], cas.modele);
    }
}

TEST_F(EnregistrementModele, SArreteAuPremierEchecSansEnvoyerDInstantane)
{
    std::string const cle = "sk-secret-4242";
    struct Cas {
        std::string nom;
        ConfigModele config;
        json scenario;
        std::string message;
        std::vector<Ecriture> tentees;
    };
    Cas const table[] = {
        { "modèle blanc", { "custom", " \t ", std::string("http://127.0.0.1:1/v1"), cle }, json::object(),
            "Choisissez un modèle.", {} },
        { "custom sans adresse", { "custom", "m", std::string("   "), cle }, json::object(), "Indiquez l’adresse du service.",
            { { "model.provider", "custom" } } },
        { "custom sans adresse du tout", { "custom", "m", std::nullopt, std::nullopt }, json::object(),
            "Indiquez l’adresse du service.", { { "model.provider", "custom" } } },
        { "premier réglage refusé", { "openrouter", "m", std::nullopt, cle },
            { { "commandes", { { "config set model.provider openrouter", { { "code", 1 }, { "stdout", "" } } } } } },
            "Kelo a refusé le réglage model.provider : ", { { "model.provider", "openrouter" } } },
        { "deuxième réglage refusé", { "openrouter", "m", std::nullopt, cle },
            { { "commandes", { { "config set model.default m", { { "code", 1 }, { "stderr", "unknown model\nm\n" } } } } } },
            "Kelo a refusé le réglage model.default : unknown model · m", { { "model.provider", "openrouter" }, { "model.default", "m" } } },
        { "clé refusée et renvoyée par l’agent", { "openrouter", "m", std::nullopt, " " + cle + " " },
            { { "commandes", { { "config set OPENROUTER_API_KEY " + cle, { { "code", 1 }, { "stderr", "invalid key {valeur}" } } } } } },
            "Kelo a refusé le réglage OPENROUTER_API_KEY : invalid key ***",
            { { "model.provider", "openrouter" }, { "model.default", "m" }, { "OPENROUTER_API_KEY", cle } } },
        { "modèle refusé en citant la clé déjà écrite", { "custom", "m", std::string("http://127.0.0.1:1/v1"), cle },
            { { "commandes", { { "config set model.default m", { { "code", 1 }, { "stderr", "api_key=" + cle + " model=m: rejected" } } } } } },
            "Kelo a refusé le réglage model.default : api_key=*** model=m: rejected",
            { { "model.provider", "custom" }, { "model.base_url", "http://127.0.0.1:1/v1" }, { "model.api_key", cle }, { "model.default", "m" } } },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        oublier_evenements();
        AgentFactice agent;
        agent.scenario(cas.scenario);
        Etat etat(agent.chemins());
        auto resultat = enregistrer_modele(etat, cas.config);
        ASSERT_FALSE(resultat.has_value());
        EXPECT_EQ(resultat.error().message(), cas.message);
        // The log text is searched as well as the sentence for the user, because it may carry more
        // detail.
        EXPECT_EQ(resultat.error().pour_journal().find(cle), std::string::npos) << resultat.error().pour_journal();
        // The last attempted write is the one that failed, which shows that nothing was tried
        // after it.
        EXPECT_EQ(ecritures(agent), cas.tentees);
        EXPECT_TRUE(instantanes().empty());
    }
}

TEST_F(EnregistrementModele, UneEcritureDeCleSansReponseNeMontrePasLaCle)
{
    // One second against a reply held back for 30 makes the time limit certain to be reached.
    // TearDown restores the usual value.
    delais().kelo_config = std::chrono::seconds(1);
    AgentFactice agent;
    agent.scenario({ { "commandes", { { "config set ANTHROPIC_API_KEY sk-lente", { { "delai", 30 } } } } } });
    Etat etat(agent.chemins());
    auto debut = std::chrono::steady_clock::now();
    auto resultat = enregistrer_modele(etat, { "anthropic", "claude", std::nullopt, std::string("sk-lente") });
    // Well under the 30 seconds of the reply, so the call must have been cut short and not waited
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 15s);
    ASSERT_FALSE(resultat.has_value());
    // The command is quoted up to the name of the setting; its value, here the key, is left out.
    EXPECT_EQ(resultat.error().message(), "Kelo n’a pas répondu en 1 s (config set ANTHROPIC_API_KEY).");
    EXPECT_EQ(resultat.error().pour_journal().find("sk-lente"), std::string::npos);
    // The provider, the model and then the key: the write that got no answer was still received
    // and counts.
    EXPECT_EQ(ecritures(agent).size(), 3u);
    EXPECT_TRUE(instantanes().empty());
}

TEST_F(EnregistrementModele, SansAgentRienNEstEcrit)
{
    // Passing false gives a folder without an installed agent, so saving stops at the search for
    // the program.
    AgentFactice agent(false);
    Etat etat(agent.chemins());
    auto resultat = enregistrer_modele(etat, { "openrouter", "m", std::nullopt, std::string("k") });
    ASSERT_FALSE(resultat.has_value());
    EXPECT_EQ(resultat.error().message(), "Kelo n’est pas installé.");
    EXPECT_TRUE(agent.appels().empty());
    EXPECT_TRUE(instantanes().empty());
}

TEST_F(EnregistrementModele, LaCleNEstMasqueeQueDansLaSortieDeLAgent)
{
    // A key of two letters that our own sentences hold ("Kelo").
    std::string const cle = "el";
    {
        // Kelo contains the key el. Masking the finished sentence would turn it into K***o, so
        // this must come out whole.
        AgentFactice absent(false);
        Etat etat(absent.chemins());
        auto resultat = enregistrer_modele(etat, { "openrouter", "m", std::nullopt, cle });
        ASSERT_FALSE(resultat.has_value());
        EXPECT_EQ(resultat.error().message(), "Kelo n’est pas installé.");
    }
    struct Cas {
        std::string nom;
        std::string commande;
        std::string sortie;
        std::string message;
    };
    // Both rules show in one message: the opening Kelo is our own and stays, while the agent's
    // Kelo turns into K***o. The second row refuses the model, before the key is written, and the
    // key is masked there too.
    Cas const table[] = {
        { "la clé renvoyée", "config set OPENROUTER_API_KEY el", "Kelo: invalid key el",
            "Kelo a refusé le réglage OPENROUTER_API_KEY : K***o: invalid key ***" },
        { "citée au refus d’un autre réglage", "config set model.default m", "m needs key=el",
            "Kelo a refusé le réglage model.default : m needs key=***" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        AgentFactice agent;
        agent.scenario({ { "commandes", { { cas.commande, { { "code", 1 }, { "stderr", cas.sortie } } } } } });
        Etat etat(agent.chemins());
        auto resultat = enregistrer_modele(etat, { "openrouter", "m", std::nullopt, cle });
        ASSERT_FALSE(resultat.has_value());
        EXPECT_EQ(resultat.error().message(), cas.message);
    }
}

TEST_F(EnregistrementModele, NeRedemarreQueLaPasserellePrete)
{
    struct Cas {
        StatutPasserelle statut;
        std::string texte;
    };
    // These are the states that must not lead to a restart; Prete has a test of its own below.
    Cas const table[] = {
        { StatutPasserelle::Arretee, "arretee" },
        { StatutPasserelle::Demarrage, "demarrage" },
        { StatutPasserelle::Erreur, "erreur" },
        { StatutPasserelle::Externe, "externe" },
    };
    for (auto const& [statut, texte] : table) {
        SCOPED_TRACE(texte);
        oublier_evenements();
        AgentFactice agent;
        Etat etat(agent.chemins());
        // The status is set by hand with no process behind it, so the row tests the decision
        // alone.
        etat.suivi_passerelle.avec([&](SuiviPasserelle& suivi) { suivi.statut = statut; });
        ASSERT_TRUE(enregistrer_modele(etat, { "deepseek", "m", std::nullopt, std::nullopt }).has_value());
        EXPECT_TRUE(appels_passerelle(agent).empty());
        // Saving must leave the status as it found it, and still send its one snapshot.
        EXPECT_EQ(etat.suivi_passerelle.avec([](SuiviPasserelle& suivi) { return suivi.statut; }), statut);
        EXPECT_EQ(instantanes().size(), 1u);
    }
}

TEST_F(EnregistrementModele, RedemarreUnePasserellePreteApresLesEcritures)
{
    AgentFactice agent;
    agent.env_valide(kelo::tests::port_libre());
    Etat etat(agent.chemins());
    ASSERT_TRUE(demarrer_passerelle_locale(etat.suivi_passerelle, etat.chemins).has_value());
    // The restart depends on this state, so the rest of the test would mean nothing without it.
    ASSERT_EQ(etat.suivi_passerelle.avec([](SuiviPasserelle& suivi) { return suivi.statut; }), StatutPasserelle::Prete);
    // Counted after the start, so that the first gateway run is not taken for part of the restart.
    std::size_t avant = agent.appels().size();

    auto resultat = enregistrer_modele(etat, { "openrouter", "m", std::nullopt, std::string("sk-or") });
    ASSERT_TRUE(resultat.has_value()) << resultat.error().pour_journal();
    EXPECT_EQ(appels_passerelle(agent, avant), (std::vector<std::string> { "gateway stop", "gateway run" }));
    // The restart comes after the last write.
    auto appels = agent.appels();
    // The size of the list means that no stop was found. The comparison after the loop would then
    // pass by itself, which is why the exact list of gateway calls is checked first.
    std::size_t derniere_ecriture = 0, premier_arret = appels.size();
    for (std::size_t i = avant; i < appels.size(); ++i) {
        // Records without argv give an empty list, which fails both length checks and is skipped.
        auto argv = appels[i].value("argv", std::vector<std::string>());
        if (argv.size() >= 2 && argv[0] == "config")
            derniere_ecriture = i;
        // Keeps the first stop only: once premier_arret has moved from its starting value, later
        // ones are ignored.
        if (argv.size() >= 2 && argv[0] == "gateway" && argv[1] == "stop" && premier_arret == appels.size())
            premier_arret = i;
    }
    EXPECT_LT(derniere_ecriture, premier_arret);
    EXPECT_EQ(etat.suivi_passerelle.avec([](SuiviPasserelle& suivi) { return suivi.statut; }), StatutPasserelle::Prete);
    auto envoyes = instantanes();
    ASSERT_EQ(envoyes.size(), 1u);
    // The single snapshot is taken after the restart, so it already shows the gateway ready again.
    EXPECT_EQ(envoyes[0]["passerelle"]["statut"], "prete");
    // Stops the gateway that the restart left running, so it does not outlive the test.
    arreter_passerelle_locale(etat.suivi_passerelle, etat.chemins);
}

TEST_F(EnregistrementModele, UnRedemarrageEchoueRepondLaPhraseDuDemarrage)
{
    AgentFactice agent;
    agent.env_valide(kelo::tests::port_libre());
    Etat etat(agent.chemins());
    ASSERT_TRUE(demarrer_passerelle_locale(etat.suivi_passerelle, etat.chemins).has_value());
    // Set after the first start, so only the relaunch meets it: the gateway prints the line and
    // exits with code 3.
    agent.scenario({ { "sortie_precoce", { { "code", 3 }, { "ligne", "fatal: model m is unknown" } } } });

    auto resultat = enregistrer_modele(etat, { "deepseek", "m", std::nullopt, std::nullopt });
    ASSERT_FALSE(resultat.has_value());
    auto suivi_message = etat.suivi_passerelle.avec([](SuiviPasserelle& suivi) { return suivi.message; });
    EXPECT_FALSE(resultat.error().message().empty());
    // The error given to the caller is the same sentence the tracker keeps, so the two cannot tell
    // different stories.
    EXPECT_EQ(std::optional<std::string>(resultat.error().message()), suivi_message);
    // The provider and the model were written before the restart failed, and there was no key to
    // write. A failed restart therefore does not mean that nothing was saved.
    EXPECT_EQ(ecritures(agent).size(), 2u);
    EXPECT_TRUE(instantanes().empty());
    arreter_passerelle_locale(etat.suivi_passerelle, etat.chemins);
}
