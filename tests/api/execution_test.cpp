#include "api/execution.h"
#include "commun/delais.h"
#include "commun/incidents.h"
#include "commun/taches.h"
#include "etat/evenements.h"
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

using namespace kelo;
using kelo::tests::ReponsePreparee;
using kelo::tests::RequeteRecue;
using kelo::tests::ServeurHttp;

namespace {

// Records the "kelo://evenement" payloads as the page would receive them.
class Recepteur {
public:
    Recepteur()
    {
        definir_recepteur_evenements([this](std::string const& nom, std::string const& charge) {
            if (nom != "kelo://evenement")
                return;
            std::lock_guard verrou(m_mutex);
            m_charges.push_back(charge);
        });
    }
    ~Recepteur() { definir_recepteur_evenements({}); }

    std::vector<std::string> charges()
    {
        std::lock_guard verrou(m_mutex);
        return m_charges;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_charges;
};

std::string const perdu = R"({"error":"Le suivi de la tâche a été perdu (Kelo ne répond plus).","event":"run.failed","run_id":"r/1"})";

class Relais : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_sauvegarde = delais();
        delais().relais_pas_reprise = std::chrono::milliseconds(1);
        delais().relais_pas_sondage = std::chrono::milliseconds(1);
        delais().relais_silence = std::chrono::milliseconds(300);
    }
    void TearDown() override { delais() = m_sauvegarde; }

    ConnexionApi connexion_vers(ServeurHttp const& serveur)
    {
        return ConnexionApi { serveur.url(), "cle-0123456789abcdef", std::nullopt, false };
    }

    static std::vector<RequeteRecue> vers(ServeurHttp const& serveur, std::string const& cible)
    {
        std::vector<RequeteRecue> trouvees;
        for (auto const& requete : serveur.requetes())
            if (requete.cible == cible)
                trouvees.push_back(requete);
        return trouvees;
    }

    static ReponsePreparee flux(std::vector<std::string> morceaux)
    {
        return ReponsePreparee { .statut = 200,
            .entetes = { { "Content-Type", "text/event-stream" } },
            .morceaux = std::move(morceaux),
            .sans_longueur = true };
    }

    Recepteur m_recepteur;

private:
    Delais m_sauvegarde;
};

}

TEST(DecoupeurFlux, CoupeAuPremierSeparateur)
{
    std::string const marque = "\xEF\xBB\xBF";
    struct Cas {
        char const* nom;
        std::vector<std::string> morceaux;
        std::vector<std::string> blocs;
        std::size_t reste;
    };
    Cas const table[] = {
        { "les deux séparateurs", { "a\r\n\r\nb\n\nc" }, { "a", "b" }, 1 },
        { "séparateur coupé entre deux morceaux", { "data: 1\r\n\r", "\ndata: 2\n", "\nx" }, { "data: 1", "data: 2" }, 1 },
        { "LF LF avant CRLF CRLF", { "a\r\n\nb\r\n\r\n" }, { "a\r", "b" }, 0 },
        { "CRLF CRLF avant LF LF", { "x\n\r\n\r\ny\n\n" }, { "x\n", "y" }, 0 },
        { "rien de complet", { "data: {\"a\":", "1}\n" }, {}, 14 },
        { "blocs vides", { "\n\n\n\n" }, { "", "" }, 0 },
        // One byte-order mark is dropped at the start of the stream, as the event-stream format asks.
        { "en tête", { marque + "data: 1\n\ndata: 2\n\n" }, { "data: 1", "data: 2" }, 0 },
        { "coupée en trois morceaux", { "\xEF", "\xBB", "\xBF" "data: 1\n\n" }, { "data: 1" }, 0 },
        { "après un morceau vide", { "", marque + "data: 1\n\n" }, { "data: 1" }, 0 },
        { "une seule retirée", { marque + marque + "data: 1\n\n" }, { marque + "data: 1" }, 0 },
        { "ailleurs qu’en tête", { "data: 1\n\n" + marque + "data: 2\n\n" }, { "data: 1", marque + "data: 2" }, 0 },
        { "après un blanc", { " " + marque + "data: 1\n\n" }, { " " + marque + "data: 1" }, 0 },
        { "début de marque seulement", { "\xEF\xBB", "data: 1\n\n" }, { "\xEF\xBB" "data: 1" }, 0 },
        { "flux fini dans la marque", { "\xEF\xBB" }, {}, 2 },
        { "marque seule", { marque }, {}, 0 },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        DecoupeurFlux decoupeur;
        std::vector<std::string> blocs;
        for (auto const& morceau : cas.morceaux) {
            decoupeur.ajouter(morceau);
            while (auto bloc = decoupeur.suivant())
                blocs.push_back(*bloc);
        }
        EXPECT_EQ(blocs, cas.blocs);
        EXPECT_EQ(decoupeur.en_attente(), cas.reste);
    }
}

TEST(DecoupeurFlux, BeaucoupDeBlocsEnPetitsMorceaux)
{
    DecoupeurFlux decoupeur;
    std::string flux;
    for (int i = 0; i < 2000; ++i)
        flux += "id: " + std::to_string(i) + "\ndata: {}\n\n";
    std::size_t blocs = 0;
    for (std::size_t i = 0; i < flux.size(); i += 7) {
        decoupeur.ajouter(std::string_view(flux).substr(i, 7));
        while (auto bloc = decoupeur.suivant()) {
            EXPECT_EQ(*bloc, "id: " + std::to_string(blocs) + "\ndata: {}");
            ++blocs;
        }
    }
    EXPECT_EQ(blocs, 2000u);
    EXPECT_EQ(decoupeur.en_attente(), 0u);
}

TEST(LireBloc, ChampsDataIdEtCommentaires)
{
    struct Cas {
        char const* bloc;
        std::string donnees;
        std::optional<std::uint64_t> id;
        bool clos;
    };
    Cas const table[] = {
        { "data: a\ndata:b", "a\nb", std::nullopt, false },
        { "data:  deux", " deux", std::nullopt, false },
        { "data:\ndata: x", "x", std::nullopt, false },
        { "data: a\r\ndata: b\r", "a\nb\r", std::nullopt, false },
        { "id: 7\ndata: {}", "{}", 7, false },
        { "id: 9\nid: abc\ndata: {}", "{}", std::nullopt, false },
        { "id:+12", "", 12, false },
        { "id: -1", "", std::nullopt, false },
        { "id: +", "", std::nullopt, false },
        { "id: 18446744073709551615", "", 18446744073709551615ull, false },
        { "id: 18446744073709551616", "", std::nullopt, false },
        { " data: x\nDATA: y\nevent: message.delta\nretry: 10\nsans deux points", "", std::nullopt, false },
        { ": keep-alive\ndata: 1", "1", std::nullopt, false },
        { "data: 1\n:  stream closed  \ndata: 2", "1", std::nullopt, true },
        { ":stream closed!", "", std::nullopt, false },
        { "data: \xff", "\xEF\xBF\xBD", std::nullopt, false },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.bloc);
        BlocFlux bloc = lire_bloc(cas.bloc);
        EXPECT_EQ(bloc.donnees, cas.donnees);
        EXPECT_EQ(bloc.id, cas.id);
        EXPECT_EQ(bloc.flux_clos, cas.clos);
    }
}

TEST_F(Relais, TraiterBlocRelaieTrieEtCompleteRunId)
{
    struct Cas {
        char const* bloc;
        std::optional<std::string> relaye;
        SuiteFlux suite;
        std::optional<std::uint64_t> dernier_id;
    };
    Cas const table[] = {
        { "id: 4\ndata: {\"event\":\"message.delta\",\"delta\":\"Bon\"}",
            R"({"delta":"Bon","event":"message.delta","run_id":"r/1"})", SuiteFlux::Continuer, 4 },
        { "data: {\"run_id\":\"autre\",\"event\":\"tool.started\"}", R"({"event":"tool.started","run_id":"autre"})",
            SuiteFlux::Continuer, 2 },
        { "data: null", R"({"run_id":"r/1"})", SuiteFlux::Continuer, 2 },
        { "id: 5\ndata: pas du json", std::nullopt, SuiteFlux::Continuer, 5 },
        { "id: 6", std::nullopt, SuiteFlux::Continuer, 6 },
        { "data: [1,2]", std::nullopt, SuiteFlux::Continuer, 2 },
        { "data: 42", std::nullopt, SuiteFlux::Continuer, 2 },
        { "data: {\"event\":\"replay.truncated\"}", std::nullopt, SuiteFlux::Continuer, 2 },
        { "data: {\"event\":\"run.completed\",\"output\":\"fin\"}", R"({"event":"run.completed","output":"fin","run_id":"r/1"})",
            SuiteFlux::Fini, 2 },
        { "data: {\"event\":\"run.interrupted\"}", R"({"event":"run.interrupted","run_id":"r/1"})", SuiteFlux::Fini, 2 },
        { "data: {\"event\":\"run.paused\"}", R"({"event":"run.paused","run_id":"r/1"})", SuiteFlux::Continuer, 2 },
        { "id: 8\n: stream closed\ndata: {\"event\":\"message.delta\"}", std::nullopt, SuiteFlux::Fini, 2 },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.bloc);
        std::optional<std::uint64_t> dernier_id = 2;
        auto avant = m_recepteur.charges().size();
        EXPECT_EQ(traiter_bloc(cas.bloc, "r/1", dernier_id), cas.suite);
        auto charges = m_recepteur.charges();
        if (cas.relaye) {
            ASSERT_EQ(charges.size(), avant + 1);
            EXPECT_EQ(charges.back(), *cas.relaye);
        } else {
            EXPECT_EQ(charges.size(), avant);
        }
        EXPECT_EQ(dernier_id, cas.dernier_id);
    }
}

TEST_F(Relais, FluxPerduRepriseAvecLastEventId)
{
    std::atomic<int> tentative = 0;
    ServeurHttp serveur([&](RequeteRecue const& requete) {
        if (requete.cible != "/v1/runs/r%2F1/events")
            return ReponsePreparee { .statut = 500 };
        if (tentative++ == 0)
            return flux({ ": ping\n\n", "id: 1\ndata: {\"event\":\"message.delta\",\"delta\":\"a\"}\n\n",
                "id: 7\r\ndata: {\"event\":\"message.delta\",\"delta\":\"b\"}\r\n\r\n", "id: 8\ndata: {\"event\":\"mess" });
        return flux({ "id: 8\ndata: {\"event\":\"run.completed\",\"output\":\"ab\"}\n\n" });
    });
    suivre_evenements(connexion_vers(serveur), "r/1");
    EXPECT_EQ(m_recepteur.charges(),
        (std::vector<std::string> { R"({"delta":"a","event":"message.delta","run_id":"r/1"})",
            R"({"delta":"b","event":"message.delta","run_id":"r/1"})",
            R"({"event":"run.completed","output":"ab","run_id":"r/1"})" }));
    auto requetes = vers(serveur, "/v1/runs/r%2F1/events");
    ASSERT_EQ(requetes.size(), 2u);
    EXPECT_EQ(requetes[0].entetes.count("last-event-id"), 0u);
    EXPECT_EQ(requetes[0].entete("accept"), "text/event-stream");
    EXPECT_EQ(requetes[0].entete("authorization"), "Bearer cle-0123456789abcdef");
    EXPECT_EQ(requetes[1].entete("last-event-id"), "7");
    EXPECT_TRUE(vers(serveur, "/v1/runs/r%2F1").empty());
}

TEST_F(Relais, LaMarqueDOrdreDeChaqueFluxNeCachePasSonPremierEvenement)
{
    std::atomic<int> tentative = 0;
    ServeurHttp serveur([&](RequeteRecue const&) {
        if (tentative++ == 0)
            return flux({ "\xEF\xBB", "\xBFid: 1\ndata: {\"event\":\"message.delta\",\"delta\":\"a\"}\n\n" });
        // The resumed stream is a stream of its own, with its own mark.
        return flux({ "\xEF\xBB\xBF" "data: {\"event\":\"run.completed\",\"output\":\"a\"}\n\n" });
    });
    suivre_evenements(connexion_vers(serveur), "r/1");
    EXPECT_EQ(m_recepteur.charges(),
        (std::vector<std::string> { R"({"delta":"a","event":"message.delta","run_id":"r/1"})",
            R"({"event":"run.completed","output":"a","run_id":"r/1"})" }));
    auto requetes = vers(serveur, "/v1/runs/r%2F1/events");
    ASSERT_EQ(requetes.size(), 2u);
    EXPECT_EQ(requetes[1].entete("last-event-id"), "1");
}

TEST_F(Relais, UnIdSansDonneesDeplaceLePointDeReprise)
{
    std::atomic<int> tentative = 0;
    ServeurHttp serveur([&](RequeteRecue const&) {
        if (tentative++ == 0)
            return flux({ ": keep-alive\n\nid: 3\n\n" });
        return flux({ "data: {\"event\":\"run.cancelled\"}\n\n" });
    });
    suivre_evenements(connexion_vers(serveur), "r/1");
    auto requetes = serveur.requetes();
    ASSERT_EQ(requetes.size(), 2u);
    EXPECT_EQ(requetes[1].entete("last-event-id"), "3");
    EXPECT_EQ(m_recepteur.charges(), (std::vector<std::string> { R"({"event":"run.cancelled","run_id":"r/1"})" }));
}

TEST_F(Relais, VingtEtUnePertesMenentAuSondage)
{
    std::atomic<int> tentative = 0;
    ServeurHttp serveur([&](RequeteRecue const& requete) {
        if (requete.cible == "/v1/runs/r%2F1")
            return ReponsePreparee { .statut = 200, .corps = R"({"status":"completed","output":"fin","session_id":"s"})" };
        // Lost streams and error statuses both count.
        if (tentative++ % 2 == 1)
            return ReponsePreparee { .statut = 500, .corps = "panne" };
        return flux({ "id: 2\ndata: {\"event\":\"message.delta\",\"delta\":\"x\"}\n\n" });
    });
    suivre_evenements(connexion_vers(serveur), "r/1");
    EXPECT_EQ(vers(serveur, "/v1/runs/r%2F1/events").size(), 21u);
    EXPECT_EQ(vers(serveur, "/v1/runs/r%2F1").size(), 1u);
    auto charges = m_recepteur.charges();
    ASSERT_FALSE(charges.empty());
    EXPECT_EQ(charges.back(), R"({"event":"run.completed","output":"fin","run_id":"r/1"})");
}

TEST_F(Relais, FluxInconnuSondeAussitot)
{
    std::atomic<int> lectures = 0;
    ServeurHttp serveur([&](RequeteRecue const& requete) {
        if (requete.cible.ends_with("/events"))
            return ReponsePreparee { .statut = 404, .corps = R"({"error":{"code":"run_not_found"}})" };
        if (lectures++ < 2)
            return ReponsePreparee { .statut = 200, .corps = R"({"status":"running"})" };
        if (lectures == 3)
            return ReponsePreparee { .statut = 503, .corps = "" };
        return ReponsePreparee { .statut = 200, .corps = R"({"status":"failed","error":"boom","usage":null,"x":1})" };
    });
    suivre_evenements(connexion_vers(serveur), "r/1");
    EXPECT_EQ(vers(serveur, "/v1/runs/r%2F1/events").size(), 1u);
    EXPECT_EQ(vers(serveur, "/v1/runs/r%2F1").size(), 4u);
    EXPECT_EQ(m_recepteur.charges(), (std::vector<std::string> { R"({"error":"boom","event":"run.failed","run_id":"r/1","usage":null})" }));
}

TEST_F(Relais, AgentDisparuDonneLEvenementDePerte)
{
    std::string url;
    {
        ServeurHttp parti([](RequeteRecue const&) { return ReponsePreparee {}; });
        url = parti.url();
    }
    suivre_evenements(ConnexionApi { url, "cle-0123456789abcdef", std::nullopt, false }, "r/1");
    EXPECT_EQ(m_recepteur.charges(), (std::vector<std::string> { perdu }));
}

TEST_F(Relais, SondageSansFinAbandonneApresLaDureeMaximale)
{
    delais().relais_duree_sondage = std::chrono::milliseconds(100);
    ServeurHttp serveur([&](RequeteRecue const& requete) {
        if (requete.cible.ends_with("/events"))
            return ReponsePreparee { .statut = 404 };
        return ReponsePreparee { .statut = 200, .corps = R"({"status":"running"})" };
    });
    suivre_evenements(connexion_vers(serveur), "r/1");
    EXPECT_EQ(m_recepteur.charges(), (std::vector<std::string> { perdu }));
    EXPECT_GE(vers(serveur, "/v1/runs/r%2F1").size(), 2u);
}

TEST_F(Relais, StreamClosedFinitSansSondage)
{
    ServeurHttp serveur([&](RequeteRecue const&) {
        return flux({ "data: {\"event\":\"replay.truncated\"}\n\n", "data: {\"event\":\"message.delta\",\"delta\":\"a\"}\n\n",
            ": stream closed\n\n", "data: {\"event\":\"message.delta\",\"delta\":\"jamais\"}\n\n" });
    });
    suivre_evenements(connexion_vers(serveur), "r/1");
    EXPECT_EQ(serveur.nombre_requetes(), 1u);
    EXPECT_EQ(m_recepteur.charges(), (std::vector<std::string> { R"({"delta":"a","event":"message.delta","run_id":"r/1"})" }));
}

TEST_F(Relais, UnEvenementTropProfondEstEcarteEtLaTacheContinue)
{
    std::string const profond = "data: {\"event\":\"message.delta\",\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}\n\n";
    ServeurHttp serveur([&](RequeteRecue const&) {
        return flux({ "data: {\"event\":\"message.delta\",\"delta\":\"a\"}\n\n", profond,
            "data: {\"event\":\"run.completed\",\"output\":\"a\"}\n\n" });
    });
    lancer_relais(connexion_vers(serveur), "r/1");
    EXPECT_TRUE(tests::attendre_que([&] { return m_recepteur.charges().size() >= 2; }, std::chrono::seconds(30)));
    EXPECT_TRUE(attendre_fin_taches(std::chrono::seconds(30)));
    EXPECT_EQ(m_recepteur.charges(),
        (std::vector<std::string> { R"({"delta":"a","event":"message.delta","run_id":"r/1"})",
            R"({"event":"run.completed","output":"a","run_id":"r/1"})" }));
    EXPECT_EQ(serveur.nombre_requetes(), 1u);
}

TEST_F(Relais, UnRelaisQuiLanceFinitSaTacheSurLaPage)
{
    std::mutex mutex;
    std::vector<std::string> charges;
    std::vector<std::string> incidents;
    definir_receveur_incidents([&](std::string_view ou, std::exception_ptr erreur) {
        std::lock_guard verrou(mutex);
        incidents.push_back(std::string(ou) + ": " + texte_exception(erreur));
    });
    // The first delivery throws, as a broken receiver would.
    definir_recepteur_evenements([&](std::string const&, std::string const& charge) {
        std::lock_guard verrou(mutex);
        charges.push_back(charge);
        if (charges.size() == 1)
            throw std::runtime_error("livraison impossible");
    });
    ServeurHttp serveur([&](RequeteRecue const&) {
        return flux({ "data: {\"event\":\"message.delta\",\"delta\":\"a\"}\n\n",
            "data: {\"event\":\"run.completed\",\"output\":\"a\"}\n\n" });
    });
    lancer_relais(connexion_vers(serveur), "r/1");
    EXPECT_TRUE(attendre_fin_taches(std::chrono::seconds(30)));
    definir_recepteur_evenements({});
    definir_receveur_incidents({});
    std::lock_guard verrou(mutex);
    EXPECT_EQ(incidents, std::vector<std::string> { "relais: livraison impossible" });
    ASSERT_EQ(charges.size(), 2u);
    EXPECT_EQ(charges[1], json_compact(json { { "error", phrase_erreur_interne }, { "event", "run.failed" }, { "run_id", "r/1" } }));
}

TEST_F(Relais, LaLimiteDeSilenceCouvreLAttenteDesEntetes)
{
    kelo::Signal liberer;
    std::atomic<int> tentative = 0;
    ServeurHttp serveur([&](RequeteRecue const&) {
        if (tentative++ == 0) {
            auto reponse = flux({ "data: {\"event\":\"run.completed\"}\n\n" });
            reponse.avant_envoi = [&] { liberer.attendre(std::chrono::seconds(10)); };
            return reponse;
        }
        return flux({ "data: {\"event\":\"run.completed\",\"output\":\"deux\"}\n\n" });
    });
    auto debut = std::chrono::steady_clock::now();
    suivre_evenements(connexion_vers(serveur), "r/1");
    auto duree = std::chrono::steady_clock::now() - debut;
    liberer.declencher();
    EXPECT_LT(duree, std::chrono::seconds(5));
    EXPECT_EQ(serveur.nombre_requetes(), 2u);
    EXPECT_EQ(m_recepteur.charges(), (std::vector<std::string> { R"({"event":"run.completed","output":"deux","run_id":"r/1"})" }));
}

TEST_F(Relais, UnBlocSansFinEstUnFluxPerdu)
{
    std::atomic<int> tentative = 0;
    ServeurHttp serveur([&](RequeteRecue const&) {
        if (tentative++ == 0)
            return flux({ "data: " + std::string(taille_max_bloc_flux + 1024, 'x') });
        return flux({ "data: {\"event\":\"run.completed\"}\n\n" });
    });
    suivre_evenements(connexion_vers(serveur), "r/1");
    EXPECT_EQ(serveur.nombre_requetes(), 2u);
    EXPECT_EQ(m_recepteur.charges(), (std::vector<std::string> { R"({"event":"run.completed","run_id":"r/1"})" }));
}

TEST_F(Relais, UnCorpsDErreurSansFinNeRetientPasLeRelais)
{
    // An error body that never ends, and never falls silent for the silence limit either.
    std::atomic<int> tentative = 0;
    std::optional<ServeurHttp> serveur;
    serveur.emplace([&](RequeteRecue const&) {
        if (tentative++ == 0)
            return ReponsePreparee { .statut = 500,
                .suite = []() -> std::optional<std::string> { return "erreur "; },
                .pas = std::chrono::milliseconds(20) };
        return flux({ "data: {\"event\":\"run.completed\"}\n\n" });
    });
    Signal fini;
    std::thread relais([&, connexion = connexion_vers(*serveur)] {
        suivre_evenements(connexion, "r/1");
        fini.declencher();
    });
    bool termine = fini.attendre(std::chrono::seconds(30));
    std::size_t requetes = serveur->nombre_requetes();
    serveur.reset(); // should it still run, the end of the body lets it go
    relais.join();
    ASSERT_TRUE(termine) << "the relay is still reading the error body";
    EXPECT_EQ(requetes, 2u);
    EXPECT_EQ(m_recepteur.charges(), (std::vector<std::string> { R"({"event":"run.completed","run_id":"r/1"})" }));
}

TEST_F(Relais, ArretDesRelaisALaSortie)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kelo::Signal liberer;
            ServeurHttp serveur([&](RequeteRecue const&) {
                auto reponse = flux({ "data: {\"event\":\"run.completed\"}\n\n" });
                reponse.avant_envoi = [&] { liberer.attendre(std::chrono::seconds(20)); };
                return reponse;
            });
            delais().relais_silence = std::chrono::seconds(60);
            lancer_relais(connexion_vers(serveur), "r/1");
            tests::attendre_que([&] { return serveur.nombre_requetes() == 1; });
            arreter_relais();
            bool finis = attendre_fin_taches(std::chrono::seconds(5));
            liberer.declencher();
            lancer_relais(connexion_vers(serveur), "r/2");
            bool aucun = m_recepteur.charges().empty() && taches_en_cours() == 0 && serveur.nombre_requetes() == 1;
            std::exit(finis && aucun ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
