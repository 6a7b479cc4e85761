#include "commandes/veilleur.h"
#include "commun/delais.h"
#include "commun/json.h"
#include "distant/serveur.h"
#include "etat/etat.h"
#include "etat/evenements.h"
#include "outils/chemins.h"
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include "plateforme/processus.h"
#include "rapports/automatiques.h"
#include <gtest/gtest.h>
#include <atomic>
#include <csignal>
#include <mutex>
#include <vector>

using namespace kelo;
using kelo::tests::DossierTemporaire;
using kelo::tests::VariableTemporaire;

namespace {

struct Rapport {
    std::string etape;
    std::string libelle;
    std::string message;
};

// The watcher on a machine of its own, with the events and reports it made recorded.
struct Banc {
    DossierTemporaire dossier;
    VariableTemporaire path { "PATH", (dossier / "vide").string() };
    Etat etat { tests::chemins_dans(dossier) };
    std::mutex mutex;
    std::vector<json> etats;
    std::vector<Rapport> rapports;
    Veilleur veilleur { etat, [this](Chemins const&, std::string_view e, std::string_view l, std::string_view m) {
                           std::lock_guard verrou(mutex);
                           rapports.push_back({ std::string(e), std::string(l), std::string(m) });
                           return true;
                       } };

    Banc()
    {
        definir_recepteur_evenements([this](std::string const& nom, std::string const& charge) {
            EXPECT_EQ(nom, "kelo://etat");
            std::lock_guard verrou(mutex);
            etats.push_back(json::parse(charge));
        });
    }
    ~Banc() { definir_recepteur_evenements({}); }

    void passes(int n)
    {
        for (int i = 0; i < n; ++i)
            veilleur.passe();
    }
    std::string dernier_statut() { return etats.empty() ? "" : etats.back()["passerelle"]["statut"].get<std::string>(); }
    void mode_direct(std::string const& url)
    {
        tests::ecrire(etat.chemins.donnees_app / "serveur.json", json_compact(json { { "mode", "direct" }, { "url", url } }));
    }
    void lien(std::string const& url)
    {
        etat.lien_distant.avec([&](LienDistant& l) {
            l.url = url;
            l.cle = "cle-du-serveur-0123456789";
        });
    }
};

// A gateway that runs until the test ends it.
plateforme::Processus enfant_qui_attend()
{
    plateforme::OptionsLancement options;
    options.programme = "/bin/sh";
    options.arguments = { "-c", "exec /bin/sleep 300" };
    options.environnement = plateforme::environnement_actuel();
    auto processus = plateforme::Processus::lancer(options);
    EXPECT_TRUE(processus) << processus.error().message();
    return std::move(*processus);
}

}

TEST(Veilleur, PremierePasseEnvoieEnsuiteRienTantQueRienNeChange)
{
    Banc banc;
    banc.passes(1);
    ASSERT_EQ(banc.etats.size(), 1u);
    EXPECT_EQ(banc.dernier_statut(), "arretee");
    banc.passes(4);
    EXPECT_EQ(banc.etats.size(), 1u);
    EXPECT_TRUE(banc.rapports.empty());
}

TEST(Veilleur, UnRapportParEntreeEnErreur)
{
    Banc banc;
    tests::ecrire(banc.etat.chemins.donnees_app / "passerelle.log", "Traceback\nValueError: port occupé\n");
    banc.passes(1);
    for (int tour = 1; tour <= 2; ++tour) {
        SCOPED_TRACE(tour);
        // A started gateway, seen ready, whose process then dies.
        std::int64_t pid = 0;
        banc.etat.suivi_passerelle.avec([&](SuiviPasserelle& s) {
            s.enfant = enfant_qui_attend();
            pid = s.enfant->pid();
            s.statut = StatutPasserelle::Prete;
            s.message.reset();
        });
        banc.passes(1);
        ASSERT_EQ(banc.dernier_statut(), "prete");
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        ASSERT_TRUE(tests::attendre_que([&] {
            banc.passes(1);
            return banc.dernier_statut() == "erreur";
        }));
        banc.passes(3);
        ASSERT_EQ(banc.rapports.size(), static_cast<std::size_t>(tour));
        auto const& rapport = banc.rapports.back();
        EXPECT_EQ(rapport.etape, "passerelle");
        EXPECT_EQ(rapport.libelle, "en erreur");
        auto message = banc.etat.suivi_passerelle.avec([](SuiviPasserelle& s) { return s.message; });
        ASSERT_TRUE(message);
        EXPECT_EQ(rapport.message, *message);
        EXPECT_EQ(banc.etats.back()["passerelle"]["message"], *message);
        EXPECT_FALSE(banc.etat.suivi_passerelle.avec([](SuiviPasserelle& s) { return s.enfant.has_value(); }));
    }
    // No snapshot was sent twice for the same status in a row.
    for (std::size_t i = 1; i < banc.etats.size(); ++i)
        EXPECT_NE(banc.etats[i]["passerelle"]["statut"], banc.etats[i - 1]["passerelle"]["statut"]) << i;
}

TEST(Veilleur, ErreurSansExplicationGardeLaPhraseParDefaut)
{
    Banc banc;
    banc.etat.suivi_passerelle.avec([](SuiviPasserelle& s) { s.statut = StatutPasserelle::Erreur; });
    banc.passes(1);
    ASSERT_EQ(banc.rapports.size(), 1u);
    EXPECT_EQ(banc.rapports[0].message, "La passerelle s’est arrêtée.");
}

TEST(Veilleur, ServeurVerifieUnReveilSurTroisEtNEnvoieQueLesChangements)
{
    std::atomic<int> statut { 200 };
    tests::ServeurHttp serveur([&](tests::RequeteRecue const&) {
        tests::ReponsePreparee reponse;
        reponse.statut = statut;
        reponse.corps = statut == 200 ? "{}" : R"({"error":{"message":"non"}})";
        reponse.entetes = { { "Content-Type", "application/json" } };
        return reponse;
    });
    Banc banc;
    banc.mode_direct(serveur.url());
    banc.lien(serveur.url());

    banc.passes(2);
    EXPECT_EQ(serveur.nombre_requetes(), 0u);
    banc.passes(1);
    ASSERT_EQ(serveur.nombre_requetes(), 1u);
    auto requete = serveur.requetes()[0];
    EXPECT_EQ(requete.methode, "GET");
    EXPECT_EQ(requete.cible, "/v1/capabilities");
    EXPECT_EQ(requete.entete("authorization"), "Bearer cle-du-serveur-0123456789");
    EXPECT_EQ(requete.entete("x-kelo-session-key"), nom_appareil());
    ASSERT_EQ(banc.etats.size(), 1u);
    EXPECT_EQ(banc.dernier_statut(), "prete");

    banc.passes(3);
    EXPECT_EQ(serveur.nombre_requetes(), 2u);
    EXPECT_EQ(banc.etats.size(), 1u);

    statut = 500;
    banc.passes(3);
    ASSERT_EQ(banc.etats.size(), 2u);
    EXPECT_EQ(banc.dernier_statut(), "erreur");
    auto erreur_500 = banc.etats.back()["passerelle"]["message"];
    ASSERT_TRUE(erreur_500.is_string());

    banc.passes(3);
    EXPECT_EQ(banc.etats.size(), 2u) << "the same failure again sends nothing";

    statut = 401;
    banc.passes(3);
    ASSERT_EQ(banc.etats.size(), 3u);
    EXPECT_NE(banc.etats.back()["passerelle"]["message"], erreur_500);

    // The tunnel's own SSH error explains the failure better than the request's.
    banc.etat.lien_distant.avec([](LienDistant& l) {
        l.ssh = LienSsh {};
        l.ssh->erreur_ssh->avec([](std::optional<std::string>& e) { e = "Connexion SSH perdue."; });
    });
    banc.passes(3);
    ASSERT_EQ(banc.etats.size(), 4u);
    EXPECT_EQ(banc.etats.back()["passerelle"]["message"], "Connexion SSH perdue.");

    statut = 200;
    banc.passes(3);
    ASSERT_EQ(banc.etats.size(), 5u);
    EXPECT_EQ(banc.dernier_statut(), "prete");
    EXPECT_EQ(banc.etat.lien_distant.copie().derniere_erreur, std::nullopt);
    // The watcher records; it never clears the tunnel's error.
    EXPECT_EQ(banc.etat.lien_distant.copie().ssh->erreur_ssh->copie(), "Connexion SSH perdue.");
    EXPECT_TRUE(banc.rapports.empty());
}

// The watcher's checks of a pinned direct link go to the checked address, never to where a new
// look-up of the name would lead (the decoy on 127.0.0.1).
TEST(Veilleur, ServeurEpingleVerifieALAdresseVerifiee)
{
    auto repondre = [](tests::RequeteRecue const&) { return tests::ReponsePreparee { .statut = 200, .corps = "{}" }; };
    auto paire = tests::paire_sur_un_port(repondre, repondre);
    std::string const url = "http://localhost:" + std::to_string(paire.port());
    Banc banc;
    banc.mode_direct(url);
    banc.lien(url);
    banc.etat.lien_distant.avec([&](LienDistant& l) { l.epinglage = { "localhost:" + std::to_string(paire.port()) + ":127.0.0.2" }; });
    banc.passes(3);
    EXPECT_EQ(paire.vise->nombre_requetes(), 1u);
    EXPECT_EQ(paire.leurre->nombre_requetes(), 0u);
    EXPECT_EQ(banc.dernier_statut(), "prete");
}

TEST(Veilleur, ServeurMuetDonneLaPhraseDuServeur)
{
    std::string url;
    {
        tests::ServeurHttp ferme([](tests::RequeteRecue const&) { return tests::ReponsePreparee {}; });
        url = ferme.url();
    }
    Banc banc;
    banc.mode_direct(url);
    banc.lien(url);
    banc.etat.lien_distant.avec([](LienDistant& l) { l.lien_actif = true; });
    banc.passes(3);
    ASSERT_EQ(banc.etats.size(), 1u);
    auto erreur = banc.etat.lien_distant.copie().derniere_erreur;
    ASSERT_TRUE(erreur);
    EXPECT_TRUE(erreur->starts_with("Le serveur Kelo ne répond pas (")) << *erreur;
    EXPECT_FALSE(banc.etat.lien_distant.copie().lien_actif);
}

TEST(Veilleur, SansLienVivantRienNEstDemandeNiEnvoye)
{
    int requetes = 0;
    tests::ServeurHttp serveur([&](tests::RequeteRecue const&) {
        ++requetes;
        return tests::ReponsePreparee {};
    });
    Banc banc;
    tests::ecrire(banc.etat.chemins.donnees_app / "serveur.json",
        R"({"mode":"ssh","ssh":{"utilisateur":"a","hote":"127.0.0.1","port":22}})");
    banc.etat.lien_distant.avec([&](LienDistant& l) { l.url = serveur.url(); }); // no key
    banc.passes(6);
    EXPECT_EQ(serveur.nombre_requetes(), 0u);
    EXPECT_TRUE(banc.etats.empty());
}

TEST(Veilleur, RetourAuLocalCompareAuDernierStatutVu)
{
    Banc banc;
    banc.passes(1);
    ASSERT_EQ(banc.etats.size(), 1u);
    banc.mode_direct("http://127.0.0.1:9");
    banc.passes(2);
    std::filesystem::remove(banc.etat.chemins.donnees_app / "serveur.json");
    banc.passes(1);
    EXPECT_EQ(banc.etats.size(), 1u);
    banc.etat.suivi_passerelle.avec([](SuiviPasserelle& s) { s.statut = StatutPasserelle::Externe; });
    banc.passes(1);
    EXPECT_EQ(banc.etats.size(), 2u);
}

TEST(Veilleur, LeCompteurDesReveilsServeurSurvitAuxChangementsDeMode)
{
    tests::ServeurHttp serveur([](tests::RequeteRecue const&) { return tests::ReponsePreparee {}; });
    Banc banc;
    banc.lien(serveur.url());
    banc.mode_direct(serveur.url());
    banc.passes(2);
    std::filesystem::remove(banc.etat.chemins.donnees_app / "serveur.json");
    banc.passes(5);
    banc.mode_direct(serveur.url());
    EXPECT_EQ(serveur.nombre_requetes(), 0u);
    banc.passes(1); // the third server wake
    EXPECT_EQ(serveur.nombre_requetes(), 1u);
}

TEST(VeillerPasserelle, AttendUnePeriodeLueAChaqueReveilAvantChaquePasse)
{
    DossierTemporaire dossier;
    Etat etat(Chemins { .kelo_home = dossier / "kelo", .donnees_app = dossier / "donnees" });
    std::vector<std::string> suite;
    std::vector<std::chrono::milliseconds> periodes;
    definir_recepteur_evenements([&](std::string const&, std::string const&) { suite.push_back("envoi"); });
    auto ancienne = delais().periode_veilleur;
    delais().periode_veilleur = std::chrono::milliseconds(7);
    veiller_passerelle(etat, nullptr, [&](std::chrono::milliseconds periode) {
        periodes.push_back(periode);
        suite.push_back("attente");
        delais().periode_veilleur = std::chrono::milliseconds(9);
        if (periodes.size() == 2)
            etat.suivi_passerelle.avec([](SuiviPasserelle& s) { s.statut = StatutPasserelle::Externe; });
        return periodes.size() < 4;
    });
    delais().periode_veilleur = ancienne;
    definir_recepteur_evenements({});
    EXPECT_EQ(periodes, (std::vector<std::chrono::milliseconds> { std::chrono::milliseconds(7),
                            std::chrono::milliseconds(9), std::chrono::milliseconds(9), std::chrono::milliseconds(9) }));
    EXPECT_EQ(suite, (std::vector<std::string> { "attente", "envoi", "attente", "envoi", "attente", "attente" }));
}

TEST(VeillerPasserelle, LePipelineDesRapportsRecoitLaPanneDeLaPasserelle)
{
    DossierTemporaire dossier;
    VariableTemporaire rapports("KELO_RAPPORTS", std::nullopt);
    Etat etat(Chemins { .profil = dossier / "profil", .kelo_home = dossier / "kelo", .donnees_app = dossier / "donnees" });
    tests::ecrire(etat.chemins.kelo_home / "rapports.json",
        R"({"automatique": true, "decide_le": "2026-01-01T00:00:00Z", "source": "parcours"})");
    etat.suivi_passerelle.avec([](SuiviPasserelle& s) {
        s.statut = StatutPasserelle::Erreur;
        s.message = "La passerelle s’est arrêtée (code 3).";
    });
    int reveils = 0;
    veiller_passerelle(etat, rapporter_erreur, [&](std::chrono::milliseconds) { return reveils++ < 1; });
    auto fichiers = filtrer_fichiers_json(etat.chemins.donnees_app / "rapports-en-attente");
    ASSERT_EQ(fichiers.size(), 1u);
    auto contenu = json::parse(tests::lire(fichiers[0]));
    EXPECT_EQ(contenu["etape"], "passerelle");
    EXPECT_NE(contenu["message"].get<std::string>().find("code 3"), std::string::npos) << contenu.dump();
}
