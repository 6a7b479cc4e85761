/*
 * Runs the model commands from the JSON text a page posts to the JSON envelope it gets back,
 * through the message reader, the command table and the dispatcher. Calls to providers are
 * diverted to a local HTTPS server, AgentFactice stands in for the agent, and the fixture collects
 * the events sent. The tests compare the answer with what reached each of these, so a refused
 * request can be shown to have had no effect. The delays, the HTTP diversion and the event
 * receiver are shared by the whole process, so the fixture sets them before each test and resets
 * them afterwards.
 */
#include "agent/modele.h"
#include "agent_factice/agent_factice.h"
#include "commandes/dispatcheur.h"
#include "commandes/instantane.h"
#include "commun/delais.h"
#include "commun/http.h"
#include "etat/etat.h"
#include "etat/evenements.h"
#include "outils/serveur_https.h"
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>

using namespace kelo;
using kelo::tests::AgentFactice;
using kelo::tests::CertificatsTest;
using kelo::tests::ReponsePreparee;
using kelo::tests::RequeteRecue;
using kelo::tests::ServeurHttps;
using namespace std::chrono_literals;

namespace {

// The page's side of a call: the message text as the page posts it, the envelope it reads back.
json appeler(Etat& etat, std::string const& message)
{
    // A message refused before dispatch gets a key of its own, so a test can tell it from an error
    // inside an envelope.
    auto lu = lire_message(message);
    if (!lu)
        return json { { "message_refuse", lu.error().message() } };
    std::string enveloppe;
    // Runs the work at once on this thread, so the envelope is filled by the time the dispatcher
    // returns. If the work were put off, the parse below could meet an empty string and throw.
    ContexteCommandes contexte { .etat = &etat, .lancer = [](std::function<void()> travail) { travail(); } };
    Repondeur repondeur([&](std::string const& texte) { enveloppe = texte; });
    // The repeated keys are passed separately because a parsed JSON object no longer shows them;
    // the case with two cle fields depends on this.
    if (!gestionnaire_commandes(table_commandes(), contexte, lu->cmd, lu->args, repondeur, lu->doublons))
        return json { { "non_traite", lu->cmd } };
    return json::parse(enveloppe);
}

class CommandesModele : public ::testing::Test {
protected:
    void SetUp() override
    {
        delais().http_modele_connexion = 2000ms;
        delais().http_modele_total = 5000ms;
        // Made out for the providers' own host names, because the client still connects under
        // those names after the diversion.
        m_certificats = std::make_unique<CertificatsTest>(hotes_api_fournisseurs());
        // The key address answers 200 only to the one good key and 401 to others, the model list
        // answers whoever asks, and other paths get 404. The server uses the certificates by
        // reference, so they are created first and, being declared first, destroyed last.
        m_fournisseur = std::make_unique<ServeurHttps>(*m_certificats, [](RequeteRecue const& requete) {
            ReponsePreparee reponse;
            if (requete.cible == "/api/v1/key")
                reponse.statut = requete.entete("authorization") == "Bearer sk-or-bon" ? 200 : 401;
            else if (requete.cible == "/api/v1/models")
                reponse.corps = R"({"data":[{"id":"openai/gpt-4.1"},{"id":"anthropic/claude"}]})";
            else
                reponse.statut = 404;
            return reponse;
        });
        // Each entry sends a provider's host on port 443 to the local server's port. The host name
        // stays the one the certificate is checked against, and the test root makes that
        // certificate acceptable.
        InjectionHttp injection;
        for (auto const& hote : hotes_api_fournisseurs())
            injection.connecter_a.push_back(hote + ":443:127.0.0.1:" + std::to_string(m_fournisseur->port()));
        injection.racine = m_certificats->racine();
        definir_injection_http_pour_tests(injection);
        definir_recepteur_evenements([this](std::string const& nom, std::string const& charge) {
            // The lock allows an event to arrive on another thread while a test copies the list.
            std::lock_guard verrou(m_mutex);
            m_evenements.emplace_back(nom, json::parse(charge));
        });
    }

    void TearDown() override
    {
        // The receiver captures this fixture, so it has to be removed before the fixture is
        // destroyed.
        definir_recepteur_evenements({});
        definir_injection_http_pour_tests(std::nullopt);
        delais() = Delais {};
    }

    // Returns a copy taken under the lock, so a test can go through it while events still arrive.
    std::vector<std::pair<std::string, json>> evenements()
    {
        std::lock_guard verrou(m_mutex);
        return m_evenements;
    }

    AgentFactice m_agent;
    std::unique_ptr<CertificatsTest> m_certificats;
    std::unique_ptr<ServeurHttps> m_fournisseur;

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, json>> m_evenements;
};

}

TEST_F(CommandesModele, UneCleVerifieePuisEnregistreeApparaitDansLInstantane)
{
    Etat etat(m_agent.chemins());
    std::string const config = R"({"fournisseur":"openrouter","modele":"openai/gpt-4.1","baseUrl":null,"cle":"sk-or-bon"})";

    json verification = appeler(etat, R"({"cmd":"verifier_modele","args":{"config":)" + config + "}}");
    // Comparing the text also fixes the order of the keys. The server lists the openai model
    // first, so the answer shows that the names are sorted.
    EXPECT_EQ(verification.dump(),
        R"({"ok":true,"valeur":{"ok":true,"message":"Clé acceptée par OpenRouter. 2 modèles disponibles.","modeles":["anthropic/claude","openai/gpt-4.1"]}})");
    EXPECT_TRUE(m_agent.appels().empty()) << "the check does not go through the agent";

    json enregistrement = appeler(etat, R"({"cmd":"enregistrer_modele","args":{"config":)" + config + "}}");
    // Saving answers with a null value; the new state reaches the page through the event checked
    // next.
    EXPECT_EQ(enregistrement.dump(), R"({"ok":true,"valeur":null})");

    auto envoyes = evenements();
    ASSERT_EQ(envoyes.size(), 1u);
    EXPECT_EQ(envoyes[0].first, "kelo://etat");
    // The snapshot says only that a key is present, through cleRenseignee, and has no field for
    // the key itself.
    json const attendu = { { "fournisseur", "openrouter" }, { "modele", "openai/gpt-4.1" }, { "baseUrl", nullptr },
        { "cleRenseignee", true } };
    EXPECT_EQ(envoyes[0].second["modele"], attendu);
    EXPECT_TRUE(envoyes[0].second["configure"].get<bool>());
    // The next snapshot, read afresh from the agent's files, says the same.
    EXPECT_EQ(en_json(construire_etat(etat))["modele"], attendu);
}

TEST_F(CommandesModele, UnArgumentRefuseNAtteintNiLeFournisseurNiLAgent)
{
    Etat etat(m_agent.chemins());
    struct Cas {
        std::string message;
        std::string attendu; // the envelope's error or the message's refusal, in part
    };
    // An expected text ending in a colon and a space fixes the beginning only, leaving the detail
    // of the decoding error open. In the last row the second cle is a good key, so the refusal
    // shows that a repeated field is not settled by keeping the last one.
    Cas const table[] = {
        { R"({"cmd":"verifier_modele","args":{}})",
            "invalid args `config` for command `verifier_modele`: command verifier_modele missing required key config" },
        { R"({"cmd":"enregistrer_modele","args":{"config":null}})", "invalid args `config` for command `enregistrer_modele`: " },
        { R"({"cmd":"enregistrer_modele","args":{"config":{"fournisseur":"openrouter","modele":7,"cle":"sk-or-bon"}}})",
            "invalid args `config` for command `enregistrer_modele`: " },
        { R"({"cmd":"verifier_modele","args":{"config":{"fournisseur":"openrouter","cle":"sk-or-bon"}}})",
            "invalid args `config` for command `verifier_modele`: " },
        { R"({"cmd":"enregistrer_modele","args":{"config":{"fournisseur":"openrouter","modele":"m","cle":"a","cle":"sk-or-bon"}}})",
            "invalid args `config` for command `enregistrer_modele`: duplicate field `cle`" },
    };
    for (auto const& [message, attendu] : table) {
        SCOPED_TRACE(message);
        json reponse = appeler(etat, message);
        // The sentence may come from the envelope or from a refusal before dispatch, so both
        // places are read.
        std::string texte = reponse.contains("erreur") ? reponse["erreur"].get<std::string>()
                                                       : reponse.value("message_refuse", std::string());
        EXPECT_EQ(reponse.value("ok", false), false);
        EXPECT_TRUE(texte.starts_with(attendu)) << texte;
        EXPECT_GT(texte.size(), std::string("invalid args ").size());
    }
    EXPECT_TRUE(m_agent.appels().empty());
    EXPECT_EQ(m_fournisseur->nombre_requetes(), 0u);
    EXPECT_TRUE(evenements().empty());
}

TEST_F(CommandesModele, UnCaractereNulEstRefuseSansRienEcrireNiAppeler)
{
    Etat etat(m_agent.chemins());
    auto const config_yaml = m_agent.chemins().kelo_home / "config.yaml";
    // Noted beforehand because the test makes no assumption about the file being there; only a
    // change would be a fault.
    bool const existait = std::filesystem::exists(config_yaml);
    struct Cas {
        std::string config;
        std::string phrase;
    };
    // The page's JSON spells U+0000 as an escape; it decodes to a NUL byte.
    Cas const table[] = {
        { R"({"fournisseur":"openrouter","modele":"ab\u0000cd","cle":"sk-or-bon"})", "Le nom du modèle ne peut pas contenir de caractère nul." },
        { R"({"fournisseur":"open\u0000router","modele":"m","cle":"sk-or-bon"})", "Le fournisseur ne peut pas contenir de caractère nul." },
        { R"({"fournisseur":"custom","modele":"m","baseUrl":"http://127.0.0.1:9/\u0000","cle":null})", "L’adresse ne peut pas contenir de caractère nul." },
        { R"({"fournisseur":"openrouter","modele":"m","cle":"sk-or-bon\u0000x"})", "La clé ne peut pas contenir de caractère nul." },
    };
    for (auto const& [config, phrase] : table) {
        // Four configurations and two commands make eight calls, so saving and checking must
        // refuse with the same sentence.
        for (char const* commande : { "enregistrer_modele", "verifier_modele" }) {
            SCOPED_TRACE(std::string(commande) + " " + config);
            // Doubled braces come out as single ones. The configuration goes in as an argument, so
            // its own braces are left alone.
            json reponse = appeler(etat, fmt::format(R"({{"cmd":"{}","args":{{"config":{}}}}})", commande, config));
            EXPECT_EQ(reponse, (json { { "ok", false }, { "erreur", phrase } }));
        }
    }
    EXPECT_TRUE(m_agent.appels().empty()) << "nothing reached the agent";
    EXPECT_EQ(m_fournisseur->nombre_requetes(), 0u);
    EXPECT_EQ(std::filesystem::exists(config_yaml), existait);
    EXPECT_TRUE(evenements().empty());
}

TEST_F(CommandesModele, LesPhrasesDesCommandesArriventTellesQuelles)
{
    Etat etat(m_agent.chemins());
    json refus = appeler(etat, R"({"cmd":"verifier_modele","args":{"config":{"fournisseur":"openrouter","modele":"m","cle":"sk-or-mauvais"}}})");
    // The outer ok says that the command ran, the inner one what the provider thought of the key.
    // A refused key is therefore a normal result, with no models.
    EXPECT_EQ(refus.dump(),
        R"({"ok":true,"valeur":{"ok":false,"message":"OpenRouter refuse cette clé (401). Vérifiez qu’elle est complète et active.","modeles":[]}})");
    // Without a key there is nothing to check, so this is an error of the command itself, with the
    // outer ok false.
    json sans_cle = appeler(etat, R"({"cmd":"verifier_modele","args":{"config":{"fournisseur":"anthropic","modele":"m"}}})");
    EXPECT_EQ(sans_cle.dump(), R"({"ok":false,"erreur":"Saisissez votre clé Anthropic."})");
    json blanc = appeler(etat, R"({"cmd":"enregistrer_modele","args":{"config":{"fournisseur":"custom","modele":"  "}}})");
    EXPECT_EQ(blanc.dump(), R"({"ok":false,"erreur":"Choisissez un modèle."})");
    EXPECT_TRUE(m_agent.appels().empty());
}
