/*
 * Checks the state snapshot against expected JSON, mostly as exact text, first for an empty system
 * and then with files, gateway records and link records added. The snapshot tests make a fresh
 * Systeme, write files under its paths or change the shared records through avec(), and only then
 * call construire_etat, whose result goes through en_json and json_compact. The last tests cover
 * the rule for event names and the difference between sending the snapshot and merely answering
 * with it.
 */
#include "commandes/instantane.h"
#include "commun/json.h"
#include "etat/etat.h"
#include "etat/evenements.h"
#include "outils/chemins.h"
#include "outils/dossier_temporaire.h"
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <mutex>
#include <vector>

using namespace kelo;
using kelo::tests::DossierTemporaire;
using kelo::tests::VariableTemporaire;

namespace {

// A machine of its own in a throwaway folder; PATH points at an empty folder so no agent
// of the real machine is found.
struct Systeme {
    // The same literal stands in attendu() as versionApp, so the two change together.
    tests::VersionTemporaire version { "4.7.2" };
    // Must stay above path and etat, which are both initialised from it. Destruction runs in
    // reverse, so the state goes before the folder it points into.
    DossierTemporaire dossier;
    VariableTemporaire path { "PATH", (dossier / "vide").string() };
    Etat etat { tests::chemins_dans(dossier) };

    std::string home() const { return etat.chemins.kelo_home.string(); }
    // Builds the snapshot anew on each call, so files written after the Systeme was created are
    // taken into account.
    std::string snapshot() { return json_compact(en_json(construire_etat(etat))); }

    // Lays out the least that counts as an installed agent: current.txt naming the version, and a
    // launcher and a python file in that version's venv. The python file is empty, so its presence
    // is enough for the snapshot.
    void installer_agent(std::string const& version)
    {
        auto venv = etat.chemins.dossier_installation / "versions" / version / "venv";
        tests::ecrire(etat.chemins.dossier_installation / "current.txt", version + "\n");
        tests::ecrire(venv / "bin" / "kelo", "#!/bin/sh\n");
        tests::ecrire(venv / "bin" / "python", "");
    }
};

// Builds the full expected text around two variable parts. milieu is what stands between
// versionApp and keloHome; fin is cut at its first "|", and the two installation fields go in the
// gap. Neither part carries a comma at its ends or beside the bar, because the format supplies
// them. A fin without a bar would appear twice: find gives npos, and npos + 1 wraps to 0.
std::string attendu(std::string const& home, std::string const& milieu, std::string const& fin)
{
    // Doubled braces are literal ones for fmt. home goes in without JSON escaping, so this works
    // only for paths free of quotes and backslashes.
    return fmt::format(R"({{"plateforme":"linux","versionApp":"4.7.2",{},"keloHome":"{}",{},)"
                       R"("installationPossible":true,"raisonInstallationImpossible":null,{},"copieAbimee":null}})",
        milieu, home, fin.substr(0, fin.find("|")), fin.substr(fin.find("|") + 1));
}

// The expected text when no file has been written: not installed, not configured, first launch,
// and port 8642 since no .env names another. The event tests reuse it because their Systeme is
// just as empty.
std::string vide(std::string const& home)
{
    return attendu(home, R"("installe":false,"installationIncomplete":null,"versionKelo":null,"lanceur":null)",
        R"("configure":false,"modele":null,"modeAccords":null,)"
        R"("passerelle":{"statut":"arretee","port":8642,"gereeParApp":false,"message":null},"premierLancement":true|)"
        R"("rapportsAutomatiques":null,"connexion":{"mode":"local","libelle":null,"nom":null,"versionServeur":null,"trousseau":true})");
}

}

TEST(ConstruireEtat, SystemeVideOctetPourOctet)
{
    Systeme systeme;
    // Text is compared, not parsed JSON, so a change in key order or spacing fails here too.
    EXPECT_EQ(systeme.snapshot(), vide(systeme.home()));
}

TEST(ConstruireEtat, AgentInstalleConfigureEtReglages)
{
    Systeme systeme;
    systeme.installer_agent("1.2.3");
    // provider and default become fournisseur and modele, and approvals.mode becomes modeAccords.
    tests::ecrire(systeme.etat.chemins.kelo_home / "config.yaml",
        "model:\n  provider: openrouter\n  default: mistral/petit\napprovals:\n  mode: manual\n");
    // The key matches the provider chosen above, which makes cleRenseignee true; the key itself
    // does not appear in the snapshot. The port replaces 8642 with 9100.
    tests::ecrire(systeme.etat.chemins.kelo_home / ".env", "OPENROUTER_API_KEY=sk-123\nAPI_SERVER_PORT=9100\n");
    // A finished walkthrough is what turns premierLancement to false.
    tests::ecrire(systeme.etat.chemins.donnees_app / "reglages.json", R"({"parcoursTermine": true})");

    auto programme = systeme.etat.chemins.dossier_installation / "versions" / "1.2.3" / "venv" / "bin" / "kelo";
    EXPECT_EQ(systeme.snapshot(),
        attendu(systeme.home(),
            fmt::format(R"("installe":true,"installationIncomplete":null,"versionKelo":"1.2.3","lanceur":"{}")",
                programme.string()),
            R"("configure":true,"modele":{"fournisseur":"openrouter","modele":"mistral/petit","baseUrl":null,"cleRenseignee":true},)"
            R"("modeAccords":"manual","passerelle":{"statut":"arretee","port":9100,"gereeParApp":false,"message":null},)"
            R"("premierLancement":false|)"
            R"("rapportsAutomatiques":null,"connexion":{"mode":"local","libelle":null,"nom":null,"versionServeur":null,"trousseau":true})"));
}

TEST(ConstruireEtat, DecisionSurLesRapportsDuDossierDeKelo)
{
    // attendu is a JSON value so that a row can tell null, no decision, from an explicit false.
    struct Cas { char const* contenu; json attendu; };
    Cas const table[] = {
        { R"({"automatique": true, "decide_le": "2026-01-02T03:04:05Z", "source": "parcours"})", true },
        { R"({"automatique": false, "decide_le": "2026-01-02T03:04:05Z", "source": "reglages"})", false },
        { R"({"automatique": "oui"})", nullptr },
    };
    // Inside the loop attendu is the row's value and hides the helper function of the same name.
    for (auto const& [contenu, attendu] : table) {
        SCOPED_TRACE(contenu);
        Systeme systeme;
        // Works on a copy of the paths with only kelo_home moved, and builds a second Etat from
        // it. The Systeme stays alive for its folder, its version and its PATH.
        Chemins chemins = systeme.etat.chemins;
        chemins.kelo_home = systeme.dossier / "ailleurs";
        Etat etat(chemins);
        tests::ecrire(chemins.kelo_home / "rapports.json", contenu);
        // The data folder's copy of the name must not be the one read.
        tests::ecrire(chemins.donnees_app / "rapports.json", R"({"automatique": true, "decide_le": "x", "source": "y"})");
        EXPECT_EQ(en_json(construire_etat(etat)).at("rapportsAutomatiques"), attendu);
    }
}

TEST(ConstruireEtat, InstallationIncomplete)
{
    Systeme systeme;
    systeme.installer_agent("1.2.3");
    // Only the launcher goes; python and current.txt remain. That alone makes the agent count as
    // not installed, with a reason given.
    std::filesystem::remove(systeme.etat.chemins.dossier_installation / "versions" / "1.2.3" / "venv" / "bin" / "kelo");
    auto instantane = construire_etat(systeme.etat);
    EXPECT_FALSE(instantane.installe);
    EXPECT_EQ(instantane.installationIncomplete, "l’environnement Python de Kelo 1.2.3 est absent");
    EXPECT_EQ(instantane.lanceur, std::nullopt);
    // The version file still names a version even though its folder is damaged.
    EXPECT_EQ(instantane.versionKelo, "1.2.3");
}

TEST(ConstruireEtat, EtatsDeLaPasserelleLocale)
{
    struct Cas {
        char const* nom;
        // A function rather than a stored record: the table is const, and each call yields a fresh
        // record to assign into the shared state.
        SuiviPasserelle (*suivi)();
        char const* passerelle;
    };
    Cas const table[] = {
        { "port du dernier démarrage, pas celui du .env",
            [] {
                SuiviPasserelle s;
                s.statut = StatutPasserelle::Prete;
                // The .env written in the loop says 9100, so 9000 can only come from this record.
                s.api_locale = ApiLocale { .port = 9000 };
                return s;
            },
            R"({"statut":"prete","port":9000,"gereeParApp":false,"message":null})" },
        { "tâche planifiée gérée par l’application",
            [] {
                SuiviPasserelle s;
                s.statut = StatutPasserelle::Prete;
                // No child process is set here: the scheduled task alone is enough for gereeParApp
                // to be true.
                s.tache_planifiee = true;
                return s;
            },
            R"({"statut":"prete","port":9100,"gereeParApp":true,"message":null})" },
        { "adoptée",
            [] {
                SuiviPasserelle s;
                s.statut = StatutPasserelle::Externe;
                return s;
            },
            R"({"statut":"externe","port":9100,"gereeParApp":false,"message":null})" },
        { "erreur expliquée",
            [] {
                SuiviPasserelle s;
                s.statut = StatutPasserelle::Erreur;
                s.message = "La passerelle s’est arrêtée (code 1).";
                return s;
            },
            R"({"statut":"erreur","port":9100,"gereeParApp":false,"message":"La passerelle s’est arrêtée (code 1)."})" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        Systeme systeme;
        tests::ecrire(systeme.etat.chemins.kelo_home / ".env", "API_SERVER_PORT=9100\n");
        // Replaces the whole record under avec(), so nothing of the default one is left beside the
        // row's values.
        systeme.etat.suivi_passerelle.avec([&](SuiviPasserelle& s) { s = cas.suivi(); });
        auto texte = json_compact(en_json(construire_etat(systeme.etat)).at("passerelle"));
        EXPECT_EQ(texte, cas.passerelle);
    }
}

TEST(ConstruireEtat, EtatsDuLienDistant)
{
    // serveur is the text of serveur.json, lien the live record of the link; the last two fields
    // are the parts of the snapshot expected from the pair.
    struct Cas {
        char const* nom;
        char const* serveur;
        LienDistant lien;
        char const* passerelle;
        char const* connexion;
    };
    // An active link gives "prete" even with an old error; without one, an error gives "erreur"
    // and no error gives "demarrage". The link's version wins over the file's, so 2.0 is shown and
    // not 1.0. An ssh label leaves out port 22 but adds others, with brackets round an IPv6 host:
    // bob, fe80::1 and 2222 give bob@[fe80::1]:2222.
    Cas const table[] = {
        { "ssh jamais établi",
            R"({"mode":"ssh","ssh":{"utilisateur":"alice","hote":"srv","port":22},"version":"1.4.0","nom":"atelier"})",
            LienDistant {},
            R"({"statut":"demarrage","port":8642,"gereeParApp":false,"message":null})",
            R"({"mode":"ssh","libelle":"alice@srv","nom":"atelier","versionServeur":"1.4.0","trousseau":true})" },
        { "direct en échec",
            R"({"mode":"direct","url":"https://kelo.exemple:8642"})",
            LienDistant { .derniere_erreur = "Le serveur Kelo ne répond pas." },
            R"({"statut":"erreur","port":8642,"gereeParApp":false,"message":"Le serveur Kelo ne répond pas."})",
            R"({"mode":"direct","libelle":"https://kelo.exemple:8642","nom":null,"versionServeur":null,"trousseau":true})" },
        { "vérifié malgré une vieille erreur",
            R"({"mode":"direct","url":"https://kelo.exemple","version":"1.0"})",
            LienDistant { .url = "https://kelo.exemple", .cle = "k", .version = "2.0",
                .derniere_erreur = "ancienne", .trousseau = true, .lien_actif = true },
            R"({"statut":"prete","port":8642,"gereeParApp":false,"message":null})",
            R"({"mode":"direct","libelle":"https://kelo.exemple","nom":null,"versionServeur":"2.0","trousseau":true})" },
        { "secrets hors du trousseau",
            R"({"mode":"ssh","ssh":{"utilisateur":"bob","hote":"fe80::1","port":2222}})",
            LienDistant { .url = "http://127.0.0.1:40000", .cle = "k", .trousseau = false, .lien_actif = true },
            R"({"statut":"prete","port":8642,"gereeParApp":false,"message":null})",
            R"({"mode":"ssh","libelle":"bob@[fe80::1]:2222","nom":null,"versionServeur":null,"trousseau":false})" },
        { "mode local : le lien est ignoré",
            R"({"mode":"local"})",
            LienDistant { .url = "http://x", .derniere_erreur = "e", .trousseau = false },
            R"({"statut":"arretee","port":8642,"gereeParApp":false,"message":null})",
            R"({"mode":"local","libelle":null,"nom":null,"versionServeur":null,"trousseau":true})" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        Systeme systeme;
        tests::ecrire(systeme.etat.chemins.donnees_app / "serveur.json", cas.serveur);
        systeme.etat.lien_distant.avec([&](LienDistant& l) { l = cas.lien; });
        // A local gateway child's record must not leak into a server's status.
        systeme.etat.suivi_passerelle.avec([](SuiviPasserelle& s) { s.tache_planifiee = true; });
        auto objet = en_json(construire_etat(systeme.etat));
        // In local mode the scheduled task set above does count, so gereeParApp is checked by
        // itself as true. The server rows compare the whole gateway part, where it must stay
        // false.
        if (std::string_view(cas.nom).starts_with("mode local"))
            EXPECT_EQ(objet.at("passerelle").at("gereeParApp"), true);
        else
            EXPECT_EQ(json_compact(objet.at("passerelle")), cas.passerelle);
        EXPECT_EQ(json_compact(objet.at("connexion")), cas.connexion);
    }
}

TEST(ConstruireEtat, TextesNonUtf8DeviennentDesCaracteresDeRemplacement)
{
    Systeme systeme;
    Chemins chemins = systeme.etat.chemins;
    // The byte 0xFF can never occur in UTF-8, yet a Linux file name may hold it.
    chemins.kelo_home = systeme.dossier / "kelo\xff";
    Etat etat(chemins);
    // A server mode is needed for the link's error to reach the gateway message.
    tests::ecrire(chemins.donnees_app / "serveur.json", R"({"mode":"direct","url":"https://s"})");
    // 0xC3 opens a two-byte sequence, but a space follows. Only the lone byte is replaced and the
    // space survives.
    etat.lien_distant.avec([](LienDistant& l) { l.derniere_erreur = "refus \xc3 du serveur"; });
    auto texte = json_compact(en_json(construire_etat(etat)));
    // EF BF BD is U+FFFD in UTF-8. The closing quote in the search shows that exactly one such
    // character ends the path.
    EXPECT_NE(texte.find("kelo\xEF\xBF\xBD\""), std::string::npos) << texte;
    EXPECT_NE(texte.find("refus \xEF\xBF\xBD du serveur"), std::string::npos) << texte;
}

TEST(NomEvenement, LettresChiffresEtQuatreSignes)
{
    struct Cas { char const* nom; bool valide; };
    // Letters and digits of any script pass, as the accented and Arabic rows show, along with the
    // signs : / _ and -. The empty name passes as well. A dot, a space, a newline, an exclamation
    // mark or a byte that is not UTF-8 is enough to refuse the name.
    Cas const table[] = {
        { "kelo://etat", true },
        { "kelo://évènement_2-b", true },
        { "kelo://état٣", true },
        { "", true },
        { "kelo://etat ", false },
        { "kelo.etat", false },
        { "kelo://etat\n", false },
        { "kelo://\xff", false },
        { "kelo://été!", false },
    };
    for (auto const& [nom, valide] : table) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(nom_evenement_valide(nom), valide);
    }
}

TEST(EmettreEtat, EnvoieLInstantaneCompactSousKeloEtat)
{
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> recus;
    // The receiver holds references to the two locals above, so it has to be replaced before they
    // go out of scope.
    definir_recepteur_evenements([&](std::string const& nom, std::string const& charge) {
        std::lock_guard verrou(mutex);
        recus.emplace_back(nom, charge);
    });
    Systeme systeme;
    emettre_etat(systeme.etat);
    auto rendu = emettre_et_rendre_etat(systeme.etat);
    auto instantane = construire_etat(systeme.etat);
    // The space makes the name invalid: the call answers false and the receiver gets nothing.
    EXPECT_FALSE(emettre_etat("kelo etat", instantane));
    definir_recepteur_evenements({});

    // One event from emettre_etat and one from emettre_et_rendre_etat; the refused name adds none.
    ASSERT_EQ(recus.size(), 2u);
    for (auto const& [nom, charge] : recus) {
        EXPECT_EQ(nom, "kelo://etat");
        EXPECT_EQ(charge, vide(systeme.home()));
    }
    EXPECT_EQ(json_compact(rendu), vide(systeme.home()));
}

TEST(EtatKelo, RepondSansRienEnvoyer)
{
    int envois = 0;
    definir_recepteur_evenements([&](std::string const&, std::string const&) { ++envois; });
    Systeme systeme;
    auto reponse = etat_kelo(systeme.etat);
    definir_recepteur_evenements({});
    ASSERT_TRUE(reponse);
    EXPECT_EQ(json_compact(*reponse), vide(systeme.home()));
    // The answer equals what an event would carry, but asking for it must not notify anyone.
    EXPECT_EQ(envois, 0);
}
