/*
 * Checks how a report is built, cleaned, written as JSON and read back, along with the helpers
 * that supply its parts: log excerpt, system version line, gateway label and distribution name.
 * Building takes the paths, a gateway label, a step and a message, chooses a log by the step, and
 * redacts text before cutting it to length. Reading is the strict side: required fields must be
 * there with the right type, while optional ones may be absent or null. The last test goes through
 * the commands that expose this to the interface.
 */
#include "rapports/rapport.h"
#include "commun/fichier.h"
#include "commun/json.h"
#include "commun/utf8.h"
#include "etat/etat.h"
#include "outils/chemins.h"
#include "outils/dossier_temporaire.h"
#include "plateforme/systeme.h"
#include <gtest/gtest.h>
#include <fmt/format.h>

using namespace kelo;
using kelo::tests::chemins_dans;
using kelo::tests::DossierTemporaire;

namespace {

// Returns keys in the object's own order. The tests expect "source" before "consentement", so the
// json type has to keep insertion order; one that sorts its keys would fail.
std::vector<std::string> cles(json const& objet)
{
    std::vector<std::string> noms;
    for (auto const& [cle, _] : objet.items())
        noms.push_back(cle);
    return noms;
}

}

TEST(Rapport, LeJsonSuitLOrdreDesChampsEtOmetLesAbsents)
{
    Rapport rapport { .source = "kelo-desktop", .consentement = false, .version = "0.1.5",
        .systeme = { "linux", "Debian", "x86_64", "d" }, .etape = "autre", .message = "m", .journal = "" };
    // The three optional fields are unset and must be missing from the output, not written as
    // null.
    json prepare = rapport_en_json(rapport);
    EXPECT_EQ(cles(prepare),
        (std::vector<std::string> { "source", "consentement", "version", "systeme", "etape", "message", "journal" }));
    EXPECT_EQ(cles(prepare["systeme"]), (std::vector<std::string> { "os", "version", "arch", "detail" }));

    rapport.contact = "moi@exemple.fr";
    EXPECT_EQ(cles(rapport_en_json(rapport)).back(), "contact");
    // Seven fixed fields plus the contact.
    EXPECT_EQ(cles(rapport_en_json(rapport)).size(), 8u);

    rapport.automatique = true;
    rapport.occurrences = 3;
    EXPECT_EQ(json_compact(rapport_en_json(rapport)),
        R"({"source":"kelo-desktop","consentement":false,"version":"0.1.5","systeme":{"os":"linux","version":"Debian",)"
        R"("arch":"x86_64","detail":"d"},"etape":"autre","message":"m","journal":"","contact":"moi@exemple.fr",)"
        R"("automatique":true,"occurrences":3})");

    auto relu = lire_rapport(rapport_en_json(rapport));
    ASSERT_TRUE(relu.has_value()) << relu.error().message();
    // The round trip is compared as JSON, so a field lost or changed while reading shows up as a
    // difference.
    EXPECT_EQ(rapport_en_json(*relu), rapport_en_json(rapport));
}

TEST(Rapport, LaLectureExigeLesChampsEtLeursTypes)
{
    // The "inconnue" key is no field of a report; reading must ignore it, so that a file with
    // extra keys stays readable.
    json const complet = json::parse(R"({"source":"s","consentement":true,"version":"v",)"
                                     R"("systeme":{"os":"o","version":"v","arch":"a","detail":"d"},)"
                                     R"("etape":"e","message":"m","journal":"j","inconnue":1})");
    ASSERT_TRUE(lire_rapport(complet).has_value());

    struct Cas {
        char const* nom;
        // Damages a copy of the complete report in one place, so a failing row points to a single
        // rule.
        std::function<void(json&)> abimer;
        bool valide;
    };
    // Null stands for absent in an optional field, but a wrong type is still an error. The
    // occurrence count must be a whole number that fits in 32 bits: 4294967295 is accepted, while
    // 4294967296, -1 and 1.5 are refused.
    Cas const table[] = {
        { "sans journal", [](json& j) { j.erase("journal"); }, false },
        { "sans consentement", [](json& j) { j.erase("consentement"); }, false },
        { "système sans arch", [](json& j) { j["systeme"].erase("arch"); }, false },
        { "consentement en texte", [](json& j) { j["consentement"] = "oui"; }, false },
        { "message nombre", [](json& j) { j["message"] = 3; }, false },
        { "système en texte", [](json& j) { j["systeme"] = "linux"; }, false },
        { "automatique nul", [](json& j) { j["automatique"] = nullptr; }, true },
        { "contact nul", [](json& j) { j["contact"] = nullptr; }, true },
        { "contact nombre", [](json& j) { j["contact"] = 1; }, false },
        { "occurrences négatives", [](json& j) { j["occurrences"] = -1; }, false },
        { "occurrences décimales", [](json& j) { j["occurrences"] = 1.5; }, false },
        { "occurrences trop grandes", [](json& j) { j["occurrences"] = 4294967296ull; }, false },
        { "occurrences au maximum", [](json& j) { j["occurrences"] = 4294967295ull; }, true },
    };
    for (auto const& [nom, abimer, valide] : table) {
        SCOPED_TRACE(nom);
        json j = complet;
        abimer(j);
        EXPECT_EQ(lire_rapport(j).has_value(), valide);
    }

    json avec_nul = complet;
    avec_nul["automatique"] = nullptr;
    // A null field disappears when the report is written again, so the result equals that of a
    // report which never had it.
    EXPECT_EQ(rapport_en_json(*lire_rapport(avec_nul)), rapport_en_json(*lire_rapport(complet)));
    EXPECT_FALSE(lire_rapport(avec_nul)->automatique.has_value());
}

TEST(Rapport, LesLibellesDeLaPasserelle)
{
    struct Cas {
        StatutPasserelle statut;
        char const* libelle;
    };
    // These labels end up in the system detail of a report, so a changed word changes what is
    // sent. The apostrophe is the typographic U+2019, not the ASCII one.
    Cas const table[] = {
        { StatutPasserelle::Arretee, "arrêtée" },
        { StatutPasserelle::Demarrage, "en démarrage" },
        { StatutPasserelle::Prete, "prête" },
        { StatutPasserelle::Erreur, "en erreur" },
        { StatutPasserelle::Externe, "lancée hors de l\u2019application" },
    };
    for (auto const& [statut, libelle] : table) {
        SCOPED_TRACE(libelle);
        EXPECT_EQ(libelle_etat_passerelle(statut), libelle);
    }
}

TEST(Rapport, LExtraitDuJournalGardeLaFin)
{
    std::string mille;
    // Of 1000 lines the last 300 are kept, so the excerpt starts at 1000 - 300 + 1 = 701. The
    // "\r\n" endings come out as plain "\n".
    for (int i = 1; i <= 1000; ++i)
        mille += fmt::format("ligne {}\r\n", i);
    std::string extrait = extrait_journal(mille);
    EXPECT_TRUE(extrait.starts_with("ligne 701\nligne 702\n")) << extrait.substr(0, 30);
    EXPECT_TRUE(extrait.ends_with("ligne 1000")) << "a final line break adds no empty line";
    EXPECT_EQ(extrait.find('\r'), std::string::npos);

    // Leading empty lines go; a lone "\r" that ends no line stays.
    EXPECT_EQ(extrait_journal("\n\r\n\nfin\r"), "fin\r");
    EXPECT_EQ(extrait_journal(""), "");
    // A byte that is not valid UTF-8 becomes the replacement character, so the excerpt can go into
    // JSON.
    EXPECT_EQ(extrait_journal("a\xFF"), "a\uFFFD");

    // One line of 200000 bytes of two-byte characters: cut on a character, at most 120000 bytes.
    std::string longue;
    for (int i = 0; i < 100000; ++i)
        longue += "é";
    // The text is 200001 bytes long. Its last 120000 start at byte 80001, after the "x" and 40000
    // whole characters, which leaves 60000 complete "é".
    std::string coupe = extrait_journal("x" + longue);
    EXPECT_LE(coupe.size(), 120000u);
    EXPECT_GE(coupe.size(), 119999u);
    EXPECT_TRUE(est_utf8(coupe));
    EXPECT_TRUE(coupe.starts_with("é"));
}

TEST(Rapport, LaLigneDeVersionDuSysteme)
{
    struct Cas {
        std::string brut;
        char const* repli;
        std::string attendu;
    };
    // The line is trimmed, and the fallback name is used when nothing remains. Home folders are
    // redacted here as well, and the result stops at 80 characters, as the row of 100 letters
    // shows.
    Cas const table[] = {
        // Windows' "ver" prints blank lines around its line.
        { "\r\nMicrosoft Windows [version 10.0.22631.4317]\r\n", "Windows", "Microsoft Windows [version 10.0.22631.4317]" },
        { " \r\n\t ", "Windows", "Windows" },
        { "", "Linux", "Linux" },
        { "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-26-amd64)", "Linux",
            "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-26-amd64)" },
        { "noyau de /home/bob", "Linux", "noyau de /home/<utilisateur>" },
        { std::string(100, 'v'), "Linux", std::string(80, 'v') },
    };
    for (auto const& [brut, repli, attendu] : table) {
        SCOPED_TRACE(brut);
        EXPECT_EQ(ligne_version_systeme(brut, repli, "."), attendu);
    }
}

TEST(Systeme, LeNomDeLaDistributionDOsRelease)
{
    struct Cas {
        char const* texte;
        std::optional<std::string> attendu;
    };
    // PRETTY_NAME is preferred; when it is missing or empty, NAME is used, followed by VERSION_ID
    // if there is one. Quotes are removed and backslash escapes resolved. A commented-out line
    // does not count, and ID alone gives no name.
    Cas const table[] = {
        { "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
            "Debian GNU/Linux 12 (bookworm)" },
        { "NAME=Fedora\nVERSION_ID=40\n", "Fedora 40" },
        { "NAME='Arch Linux'\n", "Arch Linux" },
        { "PRETTY_NAME=\"Dit \\\"bonjour\\\" \\$HOME\"\n", "Dit \"bonjour\" $HOME" },
        { "# PRETTY_NAME=commentaire\nID=x\n", std::nullopt },
        { "PRETTY_NAME=\"\"\nNAME=Alpine\n", "Alpine" },
        { "", std::nullopt },
    };
    for (auto const& [texte, attendu] : table) {
        SCOPED_TRACE(texte);
        EXPECT_EQ(plateforme::nom_distribution(texte), attendu);
    }
}

// Runs on the real machine, so it checks just what holds on any Linux system and needs Linux to
// pass.
TEST(Systeme, DecritLaMachineReelle)
{
    auto description = plateforme::decrire_systeme();
    EXPECT_EQ(description.os, "linux");
    EXPECT_FALSE(description.arch.empty());
    EXPECT_NE(description.version.find("Linux"), std::string::npos) << description.version;
}

TEST(ConstruireRapport, ChoisitLeJournalSelonLEtape)
{
    DossierTemporaire dossier;
    Chemins chemins = chemins_dans(dossier);
    // The two logs have different contents, so the excerpt shows which file was read.
    tests::ecrire(chemins.donnees_app / "installation.log", "installation échouée\n");
    tests::ecrire(chemins.donnees_app / "passerelle.log", "passerelle tombée\n");
    struct Cas {
        char const* etape;
        char const* journal;
    };
    // Three installation-related steps read the installation log and the others read the gateway
    // log. The comparison is case-sensitive, hence the capitalised "Installation" falls in the
    // second group.
    Cas const table[] = {
        { "installation", "installation échouée" },
        { "espace-disque", "installation échouée" },
        { "mise-a-jour", "installation échouée" },
        { "Installation", "passerelle tombée" },
        { "plantage", "passerelle tombée" },
        { "passerelle", "passerelle tombée" },
    };
    for (auto const& [etape, journal] : table) {
        SCOPED_TRACE(etape);
        EXPECT_EQ(construire_rapport(chemins, "arrêtée", etape, "m").journal, journal);
    }
}

TEST(ConstruireRapport, RemplitLeRecordEtCaviarde)
{
    tests::VersionTemporaire version("4.7.2");
    DossierTemporaire dossier;
    Chemins chemins = chemins_dans(dossier);
    std::string profil = texte_chemin(chemins.profil);
    // The leading empty lines must go, and the path and the key must both be redacted, so the log
    // covers trimming and cleaning together.
    tests::ecrire(chemins.donnees_app / "passerelle.log",
        fmt::format("\n\nouverture de {}/x\nOPENAI_API_KEY=sk-abcdefghijklmnop\n", profil));

    std::string message = fmt::format("échec dans {}/.kelo : token=abc ", profil) + std::string(5000, 'x');
    Rapport rapport = construire_rapport(chemins, "en erreur", std::string(250, 'e'), message);

    EXPECT_EQ(rapport.source, "kelo-desktop");
    // Building a report never implies consent; it is given later, on sending.
    EXPECT_FALSE(rapport.consentement);
    EXPECT_EQ(rapport.version, "4.7.2");
    EXPECT_EQ(rapport.systeme.os, "linux");
    // No current.txt exists in this folder, which is what produces "Kelo non installé".
    EXPECT_EQ(rapport.systeme.detail, "Kelo Desktop 4.7.2 · Kelo non installé · passerelle en erreur");
    EXPECT_EQ(rapport.etape, std::string(200, 'e'));
    // Redacted first, then cut: the cut counts the text after redaction.
    EXPECT_TRUE(rapport.message.starts_with("échec dans ~/.kelo : token=<retiré> xxx")) << rapport.message.substr(0, 60);
    EXPECT_EQ(nombre_scalaires(rapport.message), 4000u);
    EXPECT_EQ(rapport.journal, "ouverture de ~/x\nOPENAI_API_KEY=<retiré>");
    // All three optional fields must be unset, since any one of them being set makes the
    // expression true.
    EXPECT_FALSE(rapport.contact || rapport.automatique || rapport.occurrences);
    EXPECT_LE(nombre_scalaires(rapport.systeme.version), 80u);
    EXPECT_FALSE(rapport.systeme.version.empty());
}

TEST(ConstruireRapport, LeDetailNommeLaVersionActiveEtTientEn80Caracteres)
{
    tests::VersionTemporaire version("4.7.2");
    DossierTemporaire dossier;
    Chemins chemins = chemins_dans(dossier);
    // The line ending in the file must not reach the detail, where the version sits in the middle
    // of a sentence.
    tests::ecrire(chemins.dossier_installation / "current.txt", "0.9.3\r\n");
    EXPECT_EQ(construire_rapport(chemins, "prête", "autre", "").systeme.detail,
        "Kelo Desktop 4.7.2 · Kelo 0.9.3 · passerelle prête");

    // Uncut, this detail has 93 characters. The part up to "application" takes 73, so the real
    // label fits whole and the cut at 80 falls inside the added words, after " et bie".
    std::string detail = construire_rapport(chemins, "lancée hors de l\u2019application et bien plus encore", "autre", "")
                             .systeme.detail;
    EXPECT_EQ(nombre_scalaires(detail), 80u);
    EXPECT_TRUE(detail.starts_with("Kelo Desktop 4.7.2 · Kelo 0.9.3 · passerelle lancée hors de l\u2019application"));

    // A journal that is missing reads as empty.
    EXPECT_EQ(construire_rapport(chemins, "prête", "autre", "").journal, "");
}

TEST(Commandes, PreparerRapportEtNettoyerTexte)
{
    DossierTemporaire dossier;
    Etat etat(chemins_dans(dossier));
    // Sets the status directly, with no gateway running, so that the detail below can be expected
    // to end with "prête".
    etat.suivi_passerelle.avec([](SuiviPasserelle& suivi) { suivi.statut = StatutPasserelle::Prete; });

    auto prepare = preparer_rapport(etat, "autre", "voir secret=abc");
    ASSERT_TRUE(prepare.has_value());
    EXPECT_EQ((*prepare)["message"], "voir secret=<retiré>");
    EXPECT_EQ((*prepare)["consentement"], false);
    EXPECT_TRUE((*prepare)["systeme"]["detail"].get<std::string>().ends_with("passerelle prête"));
    EXPECT_FALSE(prepare->contains("contact"));

    std::string profil = texte_chemin(etat.chemins.profil);
    // The profile path and an e-mail address are replaced in the same text, while the words
    // between them stay as they are.
    EXPECT_EQ(nettoyer_texte(etat, profil + "/a et b@c.fr").value(), json("~/a et <e-mail retiré>"));
    // Text with nothing to redact must come back unchanged.
    EXPECT_EQ(nettoyer_texte(etat, "rien à cacher").value(), json("rien à cacher"));
}
