/*
 * Tests the reading and checking of the application's configuration, using the real source file as
 * the reference. One test pins the values read from it, another compares the copy compiled into
 * the program with it, and a third breaks it one rule at a time and expects a precise error. The
 * last two check the public key and version parsers directly. A deliberate change to a pinned
 * setting therefore has to be made here as well.
 */
#include "configuration_compilee.h"
#include "commun/json.h"
#include "etat/etat.h"
#include "outils/dossier_temporaire.h"
#include "page/configuration.h"
#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace kelo;

namespace {

// Reads the file again on each call, so no test sees another's changes. The check is an EXPECT
// because a fatal ASSERT cannot be used in a function that returns a value; on a parse failure the
// caller gets a null json.
json configuration_source()
{
    auto texte = tests::lire(tests::dossier_sources_tests().parent_path() / std::string(nom_fichier_configuration));
    auto valeur = analyser_json_strict(texte);
    EXPECT_TRUE(valeur) << "configuration file unreadable";
    return valeur ? *valeur : json();
}

}

TEST(Configuration, FichierDesSourcesValide)
{
    auto configuration = analyser_configuration(configuration_source());
    // Everything below dereferences the result, so a refusal has to end the test here, with the
    // parser's own message.
    ASSERT_TRUE(configuration) << configuration.error().message();
    EXPECT_EQ(configuration->nom_produit, "Kelo Desktop");
    EXPECT_EQ(configuration->nom_programme, "kelo-desktop");
    // The version is the one text a release changes: read back from its own numbers.
    EXPECT_EQ(configuration->version, configuration_source()["version"].get<std::string>());
    // Joining the three parsed numbers must give back the exact text, which ties version_analysee
    // to version: 0, 1 and 5 give "0.1.5".
    EXPECT_EQ(fmt::format("{}.{}.{}", configuration->version_analysee.majeure, configuration->version_analysee.mineure,
                  configuration->version_analysee.correctif),
        configuration->version);
    EXPECT_EQ(configuration->description, "Kelo Desktop — l'application de bureau de Kelo");
    EXPECT_EQ(configuration->identifiant, identifiant_application);
    EXPECT_EQ(configuration->csp,
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; script-src 'self'; connect-src ipc: http://ipc.localhost");
    // The result is a pointer, null when no window has that label, hence the fatal check before
    // its fields are read.
    auto const* fenetre = trouver_fenetre(*configuration, "principale");
    ASSERT_NE(fenetre, nullptr);
    EXPECT_EQ(fenetre->titre, "Kelo");
    EXPECT_EQ(fenetre->page, "index.html");
    EXPECT_EQ(fenetre->largeur, 1240);
    EXPECT_EQ(fenetre->hauteur, 800);
    EXPECT_EQ(fenetre->largeur_min, 960);
    EXPECT_EQ(fenetre->hauteur_min, 640);
    EXPECT_TRUE(fenetre->centree);
    EXPECT_FALSE(fenetre->ouverte_au_demarrage);
    // The colour is split into one byte per pair of hexadecimal digits: "#0A1430" gives 0x0A, 0x14
    // and 0x30.
    EXPECT_EQ(fenetre->fond.rouge, 0x0A);
    EXPECT_EQ(fenetre->fond.vert, 0x14);
    EXPECT_EQ(fenetre->fond.bleu, 0x30);
    // The size is checked fatally because the next line indexes the first element.
    ASSERT_EQ(configuration->flux_mise_a_jour.size(), 1u);
    EXPECT_TRUE(configuration->flux_mise_a_jour[0].ends_with("/desktop/latest.json"));
    // Labels are compared with case: a capital P finds nothing.
    EXPECT_EQ(trouver_fenetre(*configuration, "Principale"), nullptr);
}

TEST(Configuration, EnteteGenereeEstLaConfiguration)
{
    // The embedded text goes through the same strict parser and the same checks as the file, so it
    // must be a valid configuration by itself.
    auto compilee = analyser_json_strict(configuration_compilee::texte_json);
    ASSERT_TRUE(compilee);
    auto configuration = analyser_configuration(*compilee);
    ASSERT_TRUE(configuration) << configuration.error().message();
    EXPECT_EQ(configuration_compilee::version, configuration_source()["version"].get<std::string>());
    EXPECT_EQ(configuration_compilee::identifiant, identifiant_application);
    // The development server's address is only in development builds.
    EXPECT_EQ(configuration->url_developpement.has_value(), configuration_compilee::developpement);
    // The windows and the security section are compared as raw json, so a difference in a field
    // the parser does not expose would show too.
    auto source = configuration_source();
    EXPECT_EQ((*compilee)["fenetres"], source["fenetres"]);
    EXPECT_EQ((*compilee)["securite"], source["securite"]);
}

TEST(Configuration, Refus)
{
    struct Cas {
        char const* nom;
        // Edits a copy of the valid configuration in place, normally breaking a single rule.
        std::function<void(json&)> modifier;
        // Only the start of the message is compared. It names the faulty field, which shows that
        // the intended rule refused the file and not another one.
        char const* debut_erreur;
    };
    // Some rows sit close to a valid value. "#0A143" is one digit short, and "#0A14G0" has the
    // right length but a G. A minimum width of 2000 exceeds the window's 1240. 'unsafe-inline' is
    // refused in script-src, while the real policy has it in style-src and passes. Cutting four
    // characters off the key removes one whole base64 group, so the grouping of the rest is
    // unchanged.
    Cas const table[] = {
        { "version a deux nombres", [](json& c) { c["version"] = "0.1"; }, "version « 0.1 »" },
        { "version avec suffixe", [](json& c) { c["version"] = "0.1.5-beta"; }, "version « 0.1.5-beta »" },
        { "version a zero initial", [](json& c) { c["version"] = "0.01.5"; }, "version « 0.01.5 »" },
        { "identifiant sans point", [](json& c) { c["identifiant"] = "kelo"; }, "identifiant « kelo »" },
        { "identifiant avec barre", [](json& c) { c["identifiant"] = "fr.kelo/desktop"; }, "identifiant" },
        { "aucune fenetre", [](json& c) { c["fenetres"] = json::array(); }, "fenetres: exactement une fenêtre « principale »" },
        { "deux fenetres", [](json& c) { c["fenetres"].push_back(c["fenetres"][0]); }, "fenetres: exactement une" },
        { "mauvais libelle", [](json& c) { c["fenetres"][0]["libelle"] = "main"; }, "fenetres: exactement une" },
        { "ouverte par le shell", [](json& c) { c["fenetres"][0]["ouverteAuDemarrage"] = true; }, "fenetres[0].ouverteAuDemarrage" },
        { "largeur texte", [](json& c) { c["fenetres"][0]["largeur"] = "1240"; }, "fenetres[0].largeur" },
        { "hauteur absente", [](json& c) { c["fenetres"][0].erase("hauteur"); }, "fenetres[0].hauteur" },
        { "minimum plus grand", [](json& c) { c["fenetres"][0]["largeurMin"] = 2000; }, "fenetres[0]: la taille minimale" },
        { "couleur courte", [](json& c) { c["fenetres"][0]["fond"] = "#0A143"; }, "fenetres[0].fond" },
        { "couleur non hexadecimale", [](json& c) { c["fenetres"][0]["fond"] = "#0A14G0"; }, "fenetres[0].fond" },
        { "page hors du dossier", [](json& c) { c["fenetres"][0]["page"] = "../secret.html"; }, "fenetres[0].page" },
        { "csp sans script-src", [](json& c) { c["securite"]["csp"] = "default-src 'self'"; }, "securite.csp: directive script-src absente" },
        { "csp scripts en ligne", [](json& c) { c["securite"]["csp"] = "default-src 'self'; script-src 'self' 'unsafe-inline'"; }, "securite.csp: script-src ne doit pas contenir 'unsafe-inline'" },
        { "csp scripts distants", [](json& c) { c["securite"]["csp"] = "script-src 'self' https:"; }, "securite.csp: script-src ne doit pas contenir https:" },
        { "csp sans self", [](json& c) { c["securite"]["csp"] = "script-src 'none'"; }, "securite.csp: script-src doit garder" },
        { "droits pour une autre fenetre", [](json& c) { c["droits"]["fenetres"] = json::array({ "autre" }); }, "droits.fenetres" },
        { "droits pour les pages distantes", [](json& c) { c["droits"]["pagesLocalesSeulement"] = false; }, "droits.pagesLocalesSeulement" },
        { "commande shell inconnue", [](json& c) { c["droits"]["commandesShell"].push_back("fermer"); }, "droits.commandesShell: commande « fermer »" },
        { "serveur de developpement distant", [](json& c) { c["page"]["urlDeveloppement"] = "http://192.0.2.1:1420/"; }, "page.urlDeveloppement" },
        { "flux en http", [](json& c) { c["miseAJour"]["flux"] = json::array({ "http://kelo.fr/latest.json" }); }, "miseAJour.flux: adresse https" },
        { "flux vide", [](json& c) { c["miseAJour"]["flux"] = json::array(); }, "miseAJour.flux: au moins" },
        { "cle publique tronquee", [](json& c) { c["miseAJour"]["clePublique"] = c["miseAJour"]["clePublique"].get<std::string>().substr(4); }, "miseAJour.clePublique" },
    };
    auto source = configuration_source();
    // The untouched source must be accepted first; otherwise every row below could be refused for
    // a reason unrelated to its edit.
    ASSERT_TRUE(analyser_configuration(source));
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        // A fresh copy for each row keeps the edits from piling up.
        json modifiee = source;
        cas.modifier(modifiee);
        auto configuration = analyser_configuration(modifiee);
        // An accepted configuration has no error to read, so this ends the whole test and the
        // remaining rows do not run.
        ASSERT_FALSE(configuration);
        EXPECT_TRUE(configuration.error().message().starts_with(cas.debut_erreur)) << configuration.error().message();
    }
}

TEST(Configuration, ClePubliqueMinisign)
{
    auto bonne = configuration_source()["miseAJour"]["clePublique"].get<std::string>();
    EXPECT_TRUE(verifier_cle_publique(bonne));
    struct Cas {
        char const* nom;
        std::string cle;
    };
    // Replaces one character with '*', which is outside the base64 alphabet, and keeps the length,
    // so only the alphabet rule can refuse it. In the table below, the added "AAAA" is a whole
    // base64 group, and 152 times 'A' decodes without error to 114 zero bytes, which hold no key
    // text.
    std::string autre_caractere = bonne;
    autre_caractere[10] = '*';
    // Base64 of "untrusted comment: x\nRWQ=\n" padded to 152 characters of another shape.
    Cas const table[] = {
        { "vide", "" },
        { "caractere hors alphabet", autre_caractere },
        { "trop longue", bonne + "AAAA" },
        { "ligne de cle seule", std::string(152, 'A') },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        EXPECT_FALSE(verifier_cle_publique(cas.cle));
    }
}

TEST(Configuration, Versions)
{
    struct Cas {
        char const* texte;
        bool valide;
        // Compared for valid rows only; the zeros in the others are fillers.
        std::uint64_t majeure, mineure, correctif;
    };
    // Exactly three numbers are accepted, with no space around them and no sign. The last row has
    // twenty nines, more than the largest 64-bit value (about 1.8e19), and must be refused rather
    // than wrapped around.
    Cas const table[] = {
        { "0.1.5", true, 0, 1, 5 },
        { "10.20.300", true, 10, 20, 300 },
        { "1.2", false, 0, 0, 0 },
        { "1.2.3.4", false, 0, 0, 0 },
        { " 1.2.3", false, 0, 0, 0 },
        { "1.2.3 ", false, 0, 0, 0 },
        { "1.-2.3", false, 0, 0, 0 },
        { "1.2.99999999999999999999", false, 0, 0, 0 },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.texte);
        auto version = analyser_version(cas.texte);
        // Fatal, so that a version wrongly refused is not dereferenced below.
        ASSERT_EQ(version.has_value(), cas.valide);
        if (cas.valide) {
            EXPECT_EQ(version->majeure, cas.majeure);
            EXPECT_EQ(version->mineure, cas.mineure);
            EXPECT_EQ(version->correctif, cas.correctif);
        }
    }
}
