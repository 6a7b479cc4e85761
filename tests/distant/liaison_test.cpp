/*
 * Exercises the direct HTTP link to a Kelo server, from the typed address to the link kept in
 * memory. An address is first normalised and accepted or refused, then the server is asked for its
 * health and its capabilities, and only a success reaches the saved setting, the secret store and
 * the state. The fixture tests observe those three places and the published events, against real
 * HTTP servers on loopback. The secret store, the event receiver, the name resolution and the
 * delays are process-wide, so each test must set what it relies on and leave no hook pointing at
 * its own dead objects.
 */
#include "distant/liaison.h"
#include "commun/delais.h"
#include "distant/reseau.h"
#include "distant/secrets.h"
#include "etat/etat.h"
#include "etat/evenements.h"
#include "outils/coffre_factice.h"
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>

using namespace kelo;
using kelo::tests::DossierTemporaire;
using kelo::tests::ReponsePreparee;
using kelo::tests::RequeteRecue;
using kelo::tests::ServeurHttp;

// Matching ignores case and the first group of words that fits wins. "lookup timed out" fits both
// the name errors and the timeouts, and must give "adresse introuvable", so the name errors have
// to be tried first. A text that fits no group comes back unchanged.
TEST(TraduireErreurReseau, ParMotsDansLOrdre)
{
    struct Cas {
        char const* texte;
        char const* attendu;
    };
    Cas const table[] = {
        { "Connection REFUSED (os error 111)", "connexion refusée (le service SSH tourne-t-il sur ce port ?)." },
        { "Could not resolve host: x", "adresse introuvable (vérifiez le nom du serveur)." },
        { "lookup timed out", "adresse introuvable (vérifiez le nom du serveur)." },
        { "Name or service not known", "adresse introuvable (vérifiez le nom du serveur)." },
        { "Network is unreachable", "serveur injoignable (réseau ou pare-feu)." },
        { "Connection Timed Out", "serveur injoignable (réseau ou pare-feu)." },
        { "Autre Chose", "Autre Chose" },
    };
    for (auto const& [texte, attendu] : table) {
        SCOPED_TRACE(texte);
        EXPECT_EQ(traduire_erreur_reseau(texte), attendu);
    }
}

namespace {

// The refusal of a plain http address that may reach a public one.
std::string const clair = "En http, la clé circulerait en clair sur Internet : utilisez https, ou une adresse privée "
                          "(VPN, Tailscale : 10.x, 172.16–31.x, 192.168.x, 100.64–127.x).";

// An address as typed, and the normalised URL or the refusal it gives.
struct CasAdresse {
    char const* saisie;
    std::string attendu;
    // Also tells which side of the result the expected text is compared with: the URL when true,
    // the error message when false.
    bool accepte;
};

}

// Plain http is accepted only towards a private or loopback host, while https may name a public
// one. Trailing slashes go, however many, but a path stays: "/kelo/" becomes "/kelo".
TEST(AdresseDirecte, ReglesDesAdresses)
{
    CasAdresse const table[] = {
        { "  http://192.168.1.20:8642/ ", "http://192.168.1.20:8642", true },
        { "http://100.64.0.1:8642", "http://100.64.0.1:8642", true },
        { "http://172.31.255.1", "http://172.31.255.1", true },
        { "http://[fd12::1]:8642//", "http://[fd12::1]:8642", true },
        { "http://127.0.0.1:8642/kelo/", "http://127.0.0.1:8642/kelo", true },
        { "http://localhost:8642", "http://localhost:8642", true },
        { "https://kelo.example.org", "https://kelo.example.org", true },
        { "http://100.63.0.1", clair, false },
        { "http://172.32.0.1", clair, false },
        { "http://[fe80::1]", clair, false },
        { "http://[::ffff:10.0.0.1]", clair, false },
        { "http://8.8.8.8:8642", clair, false },
        { "HTTPS://kelo.example.org", "Adresse non prise en charge : HTTPS:// (http ou https).", false },
        { "ftp://10.0.0.1", "Adresse non prise en charge : ftp:// (http ou https).", false },
        { "10.0.0.1:8642", "Indiquez une adresse complète, par exemple http://10.0.0.1:8642.", false },
        { "http://192.168.1.1:80@public.example/",
            "L’adresse ne doit pas contenir d’identifiant ni de mot de passe avant le nom du serveur.", false },
    };
    for (auto const& [saisie, attendu, accepte] : table) {
        SCOPED_TRACE(saisie);
        auto resultat = verifier_adresse_directe(saisie);
        // Must stop the case on a mismatch, because the next line reads either the value or the
        // error and only one of them exists.
        ASSERT_EQ(resultat.has_value(), accepte);
        EXPECT_EQ(accepte ? resultat->url : resultat.error().message(), attendu);
    }
}

// What follows the path is dropped when it is empty or a fragment, never kept to end up in front
// of the API's paths; numeric hosts are compared in the form the HTTP client gives them.
TEST(AdresseDirecte, RequeteFragmentEtFormesNumeriques)
{
    std::string const parametres = "L’adresse du service ne peut pas contenir de paramètres après « ? » : indiquez le "
                                   "serveur et, au besoin, son chemin, par exemple http://10.0.0.1:8642.";
    std::string const incomplete = "Indiquez une adresse complète, par exemple http://10.0.0.1:8642.";
    CasAdresse const table[] = {
        { "http://192.168.1.20:8642#", "http://192.168.1.20:8642", true },
        { "http://192.168.1.20:8642?", "http://192.168.1.20:8642", true },
        { "http://192.168.1.20:8642?#", "http://192.168.1.20:8642", true },
        { "http://192.168.1.20:8642#frag", "http://192.168.1.20:8642", true },
        { " http://192.168.1.20:8642/#/reglages ", "http://192.168.1.20:8642", true },
        { "http://192.168.1.20:8642/kelo/?#x?y", "http://192.168.1.20:8642/kelo", true },
        { "https://kelo.example.org/#", "https://kelo.example.org", true },
        { "http://192.168.1.20:8642/?jeton=1", parametres, false },
        { "http://192.168.1.20:8642?a#b", parametres, false },
        { "http://10.0.0.1?@8.8.8.8/", parametres, false },
        { "http://8.8.8.8#@192.168.1.1", clair, false },
        { "http://#", incomplete, false },
        { "http://127.1", "http://127.1", true },
        { "http://127.1:8642/kelo", "http://127.1:8642/kelo", true },
        { "http://0x7f.0.0.1:8642", "http://0x7f.0.0.1:8642", true },
        { "http://2130706433", "http://2130706433", true },
        { "http://[0:0:0:0:0:0:0:1]:8642", "http://[0:0:0:0:0:0:0:1]:8642", true },
        { "http://[FD12:0::1]", "http://[FD12:0::1]", true },
        { "http://8.1", clair, false },
        { "http://[0:0:0:0:0:ffff:a00:1]", clair, false },
    };
    for (auto const& [saisie, attendu, accepte] : table) {
        SCOPED_TRACE(saisie);
        auto resultat = verifier_adresse_directe(saisie);
        ASSERT_EQ(resultat.has_value(), accepte) << (resultat ? resultat->url : resultat.error().message());
        EXPECT_EQ(accepte ? resultat->url : resultat.error().message(), attendu);
        // Pinning is for http names that had to be looked up. The http hosts accepted here are all
        // numeric, and the https name is accepted without a private address.
        if (accepte) {
            EXPECT_TRUE(resultat->epinglage.empty());
        }
    }
}

namespace {

// A server agent on loopback whose answers each test chooses.
struct AgentDistant {
    int statut_sante = 200;
    std::string corps_sante = R"({"status":"ok","version":"0.4.2"})";
    int statut_capacites = 200;
    // Longer than the 16 characters that connecting requires, so tests can use it as it is.
    std::string cle = "cle-du-serveur-0123456789";
    // Declared last so that the fields its handler reads exist before the server starts and
    // outlive it. The handler holds this object's address, so an agent must not be copied or
    // moved; it reads the fields at each request, which lets a test change an answer midway.
    ServeurHttp serveur { [this](RequeteRecue const& r) {
        if (r.cible == "/health")
            return ReponsePreparee { .statut = statut_sante, .corps = corps_sante };
        // The key is compared only while the chosen status is 200. With another status, that
        // status is returned whatever the key, so a test can have the right key refused.
        if (r.cible == "/v1/capabilities") {
            if (statut_capacites == 200 && r.entete("authorization") != "Bearer " + cle)
                return ReponsePreparee { .statut = 401 };
            return ReponsePreparee { .statut = statut_capacites, .corps = "{}" };
        }
        // A request whose path was built wrongly ends up here and makes the check fail.
        return ReponsePreparee { .statut = 404 };
    } };
};

struct Liaison : ::testing::Test {
    // Comes before the state, whose paths are all built from it.
    DossierTemporaire dossier;
    Etat etat { Chemins { .profil = dossier.chemin(), .kelo_home = dossier / "kelo", .dossier_installation = dossier / "install",
        .chemin_lanceur = dossier / "install" / "bin" / "kelo", .donnees_app = dossier / "app" } };
    // Shared with the fake store handed over in SetUp, so a test can still look at the entries and
    // the count of erasures after giving the store away.
    std::shared_ptr<kelo::tests::CoffreFactice::Contenu> coffre = std::make_shared<kelo::tests::CoffreFactice::Contenu>();
    // Guards the list of events, which the receiver fills and the tests read.
    std::mutex mutex;
    std::vector<std::string> etats;
    AgentDistant agent;

    void SetUp() override
    {
        std::filesystem::create_directories(dossier / "app");
        // Secrets are also remembered in memory for the whole process; without this, a key from an
        // earlier test could answer in place of the new, empty store.
        oublier_secrets_en_memoire_pour_tests();
        definir_coffre_pour_tests(std::make_unique<kelo::tests::CoffreFactice>(coffre));
        // Keeps the payload of the state events alone, in the order they arrive.
        definir_recepteur_evenements([this](std::string const& nom, std::string const& charge) {
            std::lock_guard verrou(mutex);
            if (nom == "kelo://etat")
                etats.push_back(charge);
        });
    }
    // The receiver holds the fixture's address, so it has to be removed before the fixture is
    // destroyed.
    void TearDown() override { definir_recepteur_evenements({}); }
    std::size_t nombre_etats()
    {
        std::lock_guard verrou(mutex);
        return etats.size();
    }
};

}

// The check makes two requests in order: the health without the key, then the capabilities with
// the key and the session name. A bad health status ends it after the first, hence a count of 1
// for 503.
TEST_F(Liaison, VerificationDeLApiSelonLesStatuts)
{
    struct Cas {
        char const* nom;
        int sante;
        std::string corps;
        int capacites;
        // Stays empty on a successful check when the body is not JSON or its version is not a
        // string: a server that gives no readable version is still accepted.
        std::optional<std::string> version;
        std::string erreur;
        std::size_t requetes;
    };
    // Only 200 counts as success for the capabilities: 204 is reported as an error although it is
    // in the 2xx range.
    Cas const table[] = {
        { "version donnee", 200, R"({"version":"0.4.2"})", 200, "0.4.2", "", 2 },
        { "corps pas json", 200, "pas du json", 200, std::nullopt, "", 2 },
        { "version nombre", 200, R"({"version":4})", 200, std::nullopt, "", 2 },
        { "cle refusee", 200, "{}", 403, std::nullopt, "Le serveur refuse la clé de l’API : appairez-le de nouveau (kelo appairer).", 2 },
        { "trop ancien", 200, "{}", 404, std::nullopt,
            "Kelo, sur le serveur, est trop ancien pour Kelo Desktop : mettez-le à jour (0.2 ou plus récent).", 2 },
        { "204", 200, "{}", 204, std::nullopt, "L’API de Kelo sur le serveur répond 204.", 2 },
        { "sante 503", 503, "", 200, std::nullopt, "L’API de Kelo sur le serveur répond 503 : est-elle bien démarrée (kelo appairer) ?", 1 },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        // A new agent for each case, so that its count of requests starts from zero.
        AgentDistant local;
        local.statut_sante = cas.sante;
        local.corps_sante = cas.corps;
        local.statut_capacites = cas.capacites;
        auto resultat = verifier_api_serveur(local.serveur.url(), local.cle, "desktop:poste");
        EXPECT_EQ(local.serveur.nombre_requetes(), cas.requetes);
        if (cas.erreur.empty()) {
            ASSERT_TRUE(resultat) << resultat.error().message();
            EXPECT_EQ(*resultat, cas.version);
            auto requetes = local.serveur.requetes();
            // The health request goes out before the server has shown it is usable, and must not
            // carry the key.
            EXPECT_EQ(requetes[0].entete("authorization"), "");
            EXPECT_EQ(requetes[1].entete("x-kelo-session-key"), "desktop:poste");
        } else {
            ASSERT_FALSE(resultat);
            EXPECT_EQ(resultat.error().message(), cas.erreur);
        }
    }
    // Nothing is expected to listen on port 1, so the connection is refused and the translated
    // network error appears inside the longer message.
    auto injoignable = verifier_api_serveur("http://127.0.0.1:1", "k", "s");
    ASSERT_FALSE(injoignable);
    EXPECT_EQ(injoignable.error().message(),
        "L’API de Kelo ne répond pas sur le serveur : connexion refusée (le service SSH tourne-t-il sur ce port ?). "
        "Lancez « kelo appairer » sur le serveur, puis réessayez.");
}

TEST(VerifierApiServeur, UneSanteSansFinSArreteALaLimite)
{
    // The server answers, only endlessly: it is not "ne répond pas", and nothing piles up.
    std::string const bloc(64u << 10, 'h');
    ServeurHttp serveur([&](RequeteRecue const&) {
        // Never returns an empty optional, so the body has no end and only the client can stop the
        // exchange.
        return ReponsePreparee { .suite = [&]() -> std::optional<std::string> { return bloc; } };
    });
    auto resultat = verifier_api_serveur(serveur.url(), "cle-0123456789abcdef", "desktop:poste");
    ASSERT_FALSE(resultat);
    EXPECT_EQ(resultat.error().message(), "La réponse dépasse 4 Mo : la requête a été arrêtée.");
    // Passing the limit on the health answer ends the check: the capabilities are not asked for.
    EXPECT_EQ(serveur.nombre_requetes(), 1u);
}

TEST_F(Liaison, LienDirectPuisRetourEnLocal)
{
    // The slash and the spaces are there to be removed: the setting, the name of the secret and
    // the link must all hold the clean forms, or the key could not be found again from the saved
    // URL.
    auto resultat = connecter_serveur_direct(etat, agent.serveur.url() + "/", "  " + agent.cle + " ");
    ASSERT_TRUE(resultat) << resultat.error().message();
    EXPECT_EQ((*resultat)["etape"], "connecte");
    auto const& instantane = (*resultat)["etat"];
    EXPECT_EQ(instantane["connexion"]["mode"], "direct");
    EXPECT_EQ(instantane["connexion"]["libelle"], agent.serveur.url());
    EXPECT_EQ(instantane["connexion"]["versionServeur"], "0.4.2");
    EXPECT_EQ(instantane["connexion"]["trousseau"], true);
    EXPECT_EQ(instantane["passerelle"]["statut"], "prete");

    // Read back from disk, to show that the link would survive a restart and not just that the
    // returned state is right.
    Reglage sauve = lire_serveur(etat.chemins.donnees_app);
    EXPECT_EQ(sauve.mode, ModeConnexion::Direct);
    EXPECT_EQ(sauve.url, agent.serveur.url());
    EXPECT_EQ(sauve.version, "0.4.2");
    EXPECT_EQ(coffre->entrees["api:" + agent.serveur.url()], agent.cle);
    auto lien = etat.lien_distant.copie();
    EXPECT_EQ(lien.url, agent.serveur.url());
    EXPECT_EQ(lien.cle, agent.cle);
    EXPECT_TRUE(lien.lien_actif);
    EXPECT_GE(nombre_etats(), 1u);

    // Going back to local undoes all the parts of the link: the key leaves the store, the URL
    // leaves memory and the saved mode changes.
    auto local = utiliser_kelo_local(etat);
    ASSERT_TRUE(local) << local.error().message();
    EXPECT_EQ((*local)["connexion"]["mode"], "local");
    EXPECT_TRUE(coffre->entrees.empty());
    EXPECT_FALSE(etat.lien_distant.copie().url);
    EXPECT_EQ(lire_serveur(etat.chemins.donnees_app).mode, ModeConnexion::Local);
    // Asking for local again when already there succeeds without another erasure in the store.
    int effacements = coffre->effacements;
    ASSERT_TRUE(utiliser_kelo_local(etat));
    EXPECT_EQ(coffre->effacements, effacements);
}

// An address typed with an empty query or a fragment reaches the API's paths, and a link saved
// so by an earlier version is re-established the same way.
TEST_F(Liaison, AdresseAvecFragmentDemandeLesBonsChemins)
{
    for (char const* fin : { "#", "?", "/#frag" }) {
        SCOPED_TRACE(fin);
        AgentDistant local;
        auto resultat = connecter_serveur_direct(etat, local.serveur.url() + fin, local.cle);
        ASSERT_TRUE(resultat) << resultat.error().message();
        auto requetes = local.serveur.requetes();
        ASSERT_EQ(requetes.size(), 2u);
        EXPECT_EQ(requetes[0].cible, "/health");
        EXPECT_EQ(requetes[1].cible, "/v1/capabilities");
        EXPECT_EQ(lire_serveur(etat.chemins.donnees_app).url, local.serveur.url());
        EXPECT_EQ(etat.lien_distant.copie().url, local.serveur.url());
        EXPECT_EQ(coffre->entrees.count("api:" + local.serveur.url()), 1u);
    }

    // Written straight to disk, past the normalisation that connecting applies, to obtain a saved
    // URL that still ends in "#".
    Reglage ancien { .mode = ModeConnexion::Direct, .url = agent.serveur.url() + "#" };
    ASSERT_TRUE(ecrire_serveur(etat.chemins.donnees_app, ancien));
    // The key is filed under the name derived from the setting as saved, "#" included.
    // Re-establishing has to find it there while sending its requests to the normalised URL.
    ASSERT_TRUE(enregistrer_secret(nom_secret_api(ancien), agent.cle));
    auto retabli = retablir_connexion(etat);
    ASSERT_TRUE(retabli) << retabli.error().message();
    // The fixture's agent has had no request before this one, since the loop used its own agents.
    EXPECT_EQ(agent.serveur.requetes().at(0).cible, "/health");
    EXPECT_EQ(etat.lien_distant.copie().url, agent.serveur.url());
}

namespace {

// The resolution of names for the direct link's check, chosen by the test.
struct ResolutionTemporaire {
    // The resolution is process-wide. The destructor removes it even when an assertion leaves the
    // test early, so the next test does not call into dead variables.
    explicit ResolutionTemporaire(ResolutionNoms resolution) { definir_resolution_pour_tests(std::move(resolution)); }
    ~ResolutionTemporaire() { definir_resolution_pour_tests({}); }
};

}

// A plain http name accepted for its private address is connected to at that address for the
// link's life: the HTTP client's own look-up of "localhost" would reach the decoy on 127.0.0.1.
TEST_F(Liaison, NomEnHttpEpingleALAdresseVerifiee)
{
    // Lends only its key here; the requests go to the pair of servers below.
    AgentDistant modele;
    // Both servers share one port on different loopback addresses, so the address alone decides
    // which is reached. The first handler answers as a Kelo server, the second refuses everything,
    // and their counts show where each request went.
    auto paire = kelo::tests::paire_sur_un_port(
        [&](RequeteRecue const& r) {
            if (r.cible == "/health")
                return ReponsePreparee { .statut = 200, .corps = R"({"version":"0.4.2"})" };
            if (r.cible == "/v1/capabilities" && r.entete("authorization") == "Bearer " + modele.cle)
                return ReponsePreparee { .statut = 200, .corps = "{}" };
            return ReponsePreparee { .statut = 404 };
        },
        [](RequeteRecue const&) { return ReponsePreparee { .statut = 404 }; });
    std::string const port = std::to_string(paire.port());
    std::string const url = "http://localhost:" + port;
    // The look-up may run on another thread than the test, so the list it reads and the test
    // changes needs a lock.
    std::mutex mutex_adresses;
    std::vector<std::string> adresses { "127.0.0.2" };
    ResolutionTemporaire resolution([&](std::string const& hote) -> std::optional<std::vector<std::string>> {
        std::lock_guard verrou(mutex_adresses);
        if (hote != "localhost")
            return std::nullopt;
        return adresses;
    });

    auto resultat = connecter_serveur_direct(etat, url, modele.cle);
    ASSERT_TRUE(resultat) << resultat.error().message();
    auto lien = etat.lien_distant.copie();
    EXPECT_EQ(lien.url, url);
    // Each entry reads host:port:address. The second, with * as its host, holds the same address
    // for any name on that port.
    EXPECT_EQ(lien.epinglage, (std::vector<std::string> { "localhost:" + port + ":127.0.0.2", "*:" + port + ":127.0.0.2" }));
    EXPECT_EQ(paire.vise->nombre_requetes(), 2u);

    // Re-established: looked up, checked and pinned again.
    auto retabli = retablir_connexion(etat);
    ASSERT_TRUE(retabli) << retabli.error().message();
    EXPECT_EQ(paire.vise->nombre_requetes(), 4u);
    EXPECT_EQ(etat.lien_distant.copie().epinglage, lien.epinglage);

    // The name now gives a public address as well: refused before any request carries the key.
    {
        // The block matters: the look-up takes this same mutex, so holding it during the next call
        // would leave the look-up blocked.
        std::lock_guard verrou(mutex_adresses);
        adresses = { "127.0.0.2", "8.8.8.8" };
    }
    auto refuse = retablir_connexion(etat);
    ASSERT_FALSE(refuse);
    // One public address among those returned is enough to refuse the name, even with a private
    // one listed first.
    EXPECT_EQ(refuse.error().message(), clair);
    // Unlike a failed new connection, a failed re-establishment clears the link, pins included.
    auto apres = etat.lien_distant.copie();
    EXPECT_FALSE(apres.url);
    EXPECT_TRUE(apres.epinglage.empty());
    EXPECT_EQ(paire.vise->nombre_requetes(), 4u);
    EXPECT_EQ(paire.leurre->nombre_requetes(), 0u);
}

// A name whose look-up does not end is refused once its time is up, as a name not found, and
// nothing is saved; the look-up, left to end alone, changes nothing afterwards.
TEST_F(Liaison, NomQuiNeSeResoutPasATempsEstIntrouvable)
{
    // Put back by hand below, before the first assertion: a failing ASSERT returns at once and
    // would leave the short delay to the tests that follow.
    auto const ancien = delais().adresse_directe_resolution;
    delais().adresse_directe_resolution = std::chrono::milliseconds(300);
    // Shared and captured by value because the look-up can outlive the call that started it, and
    // even the test.
    auto libre = std::make_shared<std::atomic<bool>>(false);
    ResolutionTemporaire resolution([libre](std::string const&) -> std::optional<std::vector<std::string>> {
        // Lasts at most 500 × 10 ms, about 5 s. That is beyond the 3 s allowed below, so a call
        // that waited for the look-up instead of its 300 ms limit would be caught.
        for (int i = 0; i < 500 && !*libre; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::vector<std::string> { "127.0.0.1" };
    });
    auto const debut = std::chrono::steady_clock::now();
    auto resultat = connecter_serveur_direct(etat, "http://lent.invalid:8642", agent.cle);
    auto const duree = std::chrono::steady_clock::now() - debut;
    *libre = true;
    delais().adresse_directe_resolution = ancien;

    ASSERT_FALSE(resultat);
    EXPECT_EQ(resultat.error().message(), "Adresse introuvable : lent.invalid");
    EXPECT_LT(duree, std::chrono::seconds(3));
    EXPECT_FALSE(etat.lien_distant.copie().url);
    EXPECT_FALSE(std::filesystem::exists(etat.chemins.donnees_app / "serveur.json"));
}

TEST_F(Liaison, UnEchecNeChangeRien)
{
    // A working link comes first, so that there is something for the failures to damage.
    ASSERT_TRUE(connecter_serveur_direct(etat, agent.serveur.url(), agent.cle));
    std::string avant = kelo::tests::lire(etat.chemins.donnees_app / "serveur.json");

    AgentDistant autre;
    // Refuses even the right key, so the first case fails at the server and not on the form of
    // what was typed.
    autre.statut_capacites = 401;
    struct Cas {
        std::string url;
        std::string cle;
        std::string erreur;
    };
    // The cases fail at different stages: the server's answer, the key, the address. The second
    // key is 17 characters as typed but 15 once trimmed, so the spaces must go before the length
    // is measured.
    Cas const table[] = {
        { autre.serveur.url(), autre.cle, "Le serveur refuse la clé de l’API : appairez-le de nouveau (kelo appairer)." },
        { autre.serveur.url(), " 123456789012345 ", "La clé de l’API est trop courte (16 caractères au moins)." },
        { "serveur:8642", autre.cle, "Indiquez une adresse complète, par exemple http://10.0.0.1:8642." },
    };
    for (auto const& [url, cle, erreur] : table) {
        SCOPED_TRACE(erreur);
        auto resultat = connecter_serveur_direct(etat, url, cle);
        ASSERT_FALSE(resultat);
        EXPECT_EQ(resultat.error().message(), erreur);
        // Compares the whole text of the file, which would also reveal a rewrite that altered any
        // other field.
        EXPECT_EQ(kelo::tests::lire(etat.chemins.donnees_app / "serveur.json"), avant);
        EXPECT_EQ(etat.lien_distant.copie().url, agent.serveur.url());
    }
}

TEST_F(Liaison, ReconnexionDepuisLesSecrets)
{
    // Nothing has been connected yet and SetUp emptied the secrets, so there is no key to use.
    auto sans_cle = reconnecter_serveur(etat);
    ASSERT_FALSE(sans_cle);
    EXPECT_EQ(sans_cle.error().message(), "La clé du serveur n’est plus disponible : appairez-le de nouveau (Réglages › Kelo).");

    ASSERT_TRUE(connecter_serveur_direct(etat, agent.serveur.url(), agent.cle));
    // After a restart the memory is empty: the key comes from the store.
    oublier_secrets_en_memoire_pour_tests();
    // Clears the link as well, so the active link seen below can only come from the saved setting
    // and the stored key.
    etat.lien_distant.avec([](LienDistant& l) { l = LienDistant {}; });
    auto retabli = retablir_connexion(etat);
    ASSERT_TRUE(retabli) << retabli.error().message();
    EXPECT_EQ((*retabli)["passerelle"]["statut"], "prete");
    EXPECT_TRUE(etat.lien_distant.copie().lien_actif);

    // Takes effect at the next request, because the agent reads its status each time it answers.
    agent.statut_sante = 502;
    std::size_t avant = nombre_etats();
    auto echoue = reconnecter_serveur(etat);
    ASSERT_FALSE(echoue);
    // A failed attempt publishes exactly two states, and the last one carries the error.
    EXPECT_EQ(nombre_etats(), avant + 2);
    auto lien = etat.lien_distant.copie();
    EXPECT_FALSE(lien.lien_actif);
    // The URL goes but the error stays, with the same text as the one returned to the caller.
    EXPECT_FALSE(lien.url);
    EXPECT_EQ(lien.derniere_erreur, echoue.error().message());
    // Taken only now: nombre_etats and the receiver lock the same mutex, which is not recursive,
    // so holding it earlier would block them.
    std::lock_guard verrou(mutex);
    EXPECT_NE(etats.back().find("\"statut\":\"erreur\""), std::string::npos) << etats.back();
}
