#include "rapports/automatiques.h"
#include "commun/fichier.h"
#include "commun/json.h"
#include "commun/taches.h"
#include "commun/utf8.h"
#include "etat/etat.h"
#include "etat/evenements.h"
#include "outils/chemins.h"
#include "outils/dossier_temporaire.h"
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>

using namespace kelo;
using kelo::tests::DossierTemporaire;
namespace fs = std::filesystem;

namespace {

struct Poste {
    DossierTemporaire dossier;
    Chemins chemins = tests::chemins_dans(dossier);

    void decider(std::string const& contenu) { tests::ecrire(chemins.kelo_home / "rapports.json", contenu); }
    void permettre() { decider(R"({"automatique":true,"decide_le":"2026-01-01T00:00:00Z","source":"kelo-desktop"})"); }
    fs::path en_attente() const { return chemins.donnees_app / "rapports-en-attente"; }
    std::vector<fs::path> fichiers() const
    {
        auto liste = filtrer_fichiers_json(en_attente());
        std::sort(liste.begin(), liste.end());
        return liste;
    }
    Rapport lire(fs::path const& fichier) const { return lire_rapport(json::parse(tests::lire(fichier))).value(); }
};

constexpr std::uint64_t t0 = 1'700'000'000;

}

TEST(Decision, SeLitSeulementComplete)
{
    struct Cas {
        char const* contenu;
        bool lue;
        bool permis;
    };
    Cas const table[] = {
        { R"({"automatique":true,"decide_le":"2026-01-01T00:00:00Z","source":"kelo-desktop"})", true, true },
        { R"({"automatique":false,"decide_le":"x","source":"kelo-desktop","autre":1})", true, false },
        { R"({"automatique":true,"decide_le":"2026-01-01T00:00:00Z"})", false, false },
        { R"({"automatique":"oui","decide_le":"d","source":"s"})", false, false },
        { R"({"automatique":true,"decide_le":"d","source":"s"} x)", false, false },
        { "pas du json", false, false },
    };
    for (auto const& [contenu, lue, permis] : table) {
        SCOPED_TRACE(contenu);
        Poste poste;
        poste.decider(contenu);
        EXPECT_EQ(lire_decision(poste.chemins.kelo_home).has_value(), lue);
        EXPECT_EQ(rapports_automatiques_permis(poste.chemins.kelo_home), permis);
    }
    Poste sans_fichier;
    EXPECT_FALSE(lire_decision(sans_fichier.chemins.kelo_home).has_value());
}

TEST(Signature, RegroupeLesVariantesDUneMemeErreur)
{
    auto s = [](std::string_view message) { return signature_erreur("passerelle", message); };
    std::string const base = s("Connexion refusée sur le port 8642 (pid 1234)");
    EXPECT_EQ(base.size(), 16u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

    struct Cas {
        char const* message;
        bool meme;
    };
    Cas const table[] = {
        { "Connexion refusée sur le port 9000 (pid 77)", true },
        { "CONNEXION REFUSÉE SUR LE PORT 1 (PID 2)", true },
        { "Connexion   refusée\tsur le\u00A0port 8642 (pid 1234)  ", true },
        { "Connexion refusée sur le port 8642 (pid 1234) encore", false },
        { "Connexion acceptée sur le port 8642 (pid 1234)", false },
    };
    for (auto const& [message, meme] : table) {
        SCOPED_TRACE(message);
        EXPECT_EQ(s(message) == base, meme);
    }

    // Hexadecimal identifiers, random suffixes and per-user temporary folders.
    EXPECT_EQ(s("requête deadbeef42 échouée"), s("requête 0123abcd99ff échouée"));
    EXPECT_EQ(s("ouvrir tmp.a8Zk3Q9 impossible"), s("ouvrir tmp.Q1w2E3r4 impossible"));
    EXPECT_EQ(s("/var/folders/ab/cd12/T/x manquant"), s("/private/var/folders/zz/yy/C/x manquant"));
    // A literal "#" is a character of its own, not a collapsed number.
    EXPECT_NE(s("étape ## 2"), s("étape # 2"));
    // The step is part of the signature.
    EXPECT_NE(signature_erreur("interface", "x"), signature_erreur("passerelle", "x"));
    // Only the first 300 normalised characters count ('x' is no hexadecimal digit).
    EXPECT_EQ(s(std::string(300, 'x') + "b"), s(std::string(300, 'x') + "c"));
    EXPECT_NE(s(std::string(299, 'x') + "b"), s(std::string(299, 'x') + "c"));
    // İ lower-cases to two characters; the count follows them.
    EXPECT_EQ(s(std::string(298, 'x') + "\u0130z"), s(std::string(298, 'x') + "i\u0307q"));
}

TEST(Signature, SuitLeCalculDecrit)
{
    // Normalised to "erreur #"; SHA-256("passerelle|erreur #") computed with sha256sum.
    EXPECT_EQ(signature_erreur("passerelle", "  Erreur 42  "), "43104c09ea27eb67");
}

TEST(Registre, LectureTolerante)
{
    struct Cas {
        char const* contenu;
        std::size_t signatures;
        std::size_t envois;
    };
    Cas const table[] = {
        { R"({"signatures":{"a":{"dernier":5,"repetitions":2}},"envois":[1,2]})", 1, 2 },
        { R"({"envois":[3]})", 0, 1 },
        { R"({})", 0, 0 },
        { R"({"signatures":{"a":{"dernier":5}},"envois":[1,2]})", 0, 0 },
        { R"({"signatures":{"a":{"dernier":5,"repetitions":-1}}})", 0, 0 },
        { R"({"envois":[1,"2"]})", 0, 0 },
        { "[]", 0, 0 },
    };
    for (auto const& [contenu, signatures, envois] : table) {
        SCOPED_TRACE(contenu);
        Poste poste;
        tests::ecrire(poste.chemins.donnees_app / "rapports-automatiques.json", contenu);
        auto registre = lire_registre_rapports(poste.chemins.donnees_app);
        EXPECT_EQ(registre.signatures.size(), signatures);
        EXPECT_EQ(registre.envois.size(), envois);
    }
}

TEST(Registre, EcritureElagueEtRemplace)
{
    Poste poste;
    rapport_auto::Etat registre;
    registre.signatures["vieux"] = { t0 - 604800, 1 };
    registre.signatures["recent"] = { t0 - 604799, 2 };
    registre.signatures["futur"] = { t0 + 100, 0 };
    registre.envois = { t0 - 3600, t0 - 3599, t0 + 5 };
    ecrire_registre_rapports(poste.chemins.donnees_app, registre, t0);

    std::string texte = tests::lire(poste.chemins.donnees_app / "rapports-automatiques.json");
    EXPECT_FALSE(texte.ends_with("\n"));
    EXPECT_NE(texte.find("\n  \"signatures\""), std::string::npos) << "two-space indent";
    auto relu = lire_registre_rapports(poste.chemins.donnees_app);
    EXPECT_EQ(relu.signatures.size(), 2u);
    EXPECT_FALSE(relu.signatures.contains("vieux"));
    EXPECT_EQ(relu.signatures["recent"].repetitions, 2u);
    EXPECT_EQ(relu.envois, (std::vector<std::uint64_t> { t0 - 3599, t0 + 5 }));
    EXPECT_FALSE(fs::exists(poste.chemins.donnees_app / "rapports-automatiques.tmp"));
}

TEST(RemplacerFichier, PasseParLExtensionTmpEtCreeLesDossiers)
{
    DossierTemporaire dossier;
    fs::path cible = dossier / "a" / "b" / "rapports.json";
    ASSERT_TRUE(rapport_auto::remplacer_fichier(cible, "un").has_value());
    ASSERT_TRUE(rapport_auto::remplacer_fichier(cible, "deux").has_value());
    EXPECT_EQ(tests::lire(cible), "deux");
    EXPECT_FALSE(fs::exists(dossier / "a" / "b" / "rapports.tmp"));

    // A folder in the way of the rename: the error comes back, the temporary file stays.
    fs::create_directories(dossier / "c" / "bloque.json" / "plein");
    auto echoue = rapport_auto::remplacer_fichier(dossier / "c" / "bloque.json", "x");
    EXPECT_FALSE(echoue.has_value());
    EXPECT_TRUE(fs::exists(dossier / "c" / "bloque.tmp"));
}

TEST(TexteAutomatique, AjouteLeCompteAuDelaDeUn)
{
    EXPECT_EQ(texte_rapport_automatique("  la passerelle est tombée \n", 1), "Rapport automatique : la passerelle est tombée");
    EXPECT_EQ(texte_rapport_automatique("x", 3), "Rapport automatique : x (survenu 3 fois depuis le rapport précédent)");
}

TEST(Pipeline, RienSansConsentement)
{
    for (char const* decision : { "", R"({"automatique":false,"decide_le":"d","source":"s"})",
             R"({"automatique":true,"decide_le":"d"})" }) {
        SCOPED_TRACE(decision);
        Poste poste;
        if (*decision)
            poste.decider(decision);
        std::lock_guard verrou(verrou_rapports());
        EXPECT_FALSE(traiter_erreur_automatique(poste.chemins, "passerelle", "en erreur", "tombée", t0));
        EXPECT_FALSE(fs::exists(poste.chemins.donnees_app)) << "nothing read or written, not even the store";
    }
}

TEST(Pipeline, DedoublonneSurSixHeures)
{
    Poste poste;
    poste.permettre();
    std::lock_guard verrou(verrou_rapports());
    auto traiter = [&](std::uint64_t t, std::string const& message) {
        return traiter_erreur_automatique(poste.chemins, "passerelle", "en erreur", message, t);
    };

    ASSERT_TRUE(traiter(t0, "port 8642 refusé"));
    auto fichiers = poste.fichiers();
    ASSERT_EQ(fichiers.size(), 1u);
    std::string signature = signature_erreur("passerelle", "port 8642 refusé");
    EXPECT_EQ(fichiers[0].filename(), fmt::format("{}-{}.json", t0, signature));
    Rapport premier = poste.lire(fichiers[0]);
    EXPECT_TRUE(premier.consentement);
    EXPECT_EQ(premier.automatique, true);
    EXPECT_EQ(premier.occurrences, 1u);
    EXPECT_EQ(premier.message, "Rapport automatique : port 8642 refusé");
    EXPECT_TRUE(premier.systeme.detail.ends_with("passerelle en erreur"));

    // Same error (another port) within six hours: counted, not filed.
    EXPECT_FALSE(traiter(t0 + 21599, "port 9000 refusé"));
    EXPECT_EQ(poste.fichiers().size(), 1u);
    EXPECT_EQ(lire_registre_rapports(poste.chemins.donnees_app).signatures[signature].repetitions, 1u);

    // Another error in the same second: its own file.
    EXPECT_TRUE(traiter(t0, "disque plein"));
    EXPECT_EQ(poste.fichiers().size(), 2u);

    // Six hours after the first: filed again with the count.
    ASSERT_TRUE(traiter(t0 + 21600, "port 1 refusé"));
    fs::path troisieme = poste.en_attente() / fmt::format("{}-{}.json", t0 + 21600, signature);
    Rapport suivant = poste.lire(troisieme);
    EXPECT_EQ(suivant.occurrences, 2u);
    EXPECT_EQ(suivant.message, "Rapport automatique : port 1 refusé (survenu 2 fois depuis le rapport précédent)");
    auto trace = lire_registre_rapports(poste.chemins.donnees_app).signatures[signature];
    EXPECT_EQ(trace.dernier, t0 + 21600);
    EXPECT_EQ(trace.repetitions, 0u);
}

TEST(Pipeline, UneDateFutureCompteCommeRecente)
{
    Poste poste;
    poste.permettre();
    std::lock_guard verrou(verrou_rapports());
    rapport_auto::Etat registre;
    registre.signatures[signature_erreur("interface", "x")] = { t0 + 1000, 0 };
    ecrire_registre_rapports(poste.chemins.donnees_app, registre, t0);
    EXPECT_FALSE(traiter_erreur_automatique(poste.chemins, "interface", "prête", "x", t0));
    EXPECT_FALSE(traiter_erreur_automatique(poste.chemins, "interface", "prête", "x", t0 + 1000 + 21599));
    EXPECT_TRUE(traiter_erreur_automatique(poste.chemins, "interface", "prête", "x", t0 + 1000 + 21600));
}

TEST(Pipeline, UnFichierImpossibleAEcrireRendFauxMaisCompte)
{
    Poste poste;
    poste.permettre();
    tests::ecrire(poste.en_attente(), "un fichier à la place du dossier");
    std::lock_guard verrou(verrou_rapports());
    EXPECT_FALSE(traiter_erreur_automatique(poste.chemins, "interface", "prête", "x", t0));
    auto registre = lire_registre_rapports(poste.chemins.donnees_app);
    EXPECT_EQ(registre.signatures[signature_erreur("interface", "x")].dernier, t0);
}

TEST(Verrou, LeCrochetNeReprendJamaisUnVerrouTenu)
{
    Poste poste;
    poste.permettre();
    reveil_rapports().attendre(std::chrono::milliseconds(0));
    {
        std::lock_guard verrou(verrou_rapports());
        EXPECT_TRUE(verrou_rapports().tenu_par_ce_fil());
        // The calling thread holds it (a crash inside the pipeline): skipped, no deadlock.
        EXPECT_FALSE(rapporter_plantage(poste.chemins, "Kelo Desktop a rencontré une erreur interne : a"));
        // Another thread holds it: skipped too.
        bool ailleurs = true;
        std::thread([&] { ailleurs = rapporter_plantage(poste.chemins, "b"); }).join();
        EXPECT_FALSE(ailleurs);
    }
    EXPECT_FALSE(verrou_rapports().tenu_par_ce_fil());
    ASSERT_TRUE(rapporter_plantage(poste.chemins, "Kelo Desktop a rencontré une erreur interne : a"));
    auto fichiers = poste.fichiers();
    ASSERT_EQ(fichiers.size(), 1u);
    Rapport rapport = poste.lire(fichiers[0]);
    EXPECT_EQ(rapport.etape, "plantage");
    EXPECT_TRUE(rapport.systeme.detail.ends_with("passerelle inconnu"));
    EXPECT_TRUE(reveil_rapports().attendre(std::chrono::milliseconds(0))) << "the sender was woken";
}

TEST(Verrou, RapporterErreurAttendLeVerrouPuisReveille)
{
    Poste poste;
    poste.permettre();
    reveil_rapports().attendre(std::chrono::milliseconds(0));
    Signal tenu, fini;
    std::atomic<bool> resultat { false };
    std::thread porteur([&] {
        std::lock_guard verrou(verrou_rapports());
        tenu.declencher();
        fini.attendre(std::chrono::seconds(10));
    });
    tenu.attendre(std::chrono::seconds(10));
    // The entry waits for the lock rather than giving up as the crash hook does.
    std::thread rapporteur([&] { resultat = rapporter_erreur(poste.chemins, "installation", "arrêtée", "échec"); });
    fini.declencher();
    porteur.join();
    rapporteur.join();
    EXPECT_TRUE(resultat);
    EXPECT_EQ(poste.fichiers().size(), 1u);
    EXPECT_TRUE(reveil_rapports().attendre(std::chrono::milliseconds(0)));
}

TEST(Commandes, SignalerErreurInterface)
{
    Poste poste;
    Etat etat(poste.chemins);
    etat.suivi_passerelle.avec([](SuiviPasserelle& suivi) { suivi.statut = StatutPasserelle::Demarrage; });
    EXPECT_EQ(signaler_erreur_interface(etat, "boum", std::nullopt).value(), json(false)) << "no decision yet";

    poste.permettre();
    std::string message = std::string(400, 'm');
    EXPECT_EQ(signaler_erreur_interface(etat, message, std::string(" \n\t")).value(), json(true));
    EXPECT_EQ(signaler_erreur_interface(etat, message, std::nullopt).value(), json(false)) << "same error";
    auto fichiers = poste.fichiers();
    ASSERT_EQ(fichiers.size(), 1u);
    Rapport rapport = poste.lire(fichiers[0]);
    EXPECT_EQ(rapport.etape, "interface");
    EXPECT_EQ(rapport.message, "Rapport automatique : Erreur de l\u2019interface : " + std::string(300, 'm'));
    EXPECT_TRUE(rapport.systeme.detail.ends_with("passerelle en démarrage"));

    std::string pile = "  at App (index.js:1)\n" + std::string(4000, 'p');
    EXPECT_EQ(signaler_erreur_interface(etat, "autre", pile).value(), json(true));
    fichiers = poste.fichiers();
    ASSERT_EQ(fichiers.size(), 2u);
    std::string attendu = "Erreur de l\u2019interface : autre\n" + pile.substr(0, 3000);
    bool trouve = false;
    for (auto const& f : fichiers)
        trouve |= poste.lire(f).message == "Rapport automatique : " + std::string(rogner(attendu));
    EXPECT_TRUE(trouve);
}

TEST(Commandes, DeciderRapportsAutomatiques)
{
    Poste poste;
    Etat etat(poste.chemins);
    std::vector<std::pair<std::string, std::string>> evenements;
    std::mutex verrou_evenements;
    definir_recepteur_evenements([&](std::string const& nom, std::string const& charge) {
        std::lock_guard verrou(verrou_evenements);
        evenements.emplace_back(nom, charge);
    });

    tests::ecrire(poste.en_attente() / "1-a.json", "{}");
    reveil_rapports().attendre(std::chrono::milliseconds(0));
    auto oui = decider_rapports_automatiques(etat, true);
    ASSERT_TRUE(oui.has_value()) << oui.error().message();
    EXPECT_EQ((*oui)["automatique"], true);
    EXPECT_EQ((*oui)["source"], "kelo-desktop");
    EXPECT_EQ(json_compact(*oui).find("{\"automatique\":true,\"decide_le\":\""), 0u);
    EXPECT_TRUE(fs::exists(poste.en_attente() / "1-a.json"));
    EXPECT_TRUE(reveil_rapports().attendre(std::chrono::milliseconds(0)));
    std::string stocke = tests::lire(poste.chemins.kelo_home / "rapports.json");
    EXPECT_TRUE(stocke.ends_with("}\n"));
    EXPECT_EQ(lire_decision(poste.chemins.kelo_home)->decide_le, (*oui)["decide_le"].get<std::string>());

    auto non = decider_rapports_automatiques(etat, false);
    ASSERT_TRUE(non.has_value());
    EXPECT_FALSE(fs::exists(poste.en_attente())) << "reports queued under the earlier consent are dropped";

    ASSERT_TRUE(tests::attendre_que([&] {
        std::lock_guard verrou(verrou_evenements);
        return evenements.size() >= 2;
    }));
    {
        std::lock_guard verrou(verrou_evenements);
        EXPECT_EQ(evenements[0].first, "kelo://etat");
        EXPECT_NE(evenements[0].second.find("\"rapportsAutomatiques\":true"), std::string::npos);
        EXPECT_NE(evenements[1].second.find("\"rapportsAutomatiques\":false"), std::string::npos);
    }
    definir_recepteur_evenements({});

    // The agent home cannot be written: the file-system error's own text, nothing else changes.
    Poste bloque;
    tests::ecrire(bloque.chemins.kelo_home, "un fichier");
    Etat etat_bloque(bloque.chemins);
    auto echec = decider_rapports_automatiques(etat_bloque, true);
    ASSERT_FALSE(echec.has_value());
    EXPECT_NE(echec.error().message().find("os error"), std::string::npos) << echec.error().message();
}
