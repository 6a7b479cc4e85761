#include "agent/passerelle.h"
#include "agent_factice/agent_factice.h"
#include "commun/delais.h"
#include "outils/serveur_http.h"
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace kelo;
using kelo::tests::AgentFactice;
using kelo::tests::DossierTemporaire;
using kelo::tests::ecrire;
using kelo::tests::lire;
namespace fs = std::filesystem;

namespace {

// The leading newline sets the banner apart from a previous run whose last line was left
// unfinished.
std::string const banniere = "\n=== Kelo Desktop : démarrage de la passerelle (1700000000) ===\n";

}

// Known phrases are looked for without regard to case in the last 80 lines after the last banner.
// A match decides the sentence, even over code 78. Without a match, 78 means a configuration
// problem, and other codes are quoted with the last line that isn't blank.
TEST(ExpliquerArret, ChoisitLaPhraseSelonLaFinDuJournal)
{
    std::string const autre_passerelle = "Une autre passerelle Kelo tourne déjà pour ce dossier, sans l’API locale. Redémarrez-la "
                                         "(kelo gateway restart, ou arrêtez-la avec kelo gateway stop), puis réessayez.";
    std::string const port_pris = "Le port de l’API locale est déjà pris par un autre programme.";
    std::string const cle = "La clé de l’API locale a été refusée par Kelo.";
    std::string const configuration = "Kelo refuse de démarrer à cause de sa configuration (voir les journaux techniques).";
    // 500 characters, so the 240 kept in the quoted line are a real cut.
    std::string longue(500, 'z');
    std::string beaucoup;
    // These 85 lines follow the "address already in use" line and push it out of the window: the
    // last 80 lines run from "ligne 5" to "ligne 84". The port sentence must therefore not appear,
    // and "ligne 84" is quoted.
    for (int i = 0; i < 85; ++i)
        beaucoup += "ligne " + std::to_string(i) + "\n";
    struct Cas {
        std::string nom;
        std::string journal;
        int code;
        std::string attendu;
    };
    // Some rows fix edge cases. A phrase before the last banner belongs to an earlier run and is
    // ignored. A log without a banner is searched as a whole. A run that printed nothing has the
    // banner itself as its last line, so that is quoted. One invalid UTF-8 byte makes the log
    // count as empty, so even its readable port phrase is not found.
    Cas const table[] = {
        { "adresse prise", banniere + "OSError: [Errno 98] ADDRESS Already In Use\n", 1, port_pris },
        { "port et in use", banniere + "import failed: resource in use\n", 1, port_pris },
        { "cle refusee", banniere + "error: api_server_KEY is too short\n", 1, cle },
        { "avant la derniere banniere", "Address already in use\n" + banniere + "fini\n", 5, "La passerelle s’est arrêtée (code 5). fini" },
        { "78 sans phrase", banniere + "bad yaml\n", 78, configuration },
        { "78 et deja lancee", banniere + "Gateway already running (pid 12)\n", 78, autre_passerelle },
        { "supervised", banniere + "Gateway is SUPERVISED by systemd\n", 1, autre_passerelle },
        { "--replace", banniere + "use --replace to take over\n", 1, autre_passerelle },
        { "muette", banniere, 3, "La passerelle s’est arrêtée (code 3). === Kelo Desktop : démarrage de la passerelle (1700000000) ===" },
        { "derniere ligne longue", banniere + "  " + longue + "  \n\n  \n", 2, "La passerelle s’est arrêtée (code 2). " + longue.substr(0, 240) },
        { "plus de 80 lignes", banniere + "address already in use\n" + beaucoup, 4, "La passerelle s’est arrêtée (code 4). ligne 84" },
        { "sans banniere", "Address already in use\nautre\n", 1, port_pris },
        { "code negatif", banniere + "fin\r\n", -1073741510, "La passerelle s’est arrêtée (code -1073741510). fin" },
        { "journal illisible", banniere + "address already in use\xFF\n", 9, "La passerelle s’est arrêtée (code 9). " },
        { "journal vide", "", 9, "La passerelle s’est arrêtée (code 9). " },
        { "majuscules unicode", banniere + "ÉCHEC: ADDRESS ALREADY IN USE\n", 1, port_pris },
    };
    for (auto const& [nom, journal, code, attendu] : table) {
        // Names the row in a failure, since all rows reach the same EXPECT_EQ.
        SCOPED_TRACE(nom);
        EXPECT_EQ(expliquer_arret(journal, code), attendu);
    }
}

// Trims both ends, then keeps at most 240 characters. An absent line stays absent and doesn't
// become an empty string.
TEST(ExtraitLigne, RogneEtCoupeEnCaracteres)
{
    EXPECT_EQ(extrait_ligne(std::nullopt), std::nullopt);
    EXPECT_EQ(extrait_ligne("  court \t"), "court");
    std::string accents;
    for (int i = 0; i < 300; ++i)
        accents += "é";
    // "é" takes two bytes in UTF-8, so 240 characters are 480 bytes. A cut counted in bytes would
    // keep 120 letters, and with an odd limit would split one.
    EXPECT_EQ(extrait_ligne(accents), accents.substr(0, 480));
}

// The four API_SERVER_ settings are rewritten where they first stand, and the missing ones are
// added at the end in the order ENABLED, HOST, KEY, PORT. Other lines keep their text and place.
TEST(ReecrireEnv, RemplaceEnPlaceEtAjouteLeReste)
{
    std::string const cle(64, 'c');
    ApiLocale api { .hote = "0.0.0.0", .cle = cle, .port = 9000, .active = false };
    struct Cas {
        std::string nom;
        std::string ancien;
        ApiLocale api;
        std::string attendu;
    };
    Cas const table[] = {
        { "fichier absent", "", { .cle = cle },
            "API_SERVER_ENABLED=true\nAPI_SERVER_HOST=127.0.0.1\nAPI_SERVER_KEY=" + cle + "\nAPI_SERVER_PORT=8642\n" },
        { "commentaires et autres cles", "# mes reglages\r\nOPENAI_API_KEY=sk\r\nAPI_SERVER_PORT=9000\r\nAPI_SERVER_ENABLED=false\r\n", api,
            "# mes reglages\nOPENAI_API_KEY=sk\nAPI_SERVER_PORT=9000\nAPI_SERVER_ENABLED=true\nAPI_SERVER_HOST=127.0.0.1\nAPI_SERVER_KEY=" + cle + "\n" },
        { "export remplace sans le mot", "export API_SERVER_HOST=0.0.0.0\n", api,
            "API_SERVER_HOST=127.0.0.1\nAPI_SERVER_ENABLED=true\nAPI_SERVER_KEY=" + cle + "\nAPI_SERVER_PORT=9000\n" },
        { "une ligne en double ne survit pas", "API_SERVER_HOST=127.0.0.1\nX=1\nAPI_SERVER_HOST=0.0.0.0\nexport API_SERVER_HOST=0.0.0.0\n", api,
            "API_SERVER_HOST=127.0.0.1\nX=1\nAPI_SERVER_ENABLED=true\nAPI_SERVER_KEY=" + cle + "\nAPI_SERVER_PORT=9000\n" },
        { "autres valeurs intactes", "CHEMIN=\"C:\\\\Kelo\\\\bin\"\nDIT=\"a\\\"b\"\nAPI_SERVER_KEY=" + cle + "\n", api,
            "CHEMIN=\"C:\\\\Kelo\\\\bin\"\nDIT=\"a\\\"b\"\nAPI_SERVER_KEY=" + cle + "\nAPI_SERVER_ENABLED=true\nAPI_SERVER_HOST=127.0.0.1\nAPI_SERVER_PORT=9000\n" },
        { "ligne invalide gardee", "pas une ligne\n# API_SERVER_PORT=1\n", { .cle = cle, .port = 1 },
            "pas une ligne\n# API_SERVER_PORT=1\nAPI_SERVER_ENABLED=true\nAPI_SERVER_HOST=127.0.0.1\nAPI_SERVER_KEY=" + cle + "\nAPI_SERVER_PORT=1\n" },
    };
    for (auto const& [nom, ancien, parametres, attendu] : table) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(reecrire_env(ancien, parametres), attendu);
    }
}

// reecrire_env and lire_api_locale must agree on quoting: a key that is written and read back has
// to come out byte for byte, or clients would send another key than the one configured.
TEST(ReecrireEnv, UneCleGardeeSeRelitALIdentique)
{
    // Past the plain first key, these hold characters that .env syntax can treat specially: a #
    // after a space, backslashes, and both kinds of quotes within one value.
    std::string const cles[] = {
        "0123456789abcdef0123",
        "cle avec # et espaces",
        "cle\\avec\\barres\\obliques",
        "cle\"avec\"guillemets\"x",
        "cle'et\"les\\deux'xxxxxx",
    };
    for (auto const& cle : cles) {
        SCOPED_TRACE(cle);
        // A new directory per key, so a value left by the previous round can't satisfy the check.
        DossierTemporaire dossier;
        ecrire(dossier / ".env", reecrire_env("", ApiLocale { .cle = cle }));
        // The field is an optional, so a key that was not read at all fails this comparison too.
        EXPECT_EQ(lire_api_locale(dossier.chemin()).cle, cle);
        // A second rewrite keeps it too.
        ecrire(dossier / ".env", reecrire_env(lire(dossier / ".env"), lire_api_locale(dossier.chemin())));
        EXPECT_EQ(lire_api_locale(dossier.chemin()).cle, cle);
    }
}

// On a home without .env, activation creates the directories, makes a key and writes the four
// settings with the default port 8642.
TEST(ActiverApiLocale, EcritUnFichierPriveAvecUneCleNeuve)
{
    DossierTemporaire dossier;
    // Two levels that the test doesn't create, so activation has to make the parents as well.
    fs::path home = dossier / "kelo" / "sous";
    auto api = activer_api_locale(home);
    ASSERT_TRUE(api) << api.error().message();
    EXPECT_TRUE(api->active);
    EXPECT_EQ(api->hote, "127.0.0.1");
    EXPECT_EQ(api->port, 8642);
    ASSERT_TRUE(api->cle);
    EXPECT_EQ(api->cle->size(), 64u);
    // Together with the size this pins the form of a generated key: 64 lower-case hexadecimal
    // digits, room for 32 bytes.
    EXPECT_EQ(api->cle->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(lire(home / ".env"), "API_SERVER_ENABLED=true\nAPI_SERVER_HOST=127.0.0.1\nAPI_SERVER_KEY=" + *api->cle + "\nAPI_SERVER_PORT=8642\n");
    struct stat etat {};
    // Fatal on purpose: if stat failed, the mode below would be read from a zeroed structure.
    ASSERT_EQ(::stat((home / ".env").c_str(), &etat), 0);
    // The mask drops the file type bits. 0600 gives read and write to the owner alone, which
    // matters because the file holds the key.
    EXPECT_EQ(etat.st_mode & 0777, 0600u);
    for (auto const& entree : fs::directory_iterator(home))
        EXPECT_EQ(entree.path().filename(), ".env") << "no temporary file is left";

    auto autre = activer_api_locale(dossier / "autre");
    ASSERT_TRUE(autre);
    // A second home must get another key, which rules out a constant built into the program.
    EXPECT_NE(autre->cle, api->cle);
}

// Activation on an existing .env keeps the key and the port, but sets the host back to loopback
// and narrows the file mode.
TEST(ActiverApiLocale, GardeCleEtPortEtResserreLesDroits)
{
    DossierTemporaire dossier;
    // Neither 64 long nor hexadecimal: an existing key is kept without being held to the form of a
    // generated one.
    std::string const cle = "une-cle-de-seize-octets";
    ecrire(dossier / ".env", "API_SERVER_HOST=0.0.0.0\nAPI_SERVER_KEY=" + cle + "\nAPI_SERVER_PORT=9000\nAPI_SERVER_ENABLED=1\n");
    // Starts from a file that others can read, so 0600 at the end must come from the activation
    // and not from the umask.
    fs::permissions(dossier / ".env", fs::perms(0644));
    auto api = activer_api_locale(dossier.chemin());
    ASSERT_TRUE(api);
    // Compares the whole structure, so a field changed by mistake shows up. The outer parentheses
    // are needed: the preprocessor would otherwise split the braces at their commas into several
    // macro arguments.
    EXPECT_EQ(*api, (ApiLocale { .hote = "127.0.0.1", .cle = cle, .port = 9000, .active = true }));
    struct stat etat {};
    ASSERT_EQ(::stat((dossier / ".env").c_str(), &etat), 0);
    EXPECT_EQ(etat.st_mode & 0777, 0600u);
}

// If .env can't be read as text, activation must stop before writing. Going on as if the file were
// empty would replace it with the four settings and lose the user's other keys.
TEST(ActiverApiLocale, UnFichierQuiNEstPasDuTexteNEstPasEcrase)
{
    DossierTemporaire dossier;
    // The bytes FF and FE can't occur in valid UTF-8. The first line is a setting worth keeping.
    std::string const contenu = "OPENAI_API_KEY=sk\n\xFF\xFE\n";
    ecrire(dossier / ".env", contenu);
    auto api = activer_api_locale(dossier.chemin());
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error().message(), "lecture du .env");
    // Compared byte for byte, invalid bytes included.
    EXPECT_EQ(lire(dossier / ".env"), contenu);
}

// Three conditions must hold together: active, a key present, and a loopback host.
TEST(ApiLocaleUtilisable, ExigeActiveCleEtBoucleLocale)
{
    std::string const cle = "0123456789abcdef";
    struct Cas {
        ApiLocale api;
        bool attendu;
    };
    Cas const table[] = {
        { { .hote = "127.0.0.1", .cle = cle, .active = true }, true },
        { { .hote = "localhost", .cle = cle, .active = true }, true },
        { { .hote = "::1", .cle = cle, .active = true }, true },
        { { .hote = "0.0.0.0", .cle = cle, .active = true }, false },
        { { .hote = "", .cle = cle, .active = true }, false },
        { { .hote = "127.0.0.1", .active = true }, false },
        { { .hote = "127.0.0.1", .cle = cle, .active = false }, false },
    };
    for (auto const& [api, attendu] : table) {
        // The last two rows share their host with the first, so this trace alone doesn't tell them
        // apart.
        SCOPED_TRACE(api.hote);
        EXPECT_EQ(api_locale_utilisable(api), attendu);
    }
}

// The service counts as installed once gateway-service holds a file with the .vbs extension in
// either case. A missing directory gives false, not an error, and another file in it isn't enough.
TEST(ServicePasserelle, ReconnaitUnScriptVbs)
{
    DossierTemporaire dossier;
    EXPECT_FALSE(service_passerelle_installe(dossier.chemin()));
    ecrire(dossier / "gateway-service" / "lisez-moi.txt", "");
    EXPECT_FALSE(service_passerelle_installe(dossier.chemin()));
    ecrire(dossier / "gateway-service" / "kelo-gateway.VBS", "");
    EXPECT_TRUE(service_passerelle_installe(dossier.chemin()));
}

namespace {

// Short limits for the runs against the stand-in, restored afterwards.
class Passerelle : public ::testing::Test {
protected:
    // The values are ceilings on waiting, not pauses, so a passing test need not use them up. A
    // test may lower some again after this has run.
    void SetUp() override
    {
        // Copied before the first change. delais() gives access to one shared object, so without
        // this copy the short limits would reach the tests that run afterwards.
        m_delais = delais();
        delais().attente_passerelle = std::chrono::seconds(20);
        delais().attente_tache_planifiee = std::chrono::seconds(20);
        delais().pas_attente_passerelle = std::chrono::milliseconds(50);
        delais().kelo_arret_passerelle = std::chrono::seconds(2);
        delais().kelo_arret_tache_planifiee = std::chrono::seconds(10);
        delais().kelo_redemarrage_passerelle = std::chrono::seconds(20);
        delais().fin_enfant_apres_arret = std::chrono::seconds(5);
        delais().fin_enfant_apres_force = std::chrono::seconds(5);
    }
    // GoogleTest runs this even when a fatal assertion has left the test body early, so cleanup
    // placed here isn't skipped.
    void TearDown() override
    {
        // A child left in the record is not ended by dropping it: end it here.
        suivi.avec([](SuiviPasserelle& s) {
            // The result is dropped because the child may have ended already, which is no reason
            // to fail the test.
            if (s.enfant)
                (void)s.enfant->tuer(std::chrono::seconds(5));
            // Comes after the kill, because resetting first would lose the handle needed to end
            // the child.
            s.enfant.reset();
        });
        // Puts back the whole structure, which also undoes limits that a single test has changed.
        delais() = m_delais;
    }

    // These helpers return copies, so no reference into the record outlives the avec call that
    // gave access to it.
    StatutPasserelle statut() { return suivi.avec([](SuiviPasserelle& s) { return s.statut; }); }
    std::optional<std::string> message() { return suivi.avec([](SuiviPasserelle& s) { return s.message; }); }
    bool enfant() { return suivi.avec([](SuiviPasserelle& s) { return s.enfant.has_value(); }); }
    // -1 stands for no child held. Tests read the id before a stop, since the record lets go of
    // the child then.
    std::int64_t pid_enfant() { return suivi.avec([](SuiviPasserelle& s) { return s.enfant ? s.enfant->pid() : -1; }); }
    // Reads .env afresh at each call, so it shows what a start has rewritten and not what the test
    // first wrote.
    ApiLocale api() { return lire_api_locale(agent.chemins().kelo_home); }

    AgentFactice agent;
    Protege<SuiviPasserelle> suivi;
    std::uint16_t port = tests::port_libre();

private:
    Delais m_delais;
};

// A program of ours on the port: "/health" answers `sante`, "/v1/capabilities" `capacites`.
tests::ServeurHttp::Gestionnaire etranger(std::string sante, int capacites)
{
    // Captures by value, because the handler is called after etranger has returned and its
    // parameters are gone.
    return [=](tests::RequeteRecue const& requete) {
        tests::ReponsePreparee reponse;
        // Health asks for no key, whereas capabilities compares the bearer key and answers 401 if
        // it differs. With 401 as `capacites` the server looks healthy yet refuses even the right
        // key.
        if (requete.cible == "/health")
            reponse.corps = sante;
        else if (requete.cible == "/v1/capabilities")
            reponse.statut = requete.entete("authorization") == std::string("Bearer ") + AgentFactice::cle ? capacites : 401;
        else
            reponse.statut = 404;
        return reponse;
    };
}

}

// The full path with a child of our own: start enables the API in .env, launches "gateway run",
// and reports Prete once it answers. Stop then has to undo the status, the child and the pid file.
TEST_F(Passerelle, DemarreUnEnfantPuisLArretePoliment)
{
    // The API is disabled and has no key, so start must fix both. The port is the one setting it
    // has to keep.
    ecrire(agent.chemins().kelo_home / ".env", "API_SERVER_ENABLED=false\nAPI_SERVER_PORT=" + std::to_string(port) + "\n");
    auto demarre = demarrer_passerelle_locale(suivi, agent.chemins());
    ASSERT_TRUE(demarre) << demarre.error().message();
    EXPECT_EQ(statut(), StatutPasserelle::Prete);
    EXPECT_EQ(message(), std::nullopt);
    ASSERT_TRUE(enfant());
    EXPECT_TRUE(sonder_capacites(api()));
    // The record must hold the settings as they are after the rewrite, or callers would use a key
    // that the gateway doesn't know.
    EXPECT_EQ(suivi.avec([](SuiviPasserelle& s) { return s.api_locale; }), api());
    EXPECT_EQ(api().port, port);

    auto const pid = pid_enfant();
    // The file holds the bare number, without a newline.
    EXPECT_EQ(lire(agent.chemins().donnees_app / "passerelle.pid"), std::to_string(pid));
    std::string journal = lire(agent.chemins().donnees_app / "passerelle.log");
    EXPECT_TRUE(journal.starts_with("\n=== Kelo Desktop : démarrage de la passerelle (")) << journal;
    // The child's own output goes to the same log, after the banner. That is what later lets an
    // early exit be explained.
    EXPECT_NE(journal.find("Kelo gateway listening on 127.0.0.1:" + std::to_string(port)), std::string::npos) << journal;

    auto lancements = agent.appels_de({ "gateway", "run" });
    ASSERT_EQ(lancements.size(), 1u);
    EXPECT_EQ(lancements[0]["env"]["KELO_NO_UPDATE_CHECK"], "1");
    // A session of its own detaches the child from the application's terminal and its signals.
    EXPECT_EQ(lancements[0]["nouvelle_session"], true);
    EXPECT_EQ(lancements[0]["stdin"], "/dev/null");
    EXPECT_EQ(lancements[0]["pid"], pid);

    auto debut = std::chrono::steady_clock::now();
    arreter_passerelle_locale(suivi, agent.chemins());
    // Staying under the limit for a polite end shows that the child left by itself; a forced end
    // would come after that limit had run out.
    EXPECT_LT(std::chrono::steady_clock::now() - debut, delais().fin_enfant_apres_arret) << "not ended by force";
    EXPECT_EQ(agent.appels_de({ "gateway", "stop" }).size(), 1u);
    EXPECT_EQ(statut(), StatutPasserelle::Arretee);
    EXPECT_FALSE(enfant());
    EXPECT_FALSE(fs::exists(agent.chemins().donnees_app / "passerelle.pid"));
    // Checks the port and not just the record: nothing may answer any more.
    EXPECT_FALSE(sonder_sante(api()));
}

// A healthy program that accepts the key is taken over as Externe: nothing is launched, no log is
// written and no child is held.
TEST_F(Passerelle, AdopteUnePasserelleQuiAccepteLaCle)
{
    tests::ServeurHttp serveur(etranger(R"({"status":"ok"})", 200));
    agent.env_valide(serveur.port());
    // Kept for comparison, since adoption must leave a usable .env untouched.
    std::string const env = lire(agent.chemins().kelo_home / ".env");
    ASSERT_TRUE(demarrer_passerelle_locale(suivi, agent.chemins()));
    EXPECT_EQ(statut(), StatutPasserelle::Externe);
    EXPECT_FALSE(enfant());
    EXPECT_TRUE(agent.appels().empty()) << "nothing launched";
    EXPECT_FALSE(fs::exists(agent.chemins().donnees_app / "passerelle.log"));
    EXPECT_EQ(lire(agent.chemins().kelo_home / ".env"), env);

    // Stopping an adopted gateway runs nothing and leaves it answering.
    std::size_t avant = serveur.nombre_requetes();
    arreter_passerelle_locale(suivi, agent.chemins());
    EXPECT_EQ(statut(), StatutPasserelle::Arretee);
    EXPECT_TRUE(agent.appels().empty());
    // Must come before the probe below, which adds a request of its own to the count.
    EXPECT_EQ(serveur.nombre_requetes(), avant);
    EXPECT_TRUE(sonder_sante(api()));
}

// Health says ok but the key gets 401, so this isn't our gateway. Start gives up without launching
// anything, as the port is taken anyway.
TEST_F(Passerelle, UnProgrammeEtrangerQuiRefuseLaCle)
{
    tests::ServeurHttp serveur(etranger(R"({"status":"ok"})", 401));
    agent.env_valide(serveur.port());
    auto demarre = demarrer_passerelle_locale(suivi, agent.chemins());
    std::string const attendu = "Un autre programme répond sur le port " + std::to_string(serveur.port())
        + " sans accepter la clé de Kelo Desktop.";
    ASSERT_FALSE(demarre);
    EXPECT_EQ(demarre.error().message(), attendu);
    EXPECT_EQ(statut(), StatutPasserelle::Erreur);
    // The same sentence is returned and kept in the record, so the caller and a later reader of
    // the status see one text.
    EXPECT_EQ(message(), attendu);
    EXPECT_TRUE(agent.appels().empty());
}

// A health answer without status "ok" doesn't count as a gateway, so start goes on and launches a
// child. The port is held by the server above, the child ends, and the reason is taken from its
// log.
TEST_F(Passerelle, UneSanteSansOkNeCompteePasEtLePortPrisSExplique)
{
    tests::ServeurHttp serveur(etranger(R"({"status":"degraded"})", 200));
    agent.env_valide(serveur.port());
    auto demarre = demarrer_passerelle_locale(suivi, agent.chemins());
    ASSERT_FALSE(demarre);
    EXPECT_EQ(demarre.error().message(), "Le port de l’API locale est déjà pris par un autre programme.");
    EXPECT_EQ(statut(), StatutPasserelle::Erreur);
    EXPECT_FALSE(enfant());
    EXPECT_EQ(agent.appels_de({ "gateway", "run" }).size(), 1u);
}

// When the child ends before answering, start returns at once with the sentence that
// expliquer_arret draws from its exit code and log.
TEST_F(Passerelle, UneSortiePrecoceEstExpliquee)
{
    struct Cas {
        json sortie;
        std::string attendu;
    };
    // "boom" matches no known phrase and is quoted with its code. The second line names
    // API_SERVER_KEY and gets the key sentence. The third has no known phrase, so code 78 decides.
    Cas const table[] = {
        { { { "code", 3 }, { "ligne", "boom" } }, "La passerelle s’est arrêtée (code 3). boom" },
        { { { "code", 1 }, { "ligne", "config error: API_SERVER_KEY rejected" } }, "La clé de l’API locale a été refusée par Kelo." },
        { { { "code", 78 }, { "ligne", "invalid config.yaml" } }, "Kelo refuse de démarrer à cause de sa configuration (voir les journaux techniques)." },
    };
    agent.env_valide(port);
    // The rounds share one record, so they also show that an earlier error doesn't block a new
    // start.
    for (auto const& [sortie, attendu] : table) {
        SCOPED_TRACE(attendu);
        agent.scenario({ { "sortie_precoce", sortie } });
        auto demarre = demarrer_passerelle_locale(suivi, agent.chemins());
        ASSERT_FALSE(demarre);
        EXPECT_EQ(demarre.error().message(), attendu);
        EXPECT_EQ(statut(), StatutPasserelle::Erreur);
        EXPECT_EQ(message(), attendu);
        EXPECT_FALSE(enfant());
        // A later refresh changes nothing.
        suivi.avec([&](SuiviPasserelle& s) { actualiser_passerelle(s, agent.chemins().donnees_app); });
        EXPECT_EQ(message(), attendu);
    }
    // One banner per launch; only the last run's lines were read.
    std::string journal = lire(agent.chemins().donnees_app / "passerelle.log");
    std::size_t bannieres = 0;
    for (std::size_t i = journal.find("=== Kelo Desktop"); i != std::string::npos; i = journal.find("=== Kelo Desktop", i + 1))
        ++bannieres;
    // Three rows, three launches, three banners: the log is appended to and not emptied. An
    // explanation must therefore look past the last banner, or "boom" from the first run could
    // reach the third.
    EXPECT_EQ(bannieres, 3u);
}

// A child that is alive but silent at the limit gives an error, yet stays in the record so that a
// later start or stop can still deal with it.
TEST_F(Passerelle, UnEnfantQuiNeRepondPasResteTenu)
{
    agent.env_valide(port);
    // 60 s of start-up against the 1.5 s limit below: the wait is sure to run out while the child
    // still lives.
    agent.scenario({ { "demarrage_lent", 60 } });
    delais().attente_passerelle = std::chrono::milliseconds(1500);
    auto demarre = demarrer_passerelle_locale(suivi, agent.chemins());
    ASSERT_FALSE(demarre);
    std::string const attendu = "La passerelle ne répond pas. Consultez les journaux techniques (Réglages › Vos données).";
    EXPECT_EQ(demarre.error().message(), attendu);
    EXPECT_EQ(statut(), StatutPasserelle::Erreur);
    EXPECT_EQ(message(), attendu);
    EXPECT_TRUE(enfant());
}

// A second start finds the held child answering with the right key and leaves it alone: same
// process id, a single launch.
TEST_F(Passerelle, UnEnfantTenuQuiAccepteLaCleNEstPasRelance)
{
    agent.env_valide(port);
    ASSERT_TRUE(demarrer_passerelle_locale(suivi, agent.chemins()));
    auto pid = pid_enfant();
    ASSERT_TRUE(demarrer_passerelle_locale(suivi, agent.chemins()));
    EXPECT_EQ(statut(), StatutPasserelle::Prete);
    EXPECT_EQ(pid_enfant(), pid);
    EXPECT_EQ(agent.appels_de({ "gateway", "run" }).size(), 1u);
}

// Two callers at once must end with one gateway. The call that comes second has to find the first
// one's child and succeed too, not launch a rival for the same port.
TEST_F(Passerelle, DeuxDemarragesSimultanesNeLancentQuUnEnfant)
{
    agent.env_valide(port);
    // Half a second of start-up keeps the first call busy long enough for the second to overlap
    // it.
    agent.scenario({ { "demarrage_lent", 0.5 } });
    // Each thread writes its own result, and both are read after the joins, so they need no lock.
    Resultat<void> premier, second;
    std::thread a([&] { premier = demarrer_passerelle_locale(suivi, agent.chemins()); });
    std::thread b([&] { second = demarrer_passerelle_locale(suivi, agent.chemins()); });
    a.join();
    b.join();
    EXPECT_TRUE(premier);
    EXPECT_TRUE(second);
    EXPECT_EQ(statut(), StatutPasserelle::Prete);
    EXPECT_EQ(agent.appels_de({ "gateway", "run" }).size(), 1u);
}

// With a service script present, start runs "gateway restart" and holds no child; the record's
// tache_planifiee flag then makes stop go through the command.
TEST_F(Passerelle, LaTachePlanifieeEstRedemarreeEtArretee)
{
    agent.env_valide(port);
    ecrire(agent.chemins().kelo_home / "gateway-service" / "kelo-gateway.vbs", "' task\n");
    // A made-up id that must survive start and stop: with a scheduled task the pid file isn't ours
    // to write or remove.
    ecrire(agent.chemins().donnees_app / "passerelle.pid", "4242");
    ASSERT_TRUE(demarrer_passerelle_locale(suivi, agent.chemins()));
    EXPECT_EQ(statut(), StatutPasserelle::Prete);
    EXPECT_TRUE(suivi.avec([](SuiviPasserelle& s) { return s.tache_planifiee; }));
    EXPECT_FALSE(enfant());
    EXPECT_EQ(agent.appels_de({ "gateway", "restart" }).size(), 1u);
    EXPECT_TRUE(sonder_capacites(api()));

    arreter_passerelle_locale(suivi, agent.chemins());
    EXPECT_EQ(agent.appels_de({ "gateway", "stop" }).size(), 1u);
    EXPECT_EQ(statut(), StatutPasserelle::Arretee);
    EXPECT_FALSE(suivi.avec([](SuiviPasserelle& s) { return s.tache_planifiee; }));
    EXPECT_EQ(lire(agent.chemins().donnees_app / "passerelle.pid"), "4242");
    // The gateway isn't our child here, so its end can't be waited for directly. The port is
    // polled for up to 10 s instead.
    EXPECT_TRUE(tests::attendre_que([&] { return !sonder_sante(api()); }, std::chrono::seconds(10)));
}

// A silent child from a failed start must be ended when the scheduled task takes over. If it
// stayed in the record, its later exit could be read as the end of the working gateway.
TEST_F(Passerelle, LaTachePlanifieeRemplaceUnEnfantQuiNeRepondaitPas)
{
    agent.env_valide(port);
    agent.scenario({ { "demarrage_lent", 60 } });
    delais().attente_passerelle = std::chrono::milliseconds(1500);
    ASSERT_FALSE(demarrer_passerelle_locale(suivi, agent.chemins()));
    ASSERT_TRUE(enfant());
    auto const ancien = pid_enfant();

    // Clears the slow start, so the gateway launched by the task can answer within the 1.5 s that
    // still apply.
    agent.scenario(json::object());
    ecrire(agent.chemins().kelo_home / "gateway-service" / "kelo-gateway.vbs", "' task\n");
    auto demarre = demarrer_passerelle_locale(suivi, agent.chemins());
    ASSERT_TRUE(demarre) << demarre.error().message();
    EXPECT_EQ(statut(), StatutPasserelle::Prete);
    EXPECT_TRUE(suivi.avec([](SuiviPasserelle& s) { return s.tache_planifiee; }));
    // The silent child is gone, not left to be taken later for the gateway in use.
    EXPECT_FALSE(enfant());
    // Signal 0 sends nothing and just tests whether the id exists. An ended child that nobody has
    // reaped would still exist, so this asks for the reaping as well.
    EXPECT_NE(::kill(static_cast<pid_t>(ancien), 0), 0);
    // A refresh looks at the held child. With none left, it must not turn Prete into an error.
    suivi.avec([&](SuiviPasserelle& s) { actualiser_passerelle(s, agent.chemins().donnees_app); });
    EXPECT_EQ(statut(), StatutPasserelle::Prete);

    arreter_passerelle_locale(suivi, agent.chemins());
    EXPECT_EQ(agent.appels_de({ "gateway", "stop" }).size(), 1u);
    EXPECT_TRUE(tests::attendre_que([&] { return !sonder_sante(api()); }, std::chrono::seconds(10)));
}

// A failed "gateway restart" isn't final: start falls back to a child of its own. The flag must
// stay false, so that stop treats the gateway as a child.
TEST_F(Passerelle, UneTacheQuiEchoueLaisseLancerUnEnfant)
{
    agent.env_valide(port);
    agent.scenario({ { "redemarrage_code", 1 } });
    ecrire(agent.chemins().kelo_home / "gateway-service" / "kelo-gateway.vbs", "' task\n");
    ASSERT_TRUE(demarrer_passerelle_locale(suivi, agent.chemins()));
    EXPECT_EQ(agent.appels_de({ "gateway", "restart" }).size(), 1u);
    EXPECT_EQ(agent.appels_de({ "gateway", "run" }).size(), 1u);
    EXPECT_TRUE(enfant());
    EXPECT_FALSE(suivi.avec([](SuiviPasserelle& s) { return s.tache_planifiee; }));
}

// The stop command and the polite wait both fail on a child that ignores SIGTERM, so stop has to
// go on to a forced end.
TEST_F(Passerelle, UnEnfantSourdEstArreteDeForce)
{
    agent.env_valide(port);
    agent.scenario({ { "ignorer_sigterm", true } });
    // With 1 s for the command and half a second for the child, the forced step comes soon. The 8
    // s bound below leaves room for a slow machine.
    delais().kelo_arret_passerelle = std::chrono::seconds(1);
    delais().fin_enfant_apres_arret = std::chrono::milliseconds(500);
    ASSERT_TRUE(demarrer_passerelle_locale(suivi, agent.chemins()));
    pid_t pid = static_cast<pid_t>(pid_enfant());
    auto debut = std::chrono::steady_clock::now();
    arreter_passerelle_locale(suivi, agent.chemins());
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(8));
    EXPECT_EQ(agent.appels_de({ "gateway", "stop" }).size(), 1u);
    EXPECT_NE(::kill(pid, 0), 0) << "the child was ended by force";
    EXPECT_EQ(statut(), StatutPasserelle::Arretee);
    EXPECT_FALSE(fs::exists(agent.chemins().donnees_app / "passerelle.pid"));
}

// Stop must work even if the agent has vanished since the start: no command can be run, so the
// held child is ended through its handle.
TEST_F(Passerelle, SansAgentLEnfantEstArreteDeForceSansCommande)
{
    agent.env_valide(port);
    ASSERT_TRUE(demarrer_passerelle_locale(suivi, agent.chemins()));
    pid_t pid = static_cast<pid_t>(pid_enfant());
    // Removed after the start, which still needed it. With PATH unset as well, the program can't
    // be found by either route.
    fs::remove(agent.chemins().dossier_installation / "current.txt");
    tests::VariableTemporaire sans_path("PATH", std::nullopt);
    arreter_passerelle_locale(suivi, agent.chemins());
    EXPECT_TRUE(agent.appels_de({ "gateway", "stop" }).empty());
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(statut(), StatutPasserelle::Arretee);
}

// The record is filled by hand, with no gateway behind it. Stop must clear status, message and
// flag even though there is nothing to end and no agent to call.
TEST_F(Passerelle, UnArretEffaceLErreur)
{
    suivi.avec([](SuiviPasserelle& s) {
        s.statut = StatutPasserelle::Erreur;
        s.message = "panne";
        s.tache_planifiee = true;
    });
    tests::VariableTemporaire sans_path("PATH", std::nullopt);
    fs::remove(agent.chemins().dossier_installation / "current.txt");
    arreter_passerelle_locale(suivi, agent.chemins());
    EXPECT_EQ(statut(), StatutPasserelle::Arretee);
    EXPECT_EQ(message(), std::nullopt);
    EXPECT_FALSE(suivi.avec([](SuiviPasserelle& s) { return s.tache_planifiee; }));
}

// A missing agent is reported before anything is touched. Unlike the failures above, it leaves the
// status at Arretee and creates no .env.
TEST_F(Passerelle, SansAgentLeSuiviNEstPasTouche)
{
    AgentFactice absent(false);
    tests::VariableTemporaire sans_path("PATH", std::nullopt);
    auto demarre = demarrer_passerelle_locale(suivi, absent.chemins());
    ASSERT_FALSE(demarre);
    EXPECT_EQ(demarre.error().message(), "Kelo n’est pas installé.");
    EXPECT_EQ(statut(), StatutPasserelle::Arretee);
    EXPECT_FALSE(suivi.avec([](SuiviPasserelle& s) { return s.api_locale.has_value(); }));
    EXPECT_FALSE(fs::exists(absent.chemins().kelo_home / ".env"));
}

TEST_F(Passerelle, UnHoteIPv6DeBoucleEstJoignable)
{
    ecrire(agent.chemins().kelo_home / ".env",
        std::string("API_SERVER_ENABLED=true\nAPI_SERVER_HOST=::1\nAPI_SERVER_KEY=") + AgentFactice::cle
            + "\nAPI_SERVER_PORT=" + std::to_string(port) + "\n");
    std::string const env = lire(agent.chemins().kelo_home / ".env");
    auto demarre = demarrer_passerelle_locale(suivi, agent.chemins());
    ASSERT_TRUE(demarre) << demarre.error().message();
    // Prete requires that the probes got through to ::1, whose colons must not be confused with
    // the one before the port.
    EXPECT_EQ(statut(), StatutPasserelle::Prete);
    EXPECT_EQ(lire(agent.chemins().kelo_home / ".env"), env) << "::1 is a loopback host: no rewrite";
}
