#include "application/sortie.h"
#include "commun/delais.h"
#include "commun/taches.h"
#include "etat/etat.h"
#include "outils/chemins.h"
#include "outils/dossier_temporaire.h"
#include "plateforme/processus.h"
#include "rapports/automatiques.h"
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

using namespace kelo;
using namespace std::chrono_literals;
using kelo::tests::DossierTemporaire;

namespace {

struct Banc {
    DossierTemporaire dossier;
    Etat etat { tests::chemins_dans(dossier) };
    std::filesystem::path pid() const { return etat.chemins.donnees_app / "passerelle.pid"; }

    void garder_actif(bool garder)
    {
        tests::ecrire(etat.chemins.donnees_app / "reglages.json", garder ? R"({"garderActif": true})" : "{}");
    }

    // A gateway child started by the application, and its passerelle.pid.
    std::int64_t lancer_passerelle()
    {
        plateforme::OptionsLancement options;
        options.programme = "/bin/sh";
        options.arguments = { "-c", "exec sleep 300" };
        options.environnement = plateforme::environnement_actuel();
        options.fin = plateforme::FinALaLiberation::Laisser;
        auto processus = plateforme::Processus::lancer(options);
        EXPECT_TRUE(processus);
        std::int64_t numero = processus->pid();
        tests::ecrire(pid(), std::to_string(numero));
        etat.suivi_passerelle.avec([&](SuiviPasserelle& s) {
            s.enfant = std::move(*processus);
            s.statut = StatutPasserelle::Prete;
        });
        return numero;
    }
};

// True when the child is still running; reaps it once it has ended.
bool vivant(std::int64_t pid)
{
    int statut = 0;
    return ::waitpid(static_cast<pid_t>(pid), &statut, WNOHANG) == 0;
}

bool fini(std::int64_t pid)
{
    return tests::attendre_que([&] { return !vivant(pid); }, 5s);
}

void achever(std::int64_t pid)
{
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    int statut = 0;
    ::waitpid(static_cast<pid_t>(pid), &statut, 0);
}

struct DelaisCourts {
    Delais ancien = delais();
    DelaisCourts()
    {
        delais().attente_installation_sortie = 400ms;
        delais().pas_installation_sortie = 20ms;
    }
    ~DelaisCourts() { delais() = ancien; }
};

}

TEST(Sortie, TermineLaPasserelleEtRetireLeFichierPid)
{
    Banc banc;
    banc.garder_actif(false);
    auto pid = banc.lancer_passerelle();
    sur_evenement_application(banc.etat, EvenementApplication::Sortie);
    EXPECT_TRUE(fini(pid));
    EXPECT_FALSE(std::filesystem::exists(banc.pid()));
    EXPECT_FALSE(banc.etat.suivi_passerelle.avec([](SuiviPasserelle& s) { return s.enfant.has_value(); }));
}

TEST(Sortie, ReglagesIllisiblesValentGarderActifFaux)
{
    Banc banc;
    tests::ecrire(banc.etat.chemins.donnees_app / "reglages.json", "{garderActif: true");
    auto pid = banc.lancer_passerelle();
    sur_evenement_application(banc.etat, EvenementApplication::Sortie);
    EXPECT_TRUE(fini(pid));
    EXPECT_FALSE(std::filesystem::exists(banc.pid()));
}

TEST(Sortie, GarderActifLaisseLaPasserelleEtSonFichier)
{
    Banc banc;
    banc.garder_actif(true);
    auto pid = banc.lancer_passerelle();
    sur_evenement_application(banc.etat, EvenementApplication::Sortie);
    EXPECT_TRUE(vivant(pid));
    EXPECT_TRUE(std::filesystem::exists(banc.pid()));
    // The child was still taken out of the record.
    EXPECT_FALSE(banc.etat.suivi_passerelle.avec([](SuiviPasserelle& s) { return s.enfant.has_value(); }));
    achever(pid);
}

TEST(Sortie, PasserelleAdopteeOuEnregistrementOccupe)
{
    {
        SCOPED_TRACE("adoptée");
        Banc banc;
        tests::ecrire(banc.pid(), "4242");
        banc.etat.suivi_passerelle.avec([](SuiviPasserelle& s) { s.statut = StatutPasserelle::Externe; });
        sur_evenement_application(banc.etat, EvenementApplication::Sortie);
        EXPECT_EQ(tests::lire(banc.pid()), "4242");
    }
    {
        SCOPED_TRACE("enregistrement occupé");
        Banc banc;
        auto pid = banc.lancer_passerelle();
        Signal tenu, relache;
        std::thread occupant([&] {
            banc.etat.suivi_passerelle.avec([&](SuiviPasserelle&) {
                tenu.declencher();
                relache.attendre();
            });
        });
        tenu.attendre();
        sur_evenement_application(banc.etat, EvenementApplication::Sortie);
        relache.declencher();
        occupant.join();
        EXPECT_TRUE(vivant(pid));
        EXPECT_TRUE(std::filesystem::exists(banc.pid()));
        EXPECT_TRUE(banc.etat.suivi_passerelle.avec([](SuiviPasserelle& s) { return s.enfant.has_value(); }));
        achever(pid);
    }
}

TEST(Sortie, EnfantDejaRecolte)
{
    Banc banc;
    plateforme::OptionsLancement options;
    options.programme = "/bin/true";
    options.environnement = plateforme::environnement_actuel();
    auto processus = plateforme::Processus::lancer(options);
    ASSERT_TRUE(processus);
    ASSERT_TRUE(processus->attendre(5s));
    ASSERT_TRUE(processus->recolte());
    tests::ecrire(banc.pid(), "1");
    banc.etat.suivi_passerelle.avec([&](SuiviPasserelle& s) { s.enfant = std::move(*processus); });
    sur_evenement_application(banc.etat, EvenementApplication::Sortie);
    EXPECT_FALSE(std::filesystem::exists(banc.pid()));
}

TEST(Sortie, AutresEvenementsIgnores)
{
    Banc banc;
    auto pid = banc.lancer_passerelle();
    auto annulation = std::make_shared<Signal>();
    banc.etat.controle_installation->avec([&](ControleInstallation& c) {
        c.annulation = annulation;
        c.en_cours = true;
    });
    sur_evenement_application(banc.etat, EvenementApplication::Autre);
    EXPECT_TRUE(vivant(pid));
    EXPECT_FALSE(annulation->declenche());
    achever(pid);
}

TEST(Sortie, InstallationQuiSArreteALAnnulation)
{
    DelaisCourts courts;
    Banc banc;
    auto pid = banc.lancer_passerelle();
    auto annulation = std::make_shared<Signal>();
    auto controle = banc.etat.controle_installation;
    controle->avec([&](ControleInstallation& c) {
        c.annulation = annulation;
        c.en_cours = true;
    });
    std::thread installation([&] {
        annulation->attendre();
        controle->avec([](ControleInstallation& c) { c.en_cours = false; });
    });
    auto debut = std::chrono::steady_clock::now();
    sur_evenement_application(banc.etat, EvenementApplication::Sortie);
    auto duree = std::chrono::steady_clock::now() - debut;
    installation.join();
    EXPECT_TRUE(annulation->declenche());
    EXPECT_LT(duree, 300ms);
    EXPECT_FALSE(controle->avec([](ControleInstallation& c) { return c.annulation != nullptr; }));
    EXPECT_TRUE(fini(pid));
}

TEST(Sortie, InstallationQuiIgnoreLAnnulationEstAttendueJusquALaLimite)
{
    DelaisCourts courts;
    Banc banc;
    auto pid = banc.lancer_passerelle();
    auto annulation = std::make_shared<Signal>();
    banc.etat.controle_installation->avec([&](ControleInstallation& c) {
        c.annulation = annulation;
        c.en_cours = true;
    });
    auto debut = std::chrono::steady_clock::now();
    sur_evenement_application(banc.etat, EvenementApplication::Sortie);
    auto duree = std::chrono::steady_clock::now() - debut;
    EXPECT_TRUE(annulation->declenche());
    EXPECT_GE(duree, 400ms);
    EXPECT_LT(duree, 400ms + 300ms);
    // The gateway step still ran after the wait.
    EXPECT_TRUE(fini(pid));
}

TEST(Sortie, ControleOccupeNiAnnuleNiAttendu)
{
    DelaisCourts courts;
    Banc banc;
    auto annulation = std::make_shared<Signal>();
    auto controle = banc.etat.controle_installation;
    controle->avec([&](ControleInstallation& c) {
        c.annulation = annulation;
        c.en_cours = true;
    });
    Signal tenu, relache;
    std::thread occupant([&] {
        controle->avec([&](ControleInstallation&) {
            tenu.declencher();
            relache.attendre();
        });
    });
    tenu.attendre();
    auto debut = std::chrono::steady_clock::now();
    sur_evenement_application(banc.etat, EvenementApplication::Sortie);
    auto duree = std::chrono::steady_clock::now() - debut;
    relache.declencher();
    occupant.join();
    EXPECT_FALSE(annulation->declenche());
    EXPECT_LT(duree, 200ms);
}

TEST(Sortie, SansInstallationAucuneAttente)
{
    DelaisCourts courts;
    Banc banc;
    auto debut = std::chrono::steady_clock::now();
    sur_evenement_application(banc.etat, EvenementApplication::Sortie);
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 200ms);
}

TEST(TerminerProcessus, VideLesTamponsSansDestructeursStatiques)
{
    DossierTemporaire dossier;
    auto tampon = dossier / "tampon";
    auto destructeur = dossier / "destructeur";
    EXPECT_EXIT(
        {
            struct Temoin {
                std::filesystem::path chemin;
                ~Temoin() { tests::ecrire(chemin, "x"); }
            };
            static Temoin temoin { destructeur };
            std::FILE* fichier = std::fopen(tampon.c_str(), "w");
            std::fputs("en attente", fichier);
            terminer_processus(7);
        },
        testing::ExitedWithCode(7), "");
    EXPECT_EQ(tests::lire(tampon), "en attente");
    EXPECT_FALSE(std::filesystem::exists(destructeur));
}

TEST(TextePlantage, MessageEtLieu)
{
    struct Cas { char const* nom; ErreurFatale erreur; char const* attendu; };
    Cas const table[] = {
        { "texte et lieu", { "boom", LieuErreur { "f", 12 } }, "Kelo Desktop a rencontré une erreur interne : boom (f:12)" },
        { "sans texte", { std::nullopt, LieuErreur { "src/a.cpp", 3 } },
            "Kelo Desktop a rencontré une erreur interne : erreur inconnue (src/a.cpp:3)" },
        { "sans lieu", { "boom", std::nullopt }, "Kelo Desktop a rencontré une erreur interne : boom" },
        { "rien", {}, "Kelo Desktop a rencontré une erreur interne : erreur inconnue" },
    };
    for (auto const& [nom, erreur, attendu] : table) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(texte_plantage(erreur), attendu);
    }
}

TEST(LireErreurFatale, SelonLeGenreDeLException)
{
    auto capture = [](auto lancer) {
        try {
            lancer();
        } catch (...) {
            return lire_erreur_fatale(std::current_exception());
        }
        return ErreurFatale {};
    };
    auto runtime = capture([] { throw std::runtime_error("disque plein"); });
    EXPECT_EQ(runtime.message, "disque plein");
    EXPECT_FALSE(runtime.lieu);
    EXPECT_EQ(capture([] { throw std::string("texte"); }).message, "texte");
    EXPECT_EQ(capture([] { throw "c"; }).message, "c");
    EXPECT_EQ(capture([] { throw 42; }).message, std::nullopt);
    unsigned ligne = __LINE__ + 1;
    auto panique = capture([] { paniquer("boom"); });
    EXPECT_EQ(panique.message, "boom");
    ASSERT_TRUE(panique.lieu);
    EXPECT_EQ(panique.lieu->ligne, ligne);
    EXPECT_TRUE(panique.lieu->fichier.ends_with("sortie_test.cpp")) << panique.lieu->fichier;
    EXPECT_EQ(lire_erreur_fatale(nullptr).message, std::nullopt);
}

namespace {

// Lets the exception out of a function that may not throw: std::terminate, with no handler
// of GoogleTest's on the way.
template<typename F>
void sans_rattrapage(F f) noexcept
{
    f();
}

// A machine where automatic reports are allowed; the crash runs in a death-test child.
struct BancPlantage {
    DossierTemporaire dossier;
    Chemins chemins { .profil = dossier / "profil", .kelo_home = dossier / "kelo", .donnees_app = dossier / "donnees" };
    BancPlantage()
    {
        tests::ecrire(chemins.kelo_home / "rapports.json",
            R"({"automatique": true, "decide_le": "2026-01-01T00:00:00Z", "source": "parcours"})");
    }
    std::vector<std::filesystem::path> rapports() const
    {
        return filtrer_fichiers_json(chemins.donnees_app / "rapports-en-attente");
    }
};

}

TEST(CrochetPanique, UnePaniqueDUnFilDevientUnRapport)
{
    testing::FLAGS_gtest_death_test_style = "fast";
    BancPlantage banc;
    EXPECT_DEATH(
        {
            installer_crochet_panique(banc.chemins);
            std::thread([] { paniquer("boom"); }).join();
        },
        "terminate called after throwing an instance of 'kelo::Panique'");
    auto rapports = banc.rapports();
    ASSERT_EQ(rapports.size(), 1u);
    auto contenu = json::parse(tests::lire(rapports[0]));
    EXPECT_EQ(contenu["etape"], "plantage");
    auto message = contenu["message"].get<std::string>();
    EXPECT_NE(message.find("Kelo Desktop a rencontré une erreur interne : boom ("), std::string::npos) << message;
    EXPECT_NE(message.find("sortie_test.cpp:"), std::string::npos) << message;
}

TEST(CrochetPanique, ErreurQuiNEstPasUnTexte)
{
    testing::FLAGS_gtest_death_test_style = "fast";
    BancPlantage banc;
    EXPECT_DEATH(
        {
            installer_crochet_panique(banc.chemins);
            sans_rattrapage([] { throw 42; });
        },
        "terminate called after throwing an instance of 'int'");
    auto rapports = banc.rapports();
    ASSERT_EQ(rapports.size(), 1u);
    auto message = json::parse(tests::lire(rapports[0]))["message"].get<std::string>();
    EXPECT_NE(message.find("erreur interne : erreur inconnue"), std::string::npos) << message;
}

TEST(CrochetPanique, VerrouDesRapportsTenuRienNEstDeposeMaisLeCrochetPrecedentTourne)
{
    testing::FLAGS_gtest_death_test_style = "fast";
    {
        SCOPED_TRACE("tenu par le fil qui échoue");
        BancPlantage banc;
        EXPECT_DEATH(
            {
                installer_crochet_panique(banc.chemins);
                verrou_rapports().lock();
                sans_rattrapage([] { throw std::runtime_error("dans le pipeline"); });
            },
            "dans le pipeline");
        EXPECT_TRUE(banc.rapports().empty());
    }
    {
        SCOPED_TRACE("tenu par un autre fil");
        BancPlantage banc;
        EXPECT_DEATH(
            {
                installer_crochet_panique(banc.chemins);
                Signal tenu;
                std::thread([&] {
                    verrou_rapports().lock();
                    tenu.declencher();
                    Signal().attendre();
                }).detach();
                tenu.attendre();
                sans_rattrapage([] { throw std::runtime_error("pendant un rapport"); });
            },
            "pendant un rapport");
        EXPECT_TRUE(banc.rapports().empty());
    }
}

TEST(CrochetPanique, RapportsNonPermisRienNEstDepose)
{
    testing::FLAGS_gtest_death_test_style = "fast";
    BancPlantage banc;
    tests::ecrire(banc.chemins.kelo_home / "rapports.json",
        R"({"automatique": false, "decide_le": "2026-01-01T00:00:00Z", "source": "parcours"})");
    EXPECT_DEATH(
        {
            installer_crochet_panique(banc.chemins);
            std::thread([] { paniquer("boom"); }).join();
        },
        "boom");
    EXPECT_TRUE(banc.rapports().empty());
}

TEST(FinFatale, PasseParLeCrochetUneFoisInstalle)
{
    testing::FLAGS_gtest_death_test_style = "fast";
    {
        SCOPED_TRACE("crochet installé");
        BancPlantage banc;
        EXPECT_DEATH(
            {
                installer_crochet_panique(banc.chemins);
                fin_fatale("fenêtre « principale » absente de kelo.conf.json");
            },
            "kelo-desktop: fenêtre « principale » absente de kelo.conf.json");
        auto rapports = banc.rapports();
        ASSERT_EQ(rapports.size(), 1u);
        auto message = json::parse(tests::lire(rapports[0]))["message"].get<std::string>();
        EXPECT_NE(message.find("erreur interne : fenêtre « principale » absente de kelo.conf.json (")
            , std::string::npos) << message;
    }
    {
        SCOPED_TRACE("avant le crochet");
        BancPlantage banc;
        EXPECT_DEATH(fin_fatale("unable to create thread with 8MiB stack"), "unable to create thread with 8MiB stack");
        EXPECT_TRUE(banc.rapports().empty());
    }
}
