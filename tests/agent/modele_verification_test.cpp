/*
 * Runs the check of a model configuration end to end over real local sockets, then tests the small
 * parsing and wording functions it relies on with plain values. In the socket tests, answers are
 * loaded into a table, verifier_modele is called, its HTTP client is redirected to servers on this
 * machine, and both the returned JSON and the requests those servers recorded are compared with
 * what the row expects. The redirection and the time limits are process-wide state, set before
 * each fixture test and put back after it. Servers have to exist before the redirection is built,
 * because it contains their ports, and answers have to be loaded before the call. The tests keep
 * two outcomes apart: an error when nothing could be tried, and a value with ok set to false when
 * a provider was tried and failed, or its address was refused.
 */
#include "agent/modele.h"
#include "commun/delais.h"
#include "commun/http.h"
#include "commun/taches.h"
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include "outils/serveur_https.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kelo;
using kelo::tests::CertificatsTest;
using kelo::tests::ReponsePreparee;
using kelo::tests::RequeteRecue;
using kelo::tests::ServeurHttp;
using kelo::tests::ServeurHttps;
using namespace std::chrono_literals;

namespace {

std::string const OR = "openrouter.ai";
std::string const AN = "api.anthropic.com";
std::string const GO = "generativelanguage.googleapis.com";
std::string const OA = "api.openai.com";
std::string const XA = "api.x.ai";
std::string const DS = "api.deepseek.com";

// The status is separate from the body so that a row can pair a valid list with a failing status,
// as the OpenRouter row does with a 500 whose list is still used.
ReponsePreparee en_json(json corps, int statut = 200)
{
    ReponsePreparee reponse;
    reponse.statut = statut;
    reponse.entetes = { { "Content-Type", "application/json" } };
    reponse.corps = corps.dump();
    return reponse;
}

// The body is valid JSON but has no model list, so the message a test expects can come only from
// the status code.
ReponsePreparee statut(int valeur)
{
    ReponsePreparee reponse;
    reponse.statut = valeur;
    reponse.corps = "{\"error\":\"x\"}";
    return reponse;
}

// liste("data", "id", { "x" }) gives {"data":[{"id":"x"}]}. Starting from json::array() matters
// for an empty vector, which would otherwise give null instead of [].
json liste(std::string const& membre, std::string const& champ, std::vector<std::string> const& valeurs)
{
    json elements = json::array();
    for (auto const& valeur : valeurs)
        elements.push_back({ { champ, valeur } });
    return { { membre, elements } };
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t port_ferme()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in adresse {};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, which asks the system to pick a free port; getsockname then
    // reads back which one it chose.
    bind(fd, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse);
    socklen_t taille = sizeof adresse;
    getsockname(fd, reinterpret_cast<sockaddr*>(&adresse), &taille);
    // listen was not called on this socket and the port is released here, so a connection to it is
    // refused at once instead of waiting for a time limit.
    close(fd);
    return ntohs(adresse.sin_port);
}

// The same list supplies the names on the test certificate and the hosts sent to the HTTPS fake,
// so the two cannot drift apart. example.com is added for the rows that use a custom https
// address.
std::vector<std::string> noms_certificat()
{
    auto noms = hotes_api_fournisseurs();
    noms.push_back("example.com");
    return noms;
}

// Fake providers: one HTTPS server stands for every provider host (reached through the HTTP
// client's test mapping, trusted through the test CA), one plain server for local services.
// Each answers from a table keyed by "Host target" and records what it received.
class FauxFournisseurs : public ::testing::Test {
protected:
    // The certificates are made once and shared by the whole suite. GoogleTest runs this before
    // the first SetUp, which recommencer needs because it dereferences the pointer.
    static void SetUpTestSuite() { s_certificats = new CertificatsTest(noms_certificat()); }
    static void TearDownTestSuite()
    {
        delete s_certificats;
        s_certificats = nullptr;
    }

    void SetUp() override
    {
        // These limits belong to the whole process, not to the fixture, so they stay in force
        // until TearDown restores the defaults.
        delais().http_modele_connexion = 2000ms;
        delais().http_modele_total = 5000ms;
        recommencer();
    }

    // Fresh servers with an empty answer table and nothing recorded, for each row of a table.
    void recommencer()
    {
        // The servers go first, and outside the lock: stopping them joins their threads, and a
        // thread inside repondre may be waiting for m_mutex. Holding the mutex here could block
        // both sides forever.
        m_https.reset();
        m_local.reset();
        {
            std::lock_guard verrou(m_mutex);
            m_reponses.clear();
        }
        // Both servers share one handler and one table, so an answer is found by host and target
        // whichever server received the request. The scheme is therefore not part of the key.
        auto gestionnaire = [this](RequeteRecue const& requete) { return repondre(requete); };
        m_https = std::make_unique<ServeurHttps>(*s_certificats, gestionnaire);
        m_local = std::make_unique<ServeurHttp>(gestionnaire);
        // This has to follow the construction of both servers, because the rules contain the ports
        // they are listening on.
        injecter({});
    }

    void TearDown() override
    {
        // Frees a handler still blocked in avant_envoi. Without it, destroying the servers after
        // this method would have to wait for that thread, up to the 60 seconds it was given.
        m_liberer_serveur.declencher();
        // The injection is global as well; left in place, it would send the requests of later
        // tests to ports whose servers are gone.
        definir_injection_http_pour_tests(std::nullopt);
        delais() = Delais {};
    }

    // Maps every provider host to the HTTPS fake, and the addresses the tests name to the
    // plain one, so that even a faulty check never leaves this machine.
    void injecter(std::vector<std::string> regles_en_plus, bool avec_racine = true)
    {
        InjectionHttp injection;
        injection.connecter_a = std::move(regles_en_plus);
        std::string https = "127.0.0.1:" + std::to_string(m_https->port());
        std::string local = "127.0.0.1:" + std::to_string(m_local->port());
        for (auto const& hote : noms_certificat())
            injection.connecter_a.push_back(hote + ":443:" + https);
        // The port decides which fake is reached: example.com:443 goes to the HTTPS one above and
        // example.com:80 to the plain one here. A test that uses a new plain address has to add
        // its host and port to this list or pass its own rule.
        for (auto const& hote : { "127.0.0.1:11434", "localhost:1234", "192.168.1.20:8080", "example.com:80", "localhost.example.com:80",
                 "nas:11434" })
            injection.connecter_a.push_back(std::string(hote) + ":" + local);
        // Leaving the root out makes the client reject the fake's certificate, which is how a TLS
        // failure is produced on purpose.
        if (avec_racine)
            injection.racine = s_certificats->racine();
        definir_injection_http_pour_tests(injection);
    }

    void preparer(std::vector<std::pair<std::string, ReponsePreparee>> const& reponses)
    {
        // Server threads read the table while the test thread writes it, hence the lock. Entries
        // are added to those already there, and a repeated key keeps the last answer; only
        // recommencer empties the table.
        std::lock_guard verrou(m_mutex);
        for (auto const& [cle, reponse] : reponses)
            m_reponses[cle] = reponse;
    }

    // "Host target" of every request received, HTTPS fake first.
    std::vector<std::string> cibles() const
    {
        std::vector<std::string> toutes;
        for (auto const& requete : m_https->requetes())
            toutes.push_back(requete.entete("host") + " " + requete.cible);
        for (auto const& requete : m_local->requetes())
            toutes.push_back(requete.entete("host") + " " + requete.cible);
        return toutes;
    }

    std::vector<RequeteRecue> requetes() const
    {
        // Same order as cibles(): requests are grouped by server rather than merged by time.
        // Within one provider the order is that of arrival, so index 0 is its first request.
        auto toutes = m_https->requetes();
        for (auto& requete : m_local->requetes())
            toutes.push_back(std::move(requete));
        return toutes;
    }

    static inline CertificatsTest* s_certificats = nullptr;
    // Declared before the servers, so it is destroyed after them. A handler thread may still be
    // waiting on it while a server shuts down.
    Signal m_liberer_serveur;

private:
    ReponsePreparee repondre(RequeteRecue const& requete)
    {
        // Runs on a server thread. The answer is returned as a copy, so the lock is released
        // before it is sent and a slow or endless body does not block preparer.
        std::lock_guard verrou(m_mutex);
        auto trouve = m_reponses.find(requete.entete("host") + " " + requete.cible);
        // A request no test planned for gets a 501 instead of a hang, so it shows up as a wrong
        // message, or as an extra entry in the recorded targets.
        if (trouve == m_reponses.end())
            return statut(501);
        return trouve->second;
    }

    // Guards m_reponses, which is shared between the test thread and the threads of both servers.
    std::mutex m_mutex;
    std::map<std::string, ReponsePreparee> m_reponses;
    // Declared last: the servers stop (and join their threads) before the table goes.
    std::unique_ptr<ServeurHttps> m_https;
    std::unique_ptr<ServeurHttp> m_local;
};

// An ASSERT in here leaves only this helper: the calling test goes on with its next statement.
void attendre_verification(json const& obtenu, bool ok, std::string const& message,
    std::vector<std::string> const& modeles)
{
    ASSERT_TRUE(obtenu.is_object());
    std::vector<std::string> cles;
    for (auto const& [cle, valeur] : obtenu.items())
        cles.push_back(cle);
    // Compares the member order as well as the names. The expected order is not alphabetical, so
    // the JSON type has to keep insertion order for this to pass.
    EXPECT_EQ(cles, (std::vector<std::string> { "ok", "message", "modeles" }));
    // The fallback is the opposite of the expected value, so a missing "ok" fails the comparison
    // instead of matching by accident.
    EXPECT_EQ(obtenu.value("ok", !ok), ok);
    EXPECT_EQ(obtenu.value("message", std::string()), message);
    // An empty vector converts to [], so a result with no models must hold an empty array and not
    // null.
    EXPECT_EQ(obtenu["modeles"], json(modeles));
}

}

// Each row checks the result and the exact list of requests. The second part matters as much as
// the first: it shows that a refused OpenRouter key stops before the model list, and that a
// refused address sends nothing at all.
TEST_F(FauxFournisseurs, RepondSelonLeFournisseurEtLaReponse)
{
    std::string const adresse_locale = "L’adresse doit commencer par https:// (ou http:// pour un service local).";
    // The redirect points to another provider whose list is prepared in the same row. If it were
    // followed, the key's request would move to another host and a second target would appear in
    // the recorded list.
    ReponsePreparee redirection = statut(302);
    redirection.entetes = { { "Location", "https://api.x.ai/v1/models" } };
    // Used for OpenRouter's second request. The key was already accepted by the first one, so
    // losing the list still gives ok, only without a count.
    ReponsePreparee coupee;
    coupee.fermer_sans_reponse = true;
    // An HTML body cannot be read as a list, but the service did answer: the row expects ok with
    // no models.
    ReponsePreparee pas_json;
    pas_json.corps = "<html>bonjour</html>";

    struct Cas {
        std::string nom;
        // Filled in the order provider, model, address, key, so std::nullopt in third place means
        // the provider's default address. A blank address counts as absent too: the xai row with
        // two spaces still reaches api.x.ai.
        ConfigModele config;
        std::vector<std::pair<std::string, ReponsePreparee>> reponses;
        bool ok;
        // The count follows the list: no sentence for 0 models, "1 modèle disponible." for one,
        // and the plural from 2 on.
        std::string message;
        std::vector<std::string> modeles;
        // Compared in full and in order. An empty list states that no request may leave, even
        // where an answer is prepared, as in the row with HTTPS in capitals.
        std::vector<std::string> cibles;
    };
    // Six entries of which two identifiers survive: "b" and "a" are kept, the second "a" is a
    // duplicate, and the object without id, the bare string and the numeric id are skipped. The
    // result is "a", "b", hence "2 modèles disponibles."
    json const bruit = { { "data", { { { "id", "b" } }, { { "id", "a" } }, { { "id", "a" } }, { { "name", "sans id" } }, "texte", { { "id", 3 } } } } };
    Cas const table[] = {
        { "openrouter accepte, liste triée sans doublon", { "openrouter", "m", std::nullopt, " sk-or-1 " },
            { { OR + " /api/v1/key", en_json({ { "data", { { "label", "x" } } } }) }, { OR + " /api/v1/models", en_json(bruit) } },
            true, "Clé acceptée par OpenRouter. 2 modèles disponibles.", { "a", "b" },
            { OR + " /api/v1/key", OR + " /api/v1/models" } },
        { "openrouter refuse : pas de liste demandée", { "openrouter", "m", std::nullopt, "sk" },
            { { OR + " /api/v1/key", statut(401) }, { OR + " /api/v1/models", en_json(bruit) } },
            false, "OpenRouter refuse cette clé (401). Vérifiez qu’elle est complète et active.", {},
            { OR + " /api/v1/key" } },
        { "openrouter : liste coupée", { "openrouter", "m", std::nullopt, "sk" },
            { { OR + " /api/v1/key", en_json(json::object()) }, { OR + " /api/v1/models", coupee } },
            true, "Clé acceptée par OpenRouter.", {}, { OR + " /api/v1/key", OR + " /api/v1/models" } },
        { "openrouter : statut de la liste ignoré", { "openrouter", "m", std::nullopt, "sk" },
            { { OR + " /api/v1/key", en_json(json::object()) }, { OR + " /api/v1/models", en_json(liste("data", "id", { "x" }), 500) } },
            true, "Clé acceptée par OpenRouter. 1 modèle disponible.", { "x" }, { OR + " /api/v1/key", OR + " /api/v1/models" } },
        { "anthropic accepte", { "anthropic", "m", std::nullopt, "sk-ant" },
            { { AN + " /v1/models?limit=100", en_json(bruit) } },
            true, "Clé acceptée par Anthropic. 2 modèles disponibles.", { "a", "b" }, { AN + " /v1/models?limit=100" } },
        { "anthropic 403", { "anthropic", "m", std::nullopt, "sk-ant" },
            { { AN + " /v1/models?limit=100", statut(403) } },
            false, "Anthropic refuse cette clé (403). Vérifiez qu’elle est complète et active.", {}, { AN + " /v1/models?limit=100" } },
        { "anthropic 429", { "anthropic", "m", std::nullopt, "sk-ant" },
            { { AN + " /v1/models?limit=100", statut(429) } },
            false, "Anthropic limite les requêtes pour l’instant (429). Réessayez dans un instant.", {}, { AN + " /v1/models?limit=100" } },
        { "gemini : préfixe retiré, autres modèles écartés", { "gemini", "m", std::nullopt, "AIza" },
            { { GO + " /v1beta/models?pageSize=200", en_json(liste("models", "name", { "models/gemini-2.5-pro", "models/embedding-001", "models/gemini-2.5-flash" })) } },
            true, "Clé acceptée par Google. 2 modèles disponibles.", { "gemini-2.5-flash", "gemini-2.5-pro" },
            { GO + " /v1beta/models?pageSize=200" } },
        { "gemini 500", { "gemini", "m", std::nullopt, "AIza" },
            { { GO + " /v1beta/models?pageSize=200", statut(500) } },
            false, "Google rencontre un problème (500). Réessayez plus tard.", {}, { GO + " /v1beta/models?pageSize=200" } },
        { "openai-api : modèles de conversation seulement", { "openai-api", "m", std::nullopt, "sk" },
            { { OA + " /v1/models", en_json(liste("data", "id", { "gpt-4.1", "o3", "text-embedding-3-small", "dall-e-3", "chatgpt-4o-latest" })) } },
            true, "OpenAI répond. 3 modèles disponibles.", { "chatgpt-4o-latest", "gpt-4.1", "o3" }, { OA + " /v1/models" } },
        { "redirection jamais suivie avec une clé", { "openai-api", "m", std::nullopt, "sk" },
            { { OA + " /v1/models", redirection }, { XA + " /v1/models", en_json(liste("data", "id", { "grok" })) } },
            false, "OpenAI a répondu 302.", {}, { OA + " /v1/models" } },
        { "deepseek sans adresse : un modèle", { "deepseek", "m", std::nullopt, std::nullopt },
            { { DS + " /v1/models", en_json(liste("data", "id", { "deepseek-chat" })) } },
            true, "DeepSeek répond. 1 modèle disponible.", { "deepseek-chat" }, { DS + " /v1/models" } },
        { "xai : corps illisible", { "xai", "m", std::string("  "), "k" },
            { { XA + " /v1/models", pas_json } }, true, "Le service répond.", {}, { XA + " /v1/models" } },
        { "xai 418", { "xai", "m", std::nullopt, "k" },
            { { XA + " /v1/models", statut(418) } }, false, "Le service a répondu 418.", {}, { XA + " /v1/models" } },
        { "xai 503", { "xai", "m", std::nullopt, "k" },
            { { XA + " /v1/models", statut(503) } }, false, "Le service rencontre un problème (503). Réessayez plus tard.", {},
            { XA + " /v1/models" } },
        { "deepseek 404", { "deepseek", "m", std::nullopt, "k" },
            { { DS + " /v1/models", statut(404) } }, false, "Adresse introuvable chez DeepSeek (404). Vérifiez l’adresse du service.", {},
            { DS + " /v1/models" } },
        { "custom https hors ligne locale", { "custom", "m", std::string("https://example.com/v1"), "k" },
            { { "example.com /v1/models", en_json(liste("data", "id", { "z", "y" })) } },
            true, "Le service répond. 2 modèles disponibles.", { "y", "z" }, { "example.com /v1/models" } },
        { "custom Ollama en clair sur cet ordinateur", { "custom", "m", std::string("http://127.0.0.1:11434/v1/"), std::nullopt },
            { { "127.0.0.1:11434 /v1/models", en_json(liste("data", "id", { "llama3" })) } },
            true, "Ollama répond. 1 modèle disponible.", { "llama3" }, { "127.0.0.1:11434 /v1/models" } },
        { "lmstudio localhost, adresse entourée d’espaces", { "lmstudio", "m", std::string(" http://localhost:1234/v1 "), "k" },
            { { "localhost:1234 /v1/models", en_json({ { "data", json::array() } }) } },
            true, "LM Studio répond.", {}, { "localhost:1234 /v1/models" } },
        { "custom en clair sur le réseau privé", { "custom", "m", std::string("http://192.168.1.20:8080/v1"), "k" },
            { { "192.168.1.20:8080 /v1/models", en_json(liste("data", "id", { "q" })) } },
            true, "Le service répond. 1 modèle disponible.", { "q" }, { "192.168.1.20:8080 /v1/models" } },
        { "openai-api filtré quelle que soit l’adresse", { "openai-api", "m", std::string("http://127.0.0.1:11434/v1"), std::nullopt },
            { { "127.0.0.1:11434 /v1/models", en_json(liste("data", "id", { "llama3", "gpt-oss", "" })) } },
            true, "Ollama répond. 1 modèle disponible.", { "gpt-oss" }, { "127.0.0.1:11434 /v1/models" } },
        { "HTTPS en capitales", { "custom", "m", std::string("HTTPS://example.com/v1"), "k" },
            { { "example.com /v1/models", en_json(json::object()) } }, false, adresse_locale, {}, {} },
        { "ftp", { "custom", "m", std::string("ftp://127.0.0.1/v1"), "k" }, {}, false, adresse_locale, {}, {} },
        // Every plain-http address is the user's choice and is sent as written.
        { "nom du réseau local", { "custom", "m", std::string("http://nas:11434/v1"), "k" },
            { { "nas:11434 /v1/models", en_json(liste("data", "id", { "qwen3" })) } },
            true, "Ollama répond. 1 modèle disponible.", { "qwen3" }, { "nas:11434 /v1/models" } },
        { "en clair vers Internet", { "custom", "m", std::string("http://example.com/v1"), "k" },
            { { "example.com /v1/models", en_json(json::object()) } }, true, "Le service répond.", {}, { "example.com /v1/models" } },
        { "hôte réel derrière des identifiants", { "custom", "m", std::string("http://127.0.0.1@example.com/v1"), "k" },
            { { "example.com /v1/models", en_json(json::object()) } }, true, "Le service répond.", {},
            { "example.com /v1/models" } },
        { "nom qui commence par localhost", { "custom", "m", std::string("http://localhost.example.com/v1"), "k" },
            { { "localhost.example.com /v1/models", en_json(json::object()) } }, true, "Le service répond.", {},
            { "localhost.example.com /v1/models" } },
        { "http en capitales", { "custom", "m", std::string("HTTP://127.0.0.1:11434/v1"), "k" }, {}, false, adresse_locale, {}, {} },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        // Without fresh servers, requests recorded for the previous row would count in cibles(),
        // and its answers could hide a request this row should not make.
        recommencer();
        preparer(cas.reponses);
        auto resultat = verifier_modele(cas.config);
        // A refusal by the provider is still a value, with ok false. An ASSERT failing here ends
        // the whole table, not only this row.
        ASSERT_TRUE(resultat.has_value()) << resultat.error().message();
        attendre_verification(*resultat, cas.ok, cas.message, cas.modeles);
        EXPECT_EQ(cibles(), cas.cibles);
    }
}

// Here the result is an error rather than a value with ok false, because there is nothing to try
// yet.
TEST_F(FauxFournisseurs, EchoueSansCleOuSansAdresseSansRienEnvoyer)
{
    struct Cas {
        ConfigModele config;
        std::string message;
    };
    // A key or address made only of spaces or tabs counts as missing. Provider names are matched
    // exactly: "OpenAI-API" and " deepseek" are not recognised, so they get no default address and
    // are asked for one. The Gemini row shows that giving an address does not replace the key.
    Cas const table[] = {
        { { "openrouter", "m", std::nullopt, "   " }, "Saisissez votre clé OpenRouter." },
        { { "anthropic", "m", std::nullopt, std::nullopt }, "Saisissez votre clé Anthropic." },
        { { "gemini", "m", std::string("https://example.com"), "\t" }, "Saisissez votre clé Google AI Studio." },
        { { "custom", "m", std::string(" \t "), "k" }, "Indiquez l’adresse du service." },
        { { "auto", "m", std::nullopt, "k" }, "Indiquez l’adresse du service." },
        { { "OpenAI-API", "m", std::nullopt, "k" }, "Indiquez l’adresse du service." },
        { { " deepseek", "m", std::nullopt, "k" }, "Indiquez l’adresse du service." },
    };
    for (auto const& [config, message] : table) {
        SCOPED_TRACE(config.fournisseur);
        auto resultat = verifier_modele(config);
        ASSERT_FALSE(resultat.has_value());
        EXPECT_EQ(resultat.error().message(), message);
    }
    // The servers are not restarted between rows, so this single check covers the requests of the
    // whole table.
    EXPECT_TRUE(cibles().empty());
}

TEST_F(FauxFournisseurs, EnvoieLesEntetesDeChaqueFournisseur)
{
    // Sets the version that the expected user agent, kelo-desktop/4.7.2, is built from. It is a
    // named local so that it lasts through the loop.
    kelo::tests::VersionTemporaire version("4.7.2");
    struct Cas {
        ConfigModele config;
        std::vector<std::pair<std::string, std::string>> presents; // per request, in order
        std::vector<std::string> absents;
        std::size_t requetes;
    };
    // The key given as " sk-or " is expected as "Bearer sk-or": surrounding spaces must not reach
    // the header. The last row has no key and must send no authorization header at all, rather
    // than an empty one.
    Cas const table[] = {
        { { "openrouter", "m", std::nullopt, " sk-or " }, { { "authorization", "Bearer sk-or" } }, {}, 2 },
        { { "anthropic", "m", std::nullopt, "sk-ant" }, { { "x-api-key", "sk-ant" }, { "anthropic-version", "2023-06-01" } },
            { "authorization" }, 1 },
        { { "gemini", "m", std::nullopt, "AIza" }, { { "x-goog-api-key", "AIza" } }, { "authorization", "x-api-key" }, 1 },
        { { "openai-api", "m", std::nullopt, "sk-oa" }, { { "authorization", "Bearer sk-oa" } }, { "x-api-key" }, 1 },
        { { "custom", "m", std::string("http://127.0.0.1:11434/v1"), std::nullopt }, {}, { "authorization" }, 1 },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.config.fournisseur);
        recommencer();
        // The same answers are loaded for each row, so a request to the wrong target meets either
        // another planned answer or the 501, and the count below catches any extra one.
        preparer({
            { OR + " /api/v1/key", en_json(json::object()) },
            { OR + " /api/v1/models", en_json(json::object()) },
            { AN + " /v1/models?limit=100", en_json(json::object()) },
            { GO + " /v1beta/models?pageSize=200", en_json(json::object()) },
            { OA + " /v1/models", en_json(json::object()) },
            { "127.0.0.1:11434 /v1/models", en_json(json::object()) },
        });
        auto resultat = verifier_modele(cas.config);
        ASSERT_TRUE(resultat.has_value());
        EXPECT_TRUE((*resultat)["ok"].get<bool>()) << (*resultat)["message"];
        auto recues = requetes();
        // Has to be an ASSERT: the checks below read recues[0], which exists only if the count is
        // right.
        ASSERT_EQ(recues.size(), cas.requetes);
        for (auto const& requete : recues) {
            EXPECT_EQ(requete.entetes.count("user-agent"), 1u);
            EXPECT_EQ(requete.entete("user-agent"), "kelo-desktop/4.7.2");
            EXPECT_EQ(requete.methode, "GET");
        }
        // Both header lists are checked against the first request, the one that carries the key
        // when there is one. The second request, which only OpenRouter has, is looked at
        // separately below.
        for (auto const& [nom, valeur] : cas.presents)
            EXPECT_EQ(recues[0].entete(nom), valeur) << nom;
        for (auto const& nom : cas.absents)
            EXPECT_EQ(recues[0].entetes.count(nom), 0u) << nom;
        // OpenRouter's model list is public: the key never goes with it.
        if (recues.size() == 2)
            EXPECT_EQ(recues[1].entetes.count("authorization"), 0u);
    }
}

TEST_F(FauxFournisseurs, SansLaRacineDeTestLaConnexionTlsEchoue)
{
    injecter({}, false);
    // A good answer is ready, so if the client accepted the unknown certificate the result would
    // be ok and the test would fail.
    preparer({ { OR + " /api/v1/key", en_json(json::object()) } });
    auto resultat = verifier_modele({ "openrouter", "m", std::nullopt, "sk" });
    ASSERT_TRUE(resultat.has_value());
    EXPECT_FALSE((*resultat)["ok"].get<bool>());
    std::string message = (*resultat)["message"];
    EXPECT_TRUE(message.starts_with("OpenRouter est injoignable : ")) << message;
    // Something must follow the prefix: the client's own description of the failure.
    EXPECT_GT(message.size(), std::string("OpenRouter est injoignable : ").size());
    // The key used here is "sk", and the fixed prefix does not contain it, so finding it would
    // mean the key was copied into the text shown to the user.
    EXPECT_EQ(message.find("sk"), std::string::npos);
    EXPECT_EQ((*resultat)["modeles"], json::array());
    // The handshake fails before any HTTP request is sent, so neither server has recorded one.
    EXPECT_TRUE(cibles().empty());
}

TEST_F(FauxFournisseurs, UnServiceInjoignableEstDitSelonSonAdresse)
{
    std::string ferme = "127.0.0.1:" + std::to_string(port_ferme());
    // Neither host and port pair is in the common list, so these rules alone send them to the
    // closed port.
    injecter({ "localhost:11434:" + ferme, "example.com:8443:" + ferme });
    struct Cas {
        ConfigModele config;
        std::string debut;
    };
    // A local address gets advice to start a service and quotes the address without its final
    // slash, with the client's description in parentheses. The remote one gets the general
    // wording.
    Cas const table[] = {
        { { "custom", "m", std::string("http://localhost:11434/v1/"), std::nullopt },
            "Aucun service ne répond à http://localhost:11434/v1. Lancez Ollama ou LM Studio, puis réessayez. (" },
        { { "custom", "m", std::string("https://example.com:8443/v1"), "k" }, "Le service est injoignable : " },
    };
    for (auto const& [config, debut] : table) {
        SCOPED_TRACE(*config.base_url);
        auto resultat = verifier_modele(config);
        ASSERT_TRUE(resultat.has_value());
        EXPECT_FALSE((*resultat)["ok"].get<bool>());
        std::string message = (*resultat)["message"];
        EXPECT_TRUE(message.starts_with(debut)) << message;
        // The extra 1 allows for the closing parenthesis: the local prefix followed by ")" alone
        // has exactly debut.size() + 1 characters and must not pass.
        EXPECT_GT(message.size(), debut.size() + 1) << "the client's own description follows";
        if (debut.ends_with("("))
            EXPECT_TRUE(message.ends_with(")")) << message;
    }
}

TEST_F(FauxFournisseurs, UnFournisseurMuetEstInjoignableAuBoutDuDelai)
{
    // Long enough for a TLS handshake on a loaded machine: the request must reach the provider
    // before the limit cuts it.
    delais().http_modele_total = 4s;
    ReponsePreparee muette = en_json(json::object());
    // Holds the server thread after the request has arrived, until TearDown fires the signal or 60
    // seconds go by.
    muette.avant_envoi = [this] { m_liberer_serveur.attendre(60s); };
    preparer({ { AN + " /v1/models?limit=100", muette } });
    auto debut = std::chrono::steady_clock::now();
    auto resultat = verifier_modele({ "anthropic", "m", std::nullopt, "sk-ant" });
    // The bound sits between the client's limit of 4 seconds and the server's 60, so passing it
    // shows that the client gave up by itself, with ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 30s);
    ASSERT_TRUE(resultat.has_value());
    EXPECT_FALSE((*resultat)["ok"].get<bool>());
    std::string message = (*resultat)["message"];
    EXPECT_TRUE(message.starts_with("Anthropic est injoignable : ")) << message;
    // The request did reach the provider, so the limit expired while waiting for the answer and
    // not while connecting.
    EXPECT_EQ(cibles().size(), 1u);
}

TEST_F(FauxFournisseurs, UneListeDeModelesSansFinSArreteALaLimite)
{
    std::string bloc;
    // Each entry is 11 bytes, so the loop stops at 5958 entries, or 65538 bytes. Large blocks let
    // the body pass the size limit after roughly 250 of them, before the time limit can end the
    // test instead.
    while (bloc.size() < (64u << 10))
        bloc += R"({"id":"m"},)";
    ReponsePreparee sans_fin;
    sans_fin.morceaux = { R"({"data":[)" };
    // The function returns a block each time and not std::nullopt, so the body has no end. The
    // block is captured by copy because the answer itself is copied into the table and then to the
    // server.
    sans_fin.suite = [bloc]() -> std::optional<std::string> { return bloc; };
    // 5 MB: past an ordinary answer, within what a provider's model list may weigh.
    ReponsePreparee grosse = en_json({ { "data", { { { "id", "gros" }, { "description", std::string(5u << 20, 'd') } } } } });
    struct Cas {
        std::string nom;
        ReponsePreparee reponse;
        bool ok;
        std::string message;
        std::vector<std::string> modeles;
    };
    // The endless row expects an empty list although thousands of valid entries had arrived: a
    // truncated answer is dropped whole, not used in part.
    Cas const table[] = {
        { "sans fin", sans_fin, false, "La réponse dépasse 16 Mo : la requête a été arrêtée.", {} },
        { "grosse mais finie", grosse, true, "Ollama répond. 1 modèle disponible.", { "gros" } },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        recommencer();
        preparer({ { "127.0.0.1:11434 /v1/models", cas.reponse } });
        auto resultat = verifier_modele({ "custom", "m", std::string("http://127.0.0.1:11434/v1"), std::nullopt });
        ASSERT_TRUE(resultat.has_value());
        attendre_verification(*resultat, cas.ok, cas.message, cas.modeles);
    }
}

TEST(MessageStatutFournisseur, SuitLeTableauDesStatuts)
{
    struct Cas {
        long statut;
        std::string attendu;
    };
    // 401, 403, 404 and 429 have their own sentence. 499 and 500 mark the edge between the plain
    // "a répondu" wording and the server-problem one, and 599 checks the far end of that range.
    Cas const table[] = {
        { 401, "X refuse cette clé (401). Vérifiez qu’elle est complète et active." },
        { 403, "X refuse cette clé (403). Vérifiez qu’elle est complète et active." },
        { 404, "Adresse introuvable chez X (404). Vérifiez l’adresse du service." },
        { 429, "X limite les requêtes pour l’instant (429). Réessayez dans un instant." },
        { 302, "X a répondu 302." },
        { 400, "X a répondu 400." },
        { 499, "X a répondu 499." },
        { 500, "X rencontre un problème (500). Réessayez plus tard." },
        { 599, "X rencontre un problème (599). Réessayez plus tard." },
    };
    for (auto const& [statut, attendu] : table) {
        SCOPED_TRACE(statut);
        EXPECT_EQ(message_statut_fournisseur(statut, "X"), attendu);
    }
}

TEST(LireListeModeles, TrieParOctetsEtGardeChaqueIdentifiantUneFois)
{
    struct Cas {
        std::string nom;
        std::string corps;
        std::vector<std::string> attendu;
    };
    // A body of the wrong shape gives an empty list, not an error. Sorting compares bytes, not
    // letters: "B" (0x42) comes before "a" (0x61), and "é", which starts with 0xC3 in UTF-8, comes
    // after "z" (0x7A). The last row has equal identifiers that are not adjacent, so removing only
    // neighbours before sorting would miss one.
    Cas const table[] = {
        { "pas un objet", R"([{"id":"a"}])", {} },
        { "null", "null", {} },
        { "membre absent", R"({"models":[{"id":"a"}]})", {} },
        { "membre qui n’est pas une liste", R"({"data":{"id":"a"}})", {} },
        { "éléments ignorés", R"({"data":[1,"a",null,{"id":null},{"id":7},{"nom":"b"},{"id":"c"}]})", { "c" } },
        { "ordre des octets", R"({"data":[{"id":"é"},{"id":"z"},{"id":"B"},{"id":"a"},{"id":""}]})", { "", "B", "a", "z", "é" } },
        { "doublons non voisins", R"({"data":[{"id":"x"},{"id":"y"},{"id":"x"}]})", { "x", "y" } },
    };
    for (auto const& [nom, corps, attendu] : table) {
        SCOPED_TRACE(nom);
        auto valeur = analyser_json(corps);
        ASSERT_TRUE(valeur.has_value());
        EXPECT_EQ(lire_liste_modeles(*valeur, "data", "id"), attendu);
    }
}

TEST(TexteChampJson, DonneLeTexteDUnMembreChaine)
{
    EXPECT_EQ(texte_champ_json(json { { "id", "a" } }, "id"), "a");
    // A number is not turned into text: the caller gets no value, just as for a missing member or
    // for JSON that is not an object.
    EXPECT_EQ(texte_champ_json(json { { "id", 1 } }, "id"), std::nullopt);
    EXPECT_EQ(texte_champ_json(json { { "nom", "a" } }, "id"), std::nullopt);
    EXPECT_EQ(texte_champ_json(json("a"), "id"), std::nullopt);
}

TEST(FiltrerModelesOpenai, GardeLesModelesDeConversation)
{
    std::vector<std::string> const entree = { "", "chatgpt-4o", "dall-e-3", "GPT-4", "gpt-4.1", "o", "o3", "omni-moderation",
        "text-embedding-3", "whisper-1", "O1" };
    // The outcome follows the start of the name, with case respected: "gpt-4.1" stays and "GPT-4"
    // goes, "o3" stays and "O1" goes. "omni-moderation" stays because it begins with "o".
    std::vector<std::string> const attendu = { "chatgpt-4o", "gpt-4.1", "o", "o3", "omni-moderation" };
    EXPECT_EQ(filtrer_modeles_openai(entree), attendu);
}

TEST(NomService, PrendLaPremiereLigneQueLAdresseContient)
{
    struct Cas {
        std::string adresse;
        std::string nom;
    };
    // The match is a case-sensitive search anywhere in the address. The second row contains both
    // the Mistral host and "openai.com", and Mistral wins because its line is tried first, so
    // reordering the lines would change names. An address that matches none becomes "Le service".
    Cas const table[] = {
        { "https://api.mistral.ai/v1", "Mistral AI" },
        { "https://api.mistral.ai/openai.com", "Mistral AI" },
        { "https://api.openai.com/v1", "OpenAI" },
        { "https://api.deepseek.com/v1", "DeepSeek" },
        { "https://api.DeepSeek.com/v1", "Le service" },
        { "http://127.0.0.1:11434/v1", "Ollama" },
        { "http://localhost:1234/v1", "LM Studio" },
        { "https://api.x.ai/v1", "Le service" },
    };
    for (auto const& [adresse, nom] : table) {
        SCOPED_TRACE(adresse);
        EXPECT_EQ(nom_service(adresse), nom);
    }
}

TEST(DecoderConfigModele, RefuseCeQueLeRecordNAdmetPas)
{
    struct Cas {
        std::string texte;
        bool accepte;
    };
    // Provider and model are required strings. Address and key may be absent or null, but another
    // type is refused rather than ignored. Unknown members such as "autre" do no harm.
    Cas const table[] = {
        { R"({"fournisseur":"custom","modele":"m","baseUrl":"http://x","cle":"k","autre":1})", true },
        { R"({"fournisseur":"openrouter","modele":"m"})", true },
        { R"({"fournisseur":"openrouter","modele":"m","baseUrl":null,"cle":null})", true },
        { R"({"modele":"m"})", false },
        { R"({"fournisseur":"openrouter"})", false },
        { R"({"fournisseur":null,"modele":"m"})", false },
        { R"({"fournisseur":"openrouter","modele":null})", false },
        { R"({"fournisseur":3,"modele":"m"})", false },
        { R"({"fournisseur":"openrouter","modele":["m"]})", false },
        { R"({"fournisseur":"openrouter","modele":"m","cle":42})", false },
        { R"({"fournisseur":"openrouter","modele":"m","baseUrl":false})", false },
        { R"("openrouter")", false },
        { "null", false },
    };
    for (auto const& [texte, accepte] : table) {
        SCOPED_TRACE(texte);
        auto valeur = analyser_json_strict(texte);
        // Each text must be valid JSON, so that a refusal comes from the decoder and not from the
        // parser.
        ASSERT_TRUE(valeur.has_value());
        auto config = decoder_config_modele(*valeur);
        EXPECT_EQ(config.has_value(), accepte);
        // The second condition avoids reading an error from a result that holds a value; that case
        // has already failed the line above.
        if (!accepte && !config)
            EXPECT_FALSE(config.error().message().empty());
    }
}

// Decoding neither trims nor changes case. Spaces around the key and address are dealt with later,
// during verification, and " Custom" stays different from "custom".
TEST(DecoderConfigModele, GardeLesValeursTellesQuEnvoyees)
{
    auto valeur = analyser_json_strict(R"({"cle":" k ","baseUrl":" http://x/ ","modele":" m ","fournisseur":" Custom"})");
    ASSERT_TRUE(valeur.has_value());
    auto config = decoder_config_modele(*valeur);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->fournisseur, " Custom");
    EXPECT_EQ(config->modele, " m ");
    EXPECT_EQ(config->base_url, " http://x/ ");
    EXPECT_EQ(config->cle, " k ");

    // A null key and an address that is not given both end as std::nullopt, so later code has a
    // single form of absence to handle.
    auto sans = decoder_config_modele(json { { "fournisseur", "a" }, { "modele", "m" }, { "cle", nullptr } });
    ASSERT_TRUE(sans.has_value());
    EXPECT_EQ(sans->cle, std::nullopt);
    EXPECT_EQ(sans->base_url, std::nullopt);
}

TEST(DecoderConfigModele, UneCleDonneeDeuxFoisNAtteintPasLeDecodeur)
{
    // The page's arguments go through the strict parser first; a repeated key stops there.
    EXPECT_FALSE(analyser_json_strict(R"({"fournisseur":"a","modele":"m","fournisseur":"b"})").has_value());
    // The check also applies inside nested objects: here the outer object has one member and the
    // repeated key is one level down.
    EXPECT_FALSE(analyser_json_strict(R"({"config":{"fournisseur":"a","modele":"m","cle":"x","cle":"y"}})").has_value());
}
