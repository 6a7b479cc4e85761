#include "api/client.h"
#include "api/messages.h"
#include "api/voix.h"
#include "commun/delais.h"
#include "etat/etat.h"
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace kelo;
using kelo::tests::ReponsePreparee;
using kelo::tests::RequeteRecue;
using kelo::tests::ServeurHttp;

namespace {

ConnexionApi connexion_vers(ServeurHttp const& serveur, bool distant = false)
{
    return ConnexionApi { serveur.url(), "cle-0123456789abcdef", distant ? std::optional<std::string>("desktop:pc-salon") : std::nullopt,
        distant };
}

// A port on which nothing listens: a server's, once it is gone.
std::string url_fermee()
{
    std::string url;
    {
        ServeurHttp serveur([](RequeteRecue const&) { return ReponsePreparee {}; });
        url = serveur.url();
    }
    return url;
}

}

TEST(EncoderSegment, GardeLesNonReservesEtCodeLeReste)
{
    struct Cas {
        std::string texte;
        std::string attendu;
    };
    Cas const table[] = {
        { "a b/c", "a%20b%2Fc" },
        { "été", "%C3%A9t%C3%A9" },
        { "Run-1.x_y~Z09", "Run-1.x_y~Z09" },
        { "", "" },
        { "?#%+", "%3F%23%25%2B" },
    };
    for (auto const& [texte, attendu] : table) {
        SCOPED_TRACE(texte);
        EXPECT_EQ(encoder_segment(texte), attendu);
    }
}

TEST(ChampNombre, LitNombresEtTextesDecimaux)
{
    json const objet = json::parse(R"({"entier": 3, "negatif": -2, "flottant": 1.5, "texte": "1712345678.25",
        "exposant": "+1e3", "point": ".5", "espace": " 1", "vide": "", "mot": "abc", "nul": null, "vrai": true,
        "tableau": [1], "infini": "-Infinity", "nan": "NaN", "hexa": "0x10", "signe": "-", "fin_point": "2.",
        "enorme": "1e400", "minuscule": "1e-400", "exposant_vide": "1e"})");
    struct Cas {
        char const* cle;
        std::optional<double> attendu;
    };
    Cas const table[] = {
        { "entier", 3.0 }, { "negatif", -2.0 }, { "flottant", 1.5 }, { "texte", 1712345678.25 }, { "exposant", 1000.0 },
        { "point", 0.5 }, { "fin_point", 2.0 }, { "espace", std::nullopt }, { "vide", std::nullopt }, { "mot", std::nullopt },
        { "nul", std::nullopt }, { "vrai", std::nullopt }, { "tableau", std::nullopt }, { "absent", std::nullopt },
        { "infini", -std::numeric_limits<double>::infinity() }, { "hexa", std::nullopt }, { "signe", std::nullopt },
        { "enorme", std::numeric_limits<double>::infinity() }, { "minuscule", 0.0 }, { "exposant_vide", std::nullopt },
    };
    for (auto const& [cle, attendu] : table) {
        SCOPED_TRACE(cle);
        EXPECT_EQ(champ_nombre(objet, cle), attendu);
    }
    auto nan = champ_nombre(objet, "nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
    EXPECT_EQ(champ_nombre(json::array({ 1 }), "0"), std::nullopt);
}

TEST(TexteJson, SeulementLesChaines)
{
    EXPECT_EQ(texte_json(json("abc")), "abc");
    EXPECT_EQ(texte_json(json("")), "");
    for (json const& autre : { json(nullptr), json(true), json(4), json::array(), json::object() }) {
        SCOPED_TRACE(autre.dump());
        EXPECT_EQ(texte_json(autre), std::nullopt);
    }
}

TEST(ChoisirConnexion, SelonLeModeEtLeLien)
{
    struct Cas {
        char const* nom;
        SourcesConnexion sources;
        std::optional<ConnexionApi> attendu;
        std::string erreur;
    };
    std::string const non_connecte
        = "Le serveur Kelo n’est pas encore connecté : patientez un instant, ou Réglages › Kelo › Se reconnecter.";
    Cas const table[] = {
        { "serveur relié", { true, "https://kelo.example", "cle-serveur", std::nullopt, "desktop:poste" },
            ConnexionApi { "https://kelo.example", "cle-serveur", "desktop:poste", true }, "" },
        { "adresse sans clé, erreur connue", { true, "https://kelo.example", std::nullopt, "Tunnel fermé." }, std::nullopt,
            "Tunnel fermé." },
        { "clé sans adresse", { true, std::nullopt, "cle-serveur", std::nullopt }, std::nullopt, non_connecte },
        { "local configuré", { false, {}, {}, {}, "", "http://127.0.0.1:8642", "cle-locale-0123456789" },
            ConnexionApi { "http://127.0.0.1:8642", "cle-locale-0123456789", std::nullopt, false }, "" },
        { "local sans clé", { false, {}, {}, {}, "", "http://127.0.0.1:8642", std::nullopt }, std::nullopt,
            "L’API locale de Kelo n’est pas encore configurée : démarrez Kelo depuis l’application." },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        auto connexion = choisir_connexion(cas.sources);
        if (cas.attendu) {
            ASSERT_TRUE(connexion) << connexion.error().message();
            EXPECT_EQ(connexion->base_url, cas.attendu->base_url);
            EXPECT_EQ(connexion->cle, cas.attendu->cle);
            EXPECT_EQ(connexion->cle_session, cas.attendu->cle_session);
            EXPECT_EQ(connexion->distant, cas.attendu->distant);
        } else {
            ASSERT_FALSE(connexion);
            EXPECT_EQ(connexion.error().message(), cas.erreur);
        }
    }
}

TEST(ConnexionApi, LitServeurJsonPuisLeLienOuLeEnv)
{
    tests::DossierTemporaire dossier;
    Chemins chemins;
    chemins.kelo_home = dossier / "kelo";
    chemins.donnees_app = dossier / "donnees";
    Etat etat(chemins);

    // Local, .env with a key and the API disabled: still a connection, 0.0.0.0 reached on loopback.
    tests::ecrire(chemins.kelo_home / ".env",
        "API_SERVER_HOST=0.0.0.0\nAPI_SERVER_PORT=9001\nAPI_SERVER_KEY=0123456789abcdef\nAPI_SERVER_ENABLED=false\n");
    auto locale = connexion_api(etat);
    ASSERT_TRUE(locale) << locale.error().message();
    EXPECT_EQ(locale->base_url, "http://127.0.0.1:9001");
    EXPECT_EQ(locale->cle, "0123456789abcdef");
    EXPECT_FALSE(locale->cle_session);
    EXPECT_FALSE(locale->distant);

    // A server mode: the link decides, the .env is not looked at.
    tests::ecrire(chemins.donnees_app / "serveur.json", R"({"mode": "direct", "url": "https://kelo.example"})");
    auto sans_lien = connexion_api(etat);
    ASSERT_FALSE(sans_lien);
    EXPECT_EQ(sans_lien.error().message(),
        "Le serveur Kelo n’est pas encore connecté : patientez un instant, ou Réglages › Kelo › Se reconnecter.");
    etat.lien_distant.avec([](LienDistant& lien) {
        lien.url = "https://kelo.example";
        lien.cle = "cle-serveur";
    });
    tests::VariableTemporaire ordinateur("COMPUTERNAME", "PC-SALON");
    auto distante = connexion_api(etat);
    ASSERT_TRUE(distante) << distante.error().message();
    EXPECT_EQ(distante->base_url, "https://kelo.example");
    EXPECT_EQ(distante->cle, "cle-serveur");
    EXPECT_EQ(distante->cle_session, "desktop:pc-salon");
    EXPECT_TRUE(distante->distant);
}

// A direct link pinned to the address it was checked at: every request of the agent's API goes
// there, never where the client's own look-up of the name would lead (the decoy on 127.0.0.1).
TEST(ConnexionApi, LienEpingleAtteintLAdresseVerifiee)
{
    auto repondre = [](RequeteRecue const&) { return ReponsePreparee { .statut = 200, .corps = "{}" }; };
    auto paire = kelo::tests::paire_sur_un_port(repondre, repondre);
    std::string const port = std::to_string(paire.port());
    tests::DossierTemporaire dossier;
    Chemins chemins;
    chemins.kelo_home = dossier / "kelo";
    chemins.donnees_app = dossier / "donnees";
    Etat etat(chemins);
    tests::ecrire(chemins.donnees_app / "serveur.json", R"({"mode": "direct", "url": "http://localhost:)" + port + R"("})");
    etat.lien_distant.avec([&](LienDistant& lien) {
        lien.url = "http://localhost:" + port;
        lien.cle = "cle-serveur-0123456789";
        lien.epinglage = { "localhost:" + port + ":127.0.0.2" };
    });

    auto connexion = connexion_api(etat);
    ASSERT_TRUE(connexion) << connexion.error().message();
    auto reponse = envoyer_api(requete_api(*connexion, "GET", "/v1/capabilities"), *connexion);
    ASSERT_TRUE(reponse) << reponse.error().erreur.message();
    ASSERT_EQ(paire.vise->nombre_requetes(), 1u);
    EXPECT_EQ(paire.vise->requetes()[0].entete("authorization"), "Bearer cle-serveur-0123456789");
    EXPECT_EQ(paire.leurre->nombre_requetes(), 0u);
}

TEST(RequeteApi, FormeDesEntetesEtDuCorps)
{
    ServeurHttp serveur([](RequeteRecue const&) { return ReponsePreparee { .statut = 200, .corps = "{}" }; });
    for (bool distant : { false, true }) {
        SCOPED_TRACE(distant ? "serveur" : "local");
        ConnexionApi connexion = connexion_vers(serveur, distant);
        auto requete = requete_api(connexion, "POST", "/v1/runs/abc/stop");
        EXPECT_EQ(requete.options.connexion, distant ? delais().api_connexion_distante : delais().api_connexion_locale);
        EXPECT_FALSE(requete.options.total);
        EXPECT_FALSE(requete.options.avec_agent_utilisateur);
        avec_corps_json(requete, json { { "b", 1 }, { "a", "é" } });
        ASSERT_TRUE(envoyer_api(requete, connexion));
        auto recue = serveur.requetes().back();
        EXPECT_EQ(recue.methode, "POST");
        EXPECT_EQ(recue.cible, "/v1/runs/abc/stop");
        EXPECT_EQ(recue.entete("authorization"), "Bearer cle-0123456789abcdef");
        EXPECT_EQ(recue.entete("x-kelo-session-key"), distant ? "desktop:pc-salon" : "");
        EXPECT_EQ(recue.entetes.count("x-kelo-session-key"), distant ? 1u : 0u);
        EXPECT_EQ(recue.entetes.count("user-agent"), 0u);
        EXPECT_EQ(recue.entete("content-type"), "application/json");
        EXPECT_EQ(recue.corps, R"({"b":1,"a":"é"})");
    }
}

TEST(RequeteApi, LaLimiteDeTempsCouvreLEchange)
{
    tests::DossierTemporaire inutile;
    kelo::Signal liberer;
    ServeurHttp serveur([&](RequeteRecue const&) {
        return ReponsePreparee { .statut = 200, .corps = "{}", .avant_envoi = [&] { liberer.attendre(std::chrono::seconds(5)); } };
    });
    ConnexionApi connexion = connexion_vers(serveur);
    auto requete = requete_api(connexion, "GET", "/v1/runs/x");
    requete.options.total = std::chrono::milliseconds(300);
    auto debut = std::chrono::steady_clock::now();
    auto reponse = envoyer_api(requete, connexion);
    auto duree = std::chrono::steady_clock::now() - debut;
    liberer.declencher();
    ASSERT_FALSE(reponse);
    EXPECT_FALSE(reponse.error().kelo);
    EXPECT_LT(duree, std::chrono::seconds(3));
    EXPECT_TRUE(reponse.error().erreur.message().starts_with("Kelo ne répond pas sur cet ordinateur ("))
        << reponse.error().erreur.message();
}

TEST(RequeteApi, CleAvecCaractereDeControleEchoueSansRienEnvoyer)
{
    ServeurHttp serveur([](RequeteRecue const&) { return ReponsePreparee { .statut = 200, .corps = "{}" }; });
    for (std::string cle : { std::string("cle\r\nX-Injecte: 1"), std::string("cle\x01"), std::string("cle\x7f") }) {
        SCOPED_TRACE(json(cle).dump());
        ConnexionApi connexion = connexion_vers(serveur);
        connexion.cle = cle;
        auto reponse = envoyer_api(requete_api(connexion, "GET", "/v1/capabilities"), connexion);
        ASSERT_FALSE(reponse);
        EXPECT_EQ(reponse.error().erreur.message(), "Kelo ne répond pas sur cet ordinateur (invalid header value).");
    }
    EXPECT_EQ(serveur.nombre_requetes(), 0u);
}

TEST(ErreurTransport, ConnexionRefuseeSelonLeMode)
{
    std::string url = url_fermee();
    struct Cas {
        bool distant;
        std::string attendu;
    };
    Cas const table[] = {
        { false, "Kelo ne répond pas sur cet ordinateur (Connection refused (os error 111))." },
        { true, "Le serveur Kelo ne répond pas (Connection refused (os error 111)). La connexion se rétablit toute seule ; "
                "sinon, Réglages › Kelo › Se reconnecter." },
    };
    for (auto const& [distant, attendu] : table) {
        SCOPED_TRACE(distant);
        ConnexionApi connexion { url, "cle-0123456789abcdef", std::nullopt, distant };
        auto reponse = envoyer_api(requete_api(connexion, "GET", "/v1/runs/x"), connexion);
        ASSERT_FALSE(reponse);
        EXPECT_FALSE(reponse.error().kelo);
        EXPECT_EQ(reponse.error().erreur.message(), attendu);
    }
}

TEST(ErreurTransport, RetireLAdresseDeLaDescription)
{
    EchecHttp echec { GenreEchecHttp::Requete, "error sending request for url (http://127.0.0.1:1/v1/runs)", 0 };
    EXPECT_EQ(erreur_transport(false, echec, "http://127.0.0.1:1/v1/runs").message(),
        "Kelo ne répond pas sur cet ordinateur (error sending request).");
    ConnexionApi invalide { "http://::1:8642", "cle-0123456789abcdef", std::nullopt, false };
    auto reponse = envoyer_api(requete_api(invalide, "GET", "/v1/runs"), invalide);
    ASSERT_FALSE(reponse);
    EXPECT_EQ(reponse.error().erreur.message().find("::1:8642"), std::string::npos) << reponse.error().erreur.message();
    EXPECT_TRUE(reponse.error().erreur.message().starts_with("Kelo ne répond pas sur cet ordinateur ("));
}

TEST(ErreurTransport, UneReponseSansFinNEstPasUnSilence)
{
    std::string const bloc(64u << 10, 'x');
    ServeurHttp serveur([&](RequeteRecue const&) {
        return ReponsePreparee { .suite = [&]() -> std::optional<std::string> { return bloc; } };
    });
    for (bool distant : { false, true }) {
        SCOPED_TRACE(distant);
        ConnexionApi connexion = connexion_vers(serveur, distant);
        auto requete = requete_api(connexion, "GET", "/v1/runs/x");
        requete.options.total = std::chrono::seconds(60); // a guard only
        auto reponse = envoyer_api(requete, connexion);
        ASSERT_FALSE(reponse);
        EXPECT_FALSE(reponse.error().kelo);
        EXPECT_EQ(reponse.error().erreur.message(), "La réponse dépasse 4 Mo : la requête a été arrêtée.");
    }
}

TEST(RequeteApi, MessagesEtVoixPeuventPeserPlusQuUneReponseOrdinaire)
{
    // 5 MB: past an ordinary JSON answer, within what a conversation's messages and speech may weigh.
    std::string const long_texte(5u << 20, 'm');
    std::string const messages = json { { "data", json::array({ { { "role", "assistant" }, { "content", long_texte } } }) } }.dump();
    ServeurHttp serveur([&](RequeteRecue const& r) {
        return ReponsePreparee { .corps = r.cible.ends_with("/messages") ? messages : long_texte };
    });
    ConnexionApi connexion = connexion_vers(serveur);
    auto lus = lire_messages(connexion, "s");
    ASSERT_TRUE(lus) << lus.error().erreur.message();
    ASSERT_EQ(lus->size(), 1u);
    EXPECT_EQ(lus->front().contenu.size(), long_texte.size());
    auto voix = demander_voix(connexion, "Bonjour", std::nullopt, "mp3");
    ASSERT_TRUE(voix) << voix.error().erreur.message();
    EXPECT_EQ(voix->size(), long_texte.size());
    // The same size on an ordinary request is refused.
    auto ordinaire = envoyer_api(requete_api(connexion, "GET", "/v1/capabilities"), connexion);
    ASSERT_FALSE(ordinaire);
    EXPECT_EQ(ordinaire.error().erreur.message(), "La réponse dépasse 4 Mo : la requête a été arrêtée.");
}

TEST(VerifierReponse, TableDesStatutsEtDesCodes)
{
    std::string const mille(1000, 'x');
    struct Cas {
        int statut;
        std::string corps;
        bool distant;
        std::optional<std::string> code;
        std::string message;
        std::string texte;
    };
    auto erreur = [](char const* code, char const* message) {
        return json { { "error", { { "code", code }, { "message", message } } } }.dump();
    };
    Cas const table[] = {
        { 400, erreur("invalid_title", "title already in use"), false, "invalid_title", "title already in use",
            "Une autre conversation porte déjà ce titre." },
        { 400, erreur("invalid_title", "Title Already In Use"), false, "invalid_title", "Title Already In Use",
            "Kelo refuse ce titre (Title Already In Use)." },
        { 400, erreur("invalid_title", "title too long"), false, "invalid_title", "title too long", "Ce titre est trop long." },
        { 400, erreur("invalid_input", "empty"), false, "invalid_input", "empty", "Rien à lire à voix haute." },
        { 400, erreur("autre", "non"), false, "autre", "non", "Kelo a répondu 400 : non" },
        { 401, erreur("unauthorized", "bad key"), true, "unauthorized", "bad key",
            "Le serveur Kelo refuse la clé : appairez-le de nouveau (Réglages › Kelo)." },
        { 401, "", false, std::nullopt, "", "Kelo a refusé la clé de l’API locale. Redémarrez Kelo depuis les réglages." },
        { 403, "interdit", true, std::nullopt, "interdit",
            "Le serveur Kelo refuse la clé : appairez-le de nouveau (Réglages › Kelo)." },
        { 404, erreur("session_not_found", "gone"), false, "session_not_found", "gone",
            "Cette conversation n’existe plus dans Kelo." },
        { 404, erreur("run_not_found", "gone"), false, "run_not_found", "gone", "Kelo a répondu 404 : gone" },
        { 409, erreur("session_active_turn", "busy"), false, "session_active_turn", "busy",
            "Kelo travaille encore dans cette conversation : réessayez quand sa tâche est finie." },
        { 429, "trop", true, std::nullopt, "trop", "Kelo est déjà occupé par plusieurs tâches. Réessayez dans un instant." },
        { 502, erreur("tts_failed", "boom"), false, "tts_failed", "boom", "La voix de Kelo a échoué : boom" },
        { 502, erreur("bad_gateway", "boom"), false, "bad_gateway", "boom", "Kelo a répondu 502 : boom" },
        { 503, erreur("tts_unavailable", "off"), false, "tts_unavailable", "off", "Voix de Kelo indisponible : off" },
        { 503, R"({"error":{"code":7,"message":"démarrage"}})", false, std::nullopt, "démarrage",
            "Kelo n’est pas prêt (démarrage)." },
        { 500, "panne\xff", false, std::nullopt, "panne\xEF\xBF\xBD", "Kelo a répondu 500 : panne\xEF\xBF\xBD" },
        { 500, mille, false, std::nullopt, std::string(300, 'x'), "Kelo a répondu 500 : " + std::string(300, 'x') },
        { 500, R"({"error":{"message":""}})", false, std::nullopt, "", "Kelo a répondu 500 : " },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(std::to_string(cas.statut) + " " + cas.corps.substr(0, 60));
        ServeurHttp serveur([&](RequeteRecue const&) { return ReponsePreparee { .statut = cas.statut, .corps = cas.corps }; });
        ConnexionApi connexion = connexion_vers(serveur, cas.distant);
        auto reponse = envoyer_api(requete_api(connexion, "GET", "/api/sessions/x"), connexion);
        ASSERT_FALSE(reponse);
        ASSERT_TRUE(reponse.error().kelo);
        ErreurKelo const& kelo = *reponse.error().kelo;
        EXPECT_EQ(kelo.statut, cas.statut);
        EXPECT_EQ(kelo.code, cas.code);
        EXPECT_EQ(kelo.message, cas.message);
        EXPECT_EQ(kelo.texte, cas.texte);
        EXPECT_EQ(reponse.error().erreur.message(), cas.texte);
        EXPECT_TRUE(reponse.error().erreur.pour_journal().find("ErreurKelo") != std::string::npos);
    }
}

TEST(VerifierReponse, UnSuccesPasseTelQuel)
{
    ServeurHttp serveur([](RequeteRecue const&) { return ReponsePreparee { .statut = 204, .corps = "" }; });
    ConnexionApi connexion = connexion_vers(serveur);
    auto reponse = envoyer_api(requete_api(connexion, "GET", "/v1/x"), connexion);
    ASSERT_TRUE(reponse);
    EXPECT_EQ(reponse->statut, 204);
}

TEST(LireCapacites, RienQuandLAgentNePeutRepondre)
{
    ServeurHttp absent([](RequeteRecue const&) { return ReponsePreparee { .statut = 404, .corps = "{}" }; });
    ServeurHttp pas_json([](RequeteRecue const&) { return ReponsePreparee { .statut = 200, .corps = "<html>" }; });
    ServeurHttp bon([](RequeteRecue const&) { return ReponsePreparee { .statut = 200, .corps = R"({"voice":true})" }; });
    EXPECT_EQ(lire_capacites(connexion_vers(absent)), std::nullopt);
    EXPECT_EQ(lire_capacites(connexion_vers(pas_json)), std::nullopt);
    EXPECT_EQ(lire_capacites(ConnexionApi { url_fermee(), "cle-0123456789abcdef", std::nullopt, false }), std::nullopt);
    auto capacites = lire_capacites(connexion_vers(bon));
    ASSERT_TRUE(capacites);
    EXPECT_EQ(*capacites, json::parse(R"({"voice":true})"));
    EXPECT_EQ(bon.requetes().back().cible, "/v1/capabilities");
}

TEST(LireMessage, RegleDesChamps)
{
    struct Cas {
        char const* agent;
        std::optional<MessageConversation> attendu;
    };
    Cas const table[] = {
        { R"({"role":"user","content":[{"text":"a"},{"type":"image"},{"text":"b"},"x",{"text":3}]})",
            MessageConversation { "user", "a b", std::nullopt, std::nullopt } },
        { R"({"role":"assistant","content":null,"timestamp":"1712.5"})",
            MessageConversation { "assistant", "", std::nullopt, 1712.5 } },
        { R"({"role":"assistant","content":{"text":"x"},"timestamp":12})", MessageConversation { "assistant", "", std::nullopt, 12.0 } },
        { R"({"role":"assistant","content":7})", MessageConversation { "assistant", "", std::nullopt, std::nullopt } },
        { R"({"role":"tool","tool_name":"terminal","content":"ok"})", MessageConversation { "tool", "ok", "terminal", std::nullopt } },
        { R"({"role":"tool","tool_name":5,"content":[]})", MessageConversation { "tool", "", std::nullopt, std::nullopt } },
        { R"({"role":"system","content":"secret"})", std::nullopt },
        { R"({"content":"sans rôle"})", std::nullopt },
        { R"({"role":3,"content":"x"})", std::nullopt },
        { R"("texte")", std::nullopt },
    };
    for (auto const& [agent, attendu] : table) {
        SCOPED_TRACE(agent);
        EXPECT_EQ(lire_message(json::parse(agent)), attendu);
    }
    EXPECT_EQ(json_compact(en_json(MessageConversation { "tool", "ok", "terminal", 1.5 })),
        R"({"role":"tool","contenu":"ok","outil":"terminal","horodatage":1.5})");
    EXPECT_EQ(json_compact(en_json(MessageConversation { "user", "a", std::nullopt, std::nullopt })),
        R"({"role":"user","contenu":"a","outil":null,"horodatage":null})");
}

TEST(LireMessages, CheminCodeEtReponsesMalFormees)
{
    struct Cas {
        int statut;
        std::string corps;
        std::size_t nombre;
        std::string erreur;
    };
    Cas const table[] = {
        { 200, R"({"data":[{"role":"user","content":"a"},{"role":"system","content":"s"},{"nope":1},{"role":"assistant","content":"b"}]})",
            2, "" },
        { 200, R"({"data":{"role":"user"}})", 0, "" },
        { 200, R"([{"role":"user","content":"a"}])", 0, "" },
        { 200, R"({})", 0, "" },
        { 200, "pas du json", 0, "JSON invalide" },
        // The parser alone would read the text before a NUL as the whole body.
        { 200, std::string("123\0", 4), 0, "JSON invalide : caractère nul" },
        { 200, std::string(R"({"data":[{"role":"user","content":"a"}]})") + '\0' + "x", 0, "JSON invalide : caractère nul" },
        { 404, R"({"error":{"code":"session_not_found","message":"x"}})", 0, "Cette conversation n’existe plus dans Kelo." },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.corps);
        ServeurHttp serveur([&](RequeteRecue const&) { return ReponsePreparee { .statut = cas.statut, .corps = cas.corps }; });
        auto messages = lire_messages(connexion_vers(serveur), "a b/c");
        EXPECT_EQ(serveur.requetes().at(0).cible, "/api/sessions/a%20b%2Fc/messages");
        EXPECT_EQ(serveur.requetes().at(0).methode, "GET");
        if (cas.erreur.empty()) {
            ASSERT_TRUE(messages) << messages.error().erreur.message();
            EXPECT_EQ(messages->size(), cas.nombre);
        } else {
            ASSERT_FALSE(messages);
            EXPECT_EQ(messages.error().erreur.message(), cas.erreur);
        }
    }
}
