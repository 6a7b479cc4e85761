/*
 * Checks how the agent's two settings files, ".env" and "config.yaml", are read, from single lines
 * and values up to the summaries built on them. Tests are mostly tables of rows run in one loop,
 * with SCOPED_TRACE naming the failing row. Pure functions get text directly; functions that read
 * files get a fresh DossierTemporaire per row, so that no row sees another's files. YAML texts
 * often go through three layers in turn, analyser_yaml, lire_config_agent and mode_accords, since
 * a text refused by the first must give a null configuration in the second and no mode in the
 * third.
 */
#include "agent/config.h"
#include "outils/dossier_temporaire.h"
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

using namespace kelo;
using kelo::tests::DossierTemporaire;
using kelo::tests::ecrire;

namespace {

using Paire = std::optional<std::pair<std::string, std::string>>;
// Builds the expected result of an accepted line. The optional around the pair separates an empty
// value from a refused line: "CLE=" gives the pair ("CLE", ""), whereas "=1" gives nullopt.
Paire paire(std::string cle, std::string valeur) { return std::pair(std::move(cle), std::move(valeur)); }

}

TEST(LigneEnv, SuitLaSyntaxe)
{
    struct Cas {
        std::string ligne;
        Paire attendu;
    };
    // Quotes come off only when they enclose the whole trimmed value, and a "#" starts a comment
    // only after a blank and outside such quotes. So "abc#def" stays whole, while a quoted value
    // followed by a note loses the note but keeps its quotes. Backslashes inside quotes are left
    // as written. The "export" prefix must be lowercase and followed by a space, not a tab.
    Cas const table[] = {
        { "  export API_SERVER_PORT = \"9000\"  ", paire("API_SERVER_PORT", "9000") },
        { "API_SERVER_KEY='abc # def'", paire("API_SERVER_KEY", "abc # def") },
        { "API_SERVER_KEY=abc # def", paire("API_SERVER_KEY", "abc") },
        { "API_SERVER_KEY=abc#def", paire("API_SERVER_KEY", "abc#def") },
        { "API_SERVER_KEY=\"abc\" # note", paire("API_SERVER_KEY", "\"abc\"") },
        { "API_SERVER_KEY=\"", paire("API_SERVER_KEY", "\"") },
        { "API_SERVER_KEY=\"a\\\"b\"", paire("API_SERVER_KEY", "a\\\"b") },
        { "\tCLE=\tvaleur\t", paire("CLE", "valeur") },
        { "CLE=", paire("CLE", "") },
        { "MA-CLE=1", std::nullopt },
        { "=1", std::nullopt },
        { "# API_SERVER_PORT=1", std::nullopt },
        { "SANS_EGAL", std::nullopt },
        { "", std::nullopt },
        { "EXPORT CLE=1", std::nullopt },
        { "export\tCLE=1", std::nullopt },
        { "\xEF\xBB\xBF" "CLE=1", std::nullopt }, // a byte-order mark is part of the key
        { "cle_2=x=y", paire("cle_2", "x=y") },
    };
    for (auto const& [ligne, attendu] : table) {
        SCOPED_TRACE(ligne);
        EXPECT_EQ(analyser_ligne_env(ligne), attendu);
    }
}

TEST(LireEnv, LaDerniereLigneGagneEtUnFichierIllisibleEstVide)
{
    DossierTemporaire dossier;
    // One text covers several cases: CRLF and LF endings, a comment that must add no key, a
    // repeated key, and a last line with no line break. The size of 2 checked below proves that
    // the comment and the repetition left no extra entry.
    ecrire(dossier / ".env", "API_SERVER_PORT=9000\r\n# rien\nAPI_SERVER_PORT=9100\nAUTRE=1");
    auto env = lire_env(dossier.chemin());
    EXPECT_EQ(env.at("API_SERVER_PORT"), "9100");
    EXPECT_EQ(env.at("AUTRE"), "1");
    EXPECT_EQ(env.size(), 2u);

    // A single byte that is not UTF-8 discards the whole file, including the valid line before it;
    // callers then see the same empty map as for a folder without a ".env".
    ecrire(dossier / ".env", "API_SERVER_PORT=9000\n\xFF\n");
    EXPECT_TRUE(lire_env(dossier.chemin()).empty());
    DossierTemporaire vide;
    EXPECT_TRUE(lire_env(vide.chemin()).empty());
}

TEST(ApiLocale, LitLesQuatreReglages)
{
    struct Cas {
        std::string env;
        ApiLocale attendu;
    };
    std::string const cle16 = "0123456789abcdef";
    // A value that is not accepted leaves its field at the default, so those rows expect a default
    // ApiLocale instead of an error. The rows sit on the limits: 15 characters are too few for a
    // key and 16 are enough; ports 0 and 65535 are read, -1 and 65536 are not. An empty host
    // replaces the default, unlike an empty port. In "true " the quotes protect the trailing
    // space, so the word no longer matches.
    Cas const table[] = {
        { "", ApiLocale {} },
        { "API_SERVER_ENABLED=TRUE", { .active = true } },
        { "API_SERVER_ENABLED=Yes", { .active = true } },
        { "API_SERVER_ENABLED=ON", { .active = true } },
        { "API_SERVER_ENABLED=1", { .active = true } },
        { "API_SERVER_ENABLED=\"true \"", {} },
        { "API_SERVER_ENABLED=enabled", {} },
        { "API_SERVER_KEY=0123456789abcde", {} },
        { "API_SERVER_KEY=" + cle16, { .cle = cle16 } },
        { "API_SERVER_PORT=+8000", { .port = 8000 } },
        { "API_SERVER_PORT=0", { .port = 0 } },
        { "API_SERVER_PORT=65535", { .port = 65535 } },
        { "API_SERVER_PORT=-1", {} },
        { "API_SERVER_PORT=65536", {} },
        { "API_SERVER_PORT=8642a", {} },
        { "API_SERVER_PORT=", {} },
        { "API_SERVER_PORT=+", {} },
        { "API_SERVER_HOST=", { .hote = "" } },
        { "API_SERVER_HOST=0.0.0.0", { .hote = "0.0.0.0" } },
    };
    for (auto const& [env, attendu] : table) {
        SCOPED_TRACE(env);
        DossierTemporaire dossier;
        ecrire(dossier / ".env", env + "\n");
        EXPECT_EQ(lire_api_locale(dossier.chemin()), attendu);
    }
}

// Checks the written form and then feeds it back through analyser_ligne_env, so the quoting rules
// of the writer and the reader are held together; changing one side alone breaks the second
// expectation.
TEST(CiterValeurEnv, CiteCeQuiDoitLEtreEtRelitPareil)
{
    struct Cas {
        std::string valeur;
        std::string ecrit;
        std::string relu;
    };
    std::string const hex64(64, 'a');
    // The third column differs from the first when the value holds a backslash or a quote: writing
    // escapes them, but the line reader removes only the outer quotes. C:\Kelo\bin is thus written
    // with doubled backslashes and read back with them still doubled. Plain ASCII words, the
    // punctuation in the last row and the empty value are written bare; a space, "#" or an
    // accented letter brings quotes.
    Cas const table[] = {
        { "127.0.0.1", "127.0.0.1", "127.0.0.1" },
        { "true", "true", "true" },
        { "8642", "8642", "8642" },
        { hex64, hex64, hex64 },
        { "", "", "" },
        { "a b", "\"a b\"", "a b" },
        { "a#b", "\"a#b\"", "a#b" },
        { "C:\\Kelo\\bin", "\"C:\\\\Kelo\\\\bin\"", "C:\\\\Kelo\\\\bin" },
        { "dit \"oui\"", "\"dit \\\"oui\\\"\"", "dit \\\"oui\\\"" },
        { "été", "\"été\"", "été" },
        { "x-_./:@+,y", "x-_./:@+,y", "x-_./:@+,y" },
    };
    for (auto const& [valeur, ecrit, relu] : table) {
        SCOPED_TRACE(valeur);
        EXPECT_EQ(citer_valeur_env(valeur), ecrit);
        EXPECT_EQ(analyser_ligne_env("CLE=" + citer_valeur_env(valeur)), paire("CLE", relu));
    }
}

TEST(UrlApiLocale, RemplaceLesAdressesGeneriquesEtEncadreIPv6)
{
    struct Cas {
        std::string hote;
        std::string attendu;
    };
    Cas const table[] = {
        { "127.0.0.1", "http://127.0.0.1:9000" },
        { "0.0.0.0", "http://127.0.0.1:9000" },
        { "::", "http://127.0.0.1:9000" },
        { "localhost", "http://localhost:9000" },
        { "::1", "http://[::1]:9000" },
        { "", "http://:9000" },
    };
    for (auto const& [hote, attendu] : table) {
        SCOPED_TRACE(hote);
        EXPECT_EQ(url_api_locale(ApiLocale { .hote = hote, .port = 9000 }), attendu);
    }
}

TEST(ConfigYaml, TexteConfigSuitLesReglesDuNoyau)
{
    struct Cas {
        std::string valeur;
        std::optional<std::string> attendu;
    };
    // "off", "On" and "yes" are plain text here, so their case survives; only true and false in
    // their three usual spellings are booleans and come out in lowercase, which is why "tRUE" is
    // left alone. Numbers come out in decimal: 0x1F is 16 + 15 = 31 and 1e3 is 1000. Text is
    // trimmed, and a blank text, a null, a list, a table or an unknown tag all give nullopt.
    Cas const table[] = {
        { "off", "off" },
        { "On", "On" },
        { "yes", "yes" },
        { "true", "true" },
        { "False", "false" },
        { "TRUE", "true" },
        { "tRUE", "tRUE" },
        { "3", "3" },
        { "0x1F", "31" },
        { "0o17", "15" },
        { "+12", "12" },
        { "-0", "0" },
        { "+000123", "123" },
        // An integer keeps its digits past 64 bits, whatever base it is written in.
        { "18446744073709551616", "18446744073709551616" },
        { "-18446744073709551617", "-18446744073709551617" },
        { "123456789012345678901234567890123456789", "123456789012345678901234567890123456789" },
        { "0x10000000000000000", "18446744073709551616" },
        { "0o2000000000000000000000", "18446744073709551616" },
        { "0x000FFFFFFFFFFFFFFFFFFFFFFFF", "79228162514264337593543950335" },
        { "1.5", "1.5" },
        { "1e3", "1000" },
        { "-.5", "-0.5" },
        { ".inf", "inf" },
        { "~", std::nullopt },
        { "null", std::nullopt },
        { "", std::nullopt },
        { "\"  smart  \"", "smart" },
        { "\"   \"", std::nullopt },
        { "'true'", "true" },
        { "[a, b]", std::nullopt },
        { "{a: 1}", std::nullopt },
        { "!perso x", std::nullopt },
        { "!!str 3", "3" },
    };
    for (auto const& [valeur, attendu] : table) {
        SCOPED_TRACE(valeur);
        // The value is pasted unquoted into a block mapping, so the YAML parser decides its type;
        // the empty row therefore becomes a key without a value, which is null.
        auto config = analyser_yaml("approvals:\n  mode: " + valeur + "\n");
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(texte_config(*config, "approvals", "mode"), attendu);
    }
}

TEST(ConfigYaml, UnBooleenDuNoyauEstUnBooleen)
{
    // texte_config gives "true" for both the boolean and the quoted word, so only the node's kind
    // can tell them apart; this test looks at the tree itself for that reason.
    auto config = analyser_yaml("a: yes\nb: true\nc: \"true\"\n");
    ASSERT_TRUE(config);
    ASSERT_EQ(config->genre, ValeurYaml::Genre::Table);
    ASSERT_EQ(config->elements.size(), 3u);
    EXPECT_EQ(config->elements[0].genre, ValeurYaml::Genre::Texte);
    EXPECT_EQ(config->elements[1].genre, ValeurYaml::Genre::Booleen);
    EXPECT_TRUE(config->elements[1].booleen);
    EXPECT_EQ(config->elements[2].genre, ValeurYaml::Genre::Texte);
}

TEST(ConfigYaml, UnFichierInutilisableEstNul)
{
    using namespace std::string_literals;
    // The "s" suffix on the row holding a NUL matters: without it the string would be built from a
    // C string and stop at the NUL, leaving a valid text. Many rows contain a well-formed "mode:
    // off" before or after the fault, so that a parser returning what it had read so far would be
    // caught.
    std::string const table[] = {
        "approvals:\n  mode: off\n---\nautre: 1\n",
        "approvals:\n\tmode: off\n",
        "approvals: [\n",
        "",
        "# rien\n",
        ",",
        ", approvals: {mode: off}\n",
        "approvals:\n  mode: off\n,\n",
        // An unclosed quote runs to the end of the file: no value may come out of it.
        "model: \"gpt-x\nprovider: openrouter\napprovals:\n  mode: off\n",
        "approvals:\n  mode: 'off\n",
        "approvals:\n  mode: off\n\0autre: 1\n"s,
        // Bytes that are not UTF-8 in a directive's name: the parser would never return.
        "%YAM\xC3 1.2\n-a-\n#%YAML 1.2\n---\n",
        // A tab before a block indicator after an explicit key: the former parser freed a block twice.
        "? key:\t:\tkey|:\n",
        "approvals:\n  ? mode:\t- off\n",
        "- ? \"mode\": \t|\n  off\n",
        "approvals: *inconnue\n",
        "approvals:\n  mode: off\n  - x\n",
        // Tabs that YAML refuses, beside the blank lines that it reads.
        "approvals:\n  mode: |\n    x\n\t\n  autre: 1\n",
        "approvals:\n  mode: \"off\n\tx\"\n",
        "approvals:\n  mode: off\n\tautre: 1\n",
        // Less indented than the plain value's lines, the line ends the value: the text after
        // it stands alone.
        "a:\n  b: c\n\t\n    more\n",
        "a:\n  b: c\n  \t\n    more\n",
        "approvals:\n  mode: |\n    x\n  \t\n    y\n",
    };
    for (auto const& texte : table) {
        SCOPED_TRACE(texte);
        EXPECT_FALSE(analyser_yaml(texte).has_value());
        DossierTemporaire dossier;
        ecrire(dossier / "config.yaml", texte);
        EXPECT_EQ(lire_config_agent(dossier.chemin()).genre, ValeurYaml::Genre::Nul);
        EXPECT_EQ(mode_accords(dossier.chemin()), std::nullopt);
    }
    // The same path first yields "smart" from a good file, which shows that the nullopt after the
    // next write comes from the invalid byte and not from a wrong name or folder.
    DossierTemporaire dossier;
    ecrire(dossier / "config.yaml", "approvals:\n  mode: smart\n");
    EXPECT_EQ(mode_accords(dossier.chemin()), "smart");
    ecrire(dossier / "config.yaml", "approvals:\n  mode: \xFF\n");
    EXPECT_EQ(mode_accords(dossier.chemin()), std::nullopt);
}

TEST(ConfigYaml, UneCleExpliciteSuivieDUneTabulationNArretePasLeProgramme)
{
    // Texts that ended the process inside the former parser: an explicit key, then a colon
    // and a tab further on. Each reads as YAML reads it.
    std::string const valide = "model:\n  default: gpt-x\napprovals:\n  mode: smart\n";
    struct Cas {
        std::string yaml;
        bool lu;
    };
    // What follows the tab decides. In ":b" the colon touches a letter, so it begins a plain text
    // and the tab is mere separation; in "- x" the dash opens a block list, whose indentation may
    // not contain a tab, and the whole text is refused. The rows built on `valide` show that the
    // settings before the odd key are kept or lost together with it.
    Cas const table[] = {
        { "? a:\t:b\n", true },
        { "? a:\t:b", true },
        { "?\n  a:\t- x\n", false },
        { "?\r f:\t-", false },
        { "- ? a:\t:b\n", true },
        { "? -:\t?}", true },
        // A tab may stand before a block scalar's indicator.
        { "? mode:\t>\n", true },
        { valide + "? k:\t:v\n", true },
        { valide + "? k:\t- v\n", false },
    };
    for (auto const& [yaml, lu] : table) {
        SCOPED_TRACE(yaml);
        EXPECT_EQ(analyser_yaml(yaml).has_value(), lu);
        DossierTemporaire dossier;
        ecrire(dossier / "config.yaml", yaml);
        EXPECT_EQ(lire_config_agent(dossier.chemin()).genre == ValeurYaml::Genre::Nul, !lu);
        // "&&" binds tighter than "?:", so "smart" is expected only for a row that both starts
        // with the valid settings and is read; the other accepted rows have no "approvals" and
        // give nullopt.
        EXPECT_EQ(mode_accords(dossier.chemin()), yaml.starts_with(valide) && lu ? std::optional<std::string>("smart") : std::nullopt);
    }
}

TEST(ConfigYaml, LesFichiersQueLesEditeursLaissentSontLus)
{
    std::string cinquante;
    // Alternates the two kinds of blank line, 25 with a lone tab and 25 with a space and two tabs.
    for (int i = 0; i < 50; ++i)
        cinquante += i % 2 == 0 ? "\t\n" : " \t\t\n";
    struct Cas {
        std::string nom;
        std::string yaml;
    };
    // Each row states the same provider and model and varies only the layout, so one expected
    // summary serves them all.
    Cas const table[] = {
        { "ligne blanche faite d'une tabulation", "model:\n  default: gpt-x\n\t\n  provider: openrouter\n" },
        { "ligne blanche faite d'espaces et d'une tabulation", "model:\n  default: gpt-x\n \t \n  provider: openrouter\n" },
        { "ligne blanche faite d'une tabulation au premier niveau", "model: {default: gpt-x, provider: openrouter}\n\t\nautre: 1\n" },
        { "cinquante lignes blanches de tabulations", "model:\n  default: gpt-x\n" + cinquante + "  provider: openrouter\n" },
        { "ligne blanche faite d'une tabulation dans une liste", "model:\n  default: gpt-x\n  repli:\n    - a\n\t\n    - b\n  provider: openrouter\n" },
        { "ligne blanche faite d'une tabulation en fins de ligne CR", "model:\r  default: gpt-x\r\t\r  provider: openrouter\r" },
        { "fins de ligne CR seules", "model:\r  default: gpt-x\r  provider: openrouter\r" },
        { "fins de ligne CRLF", "model:\r\n  default: gpt-x\r\n  provider: openrouter\r\n" },
        { "tabulation avant un commentaire", "model:\n  default: gpt-x\t# le modele\n  provider: openrouter\n" },
        { "marque d'ordre des octets", "\xEF\xBB\xBFmodel:\n  default: gpt-x\n  provider: openrouter\n" },
        { "document ouvert et ferme", "---\nmodel: {default: gpt-x, provider: openrouter}\n...\n" },
    };
    for (auto const& [nom, yaml] : table) {
        SCOPED_TRACE(nom);
        DossierTemporaire dossier;
        ecrire(dossier / "config.yaml", yaml);
        // The parentheses around the expected value are required: the preprocessor does not treat
        // braces as grouping and would split the macro's arguments at their commas. The last
        // member is false because no ".env" is written.
        EXPECT_EQ(resume_modele(dossier.chemin()), (ResumeModele { "openrouter", "gpt-x", std::nullopt, false }));
    }
}

TEST(ConfigYaml, UneLigneBlancheDeTabulationNeChangeAucuneValeur)
{
    struct Cas {
        std::string yaml;
        std::string cle;
        std::optional<std::string> attendu;
    };
    // Inside a plain or quoted value, a blank line becomes a line break where a simple fold would
    // give a space: one blank line gives "c\nsuite", two give "c\n\nsuite". A literal block also
    // ends with a line break of its own, absent from the expected texts because texte_config trims
    // its result.
    Cas const table[] = {
        { "a:\n  b: x\n\t\n  c: y\n", "b", "x" },
        { "a:\n  b: x\n\t\n  c: y\n", "c", "y" },
        { "a:\n  b: \"x\n\t\n   y\"\n", "b", "x\ny" },
        { "a:\n  b: x\n\t\n\t\n  b: z\n", "b", "z" },
        // Inside a literal block the tab is text, and stays so.
        { "a:\n  b: |\n    x\n    \t\n    y\n  c: z\n", "b", "x\n\t\ny" },
        { "a:\n  b: |\n    x\n\n    \t\n    y\n  c: z\n", "b", "x\n\n\t\ny" },
        // After a block scalar and a comment line below its indentation, the line is a comment.
        { "a:\n  b: |\n    x\n# note\n\t\n  c: z\n", "b", "x" },
        { "a:\n  b: |\n    x\n# note\n\t\n  c: z\n", "c", "z" },
        // Indented as far as the plain value's lines, the line is one of its blank lines.
        { "a:\n  b: c\n   \t\n   suite\n", "b", "c\nsuite" },
        { "a:\n  b: c\n   \t\n   \t\n   suite\n  d: e\n", "b", "c\n\nsuite" },
        { "a:\n  b: 'c\n\t\n   suite'\n", "b", "c\nsuite" },
        { "a:\n  \t\n  b: x\n", "b", "x" },
        { "a:\n  b: x\n     \t\n  c: y\n", "c", "y" },
        { "a: {b: x,\n\t\n  c: y}\n", "c", "y" },
    };
    for (auto const& [yaml, cle, attendu] : table) {
        SCOPED_TRACE(yaml);
        auto config = analyser_yaml(yaml);
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(texte_config(*config, "a", cle), attendu);
    }
}

TEST(ConfigYaml, UnGrandFichierLitSesLignesBlanchesQuEllesTiennentDesEspacesOuDesTabulations)
{
    // Some 184 KB of settings, a blank line after every 54th section, forty in all.
    auto fichier = [](std::string_view blanc) {
        // The model opens the file and the approvals close it, so reading both back requires the
        // whole text to have been parsed, across all the blank lines.
        std::string yaml = "model:\n  default: gpt-x\n  provider: openrouter\n";
        for (int i = 0; i < 2160; ++i) {
            yaml += fmt::format("section{}:\n  nom: valeur {} assez longue pour peser\n  liste:\n    - a{}\n    - b{}\n", i, i, i, i);
            if (i % 54 == 53)
                yaml += fmt::format("{}\n", blanc);
        }
        return yaml + "approvals:\n  mode: smart\n";
    };
    std::string const espaces = fichier("  ");
    std::string const tabulations = fichier("\t");
    // Keeps the test meaningful if the sections or the limit change: a file above
    // taille_config_max would be refused for its size, whatever its blank lines contain.
    ASSERT_GT(tabulations.size(), 180'000u);
    ASSERT_LT(tabulations.size(), taille_config_max);
    for (auto const& yaml : { espaces, tabulations }) {
        DossierTemporaire dossier;
        ecrire(dossier / "config.yaml", yaml);
        EXPECT_EQ(resume_modele(dossier.chemin()), (ResumeModele { "openrouter", "gpt-x", std::nullopt, false }));
        EXPECT_EQ(mode_accords(dossier.chemin()), "smart");
        auto config = analyser_yaml(yaml);
        ASSERT_TRUE(config.has_value());
        // 2160 sections plus "model" and "approvals" make 2162 keys; a blank line that ended the
        // mapping early or swallowed a section would change the count.
        EXPECT_EQ(config->cles.size(), 2162u);
        EXPECT_EQ(texte_config(*config, "section2159", "nom"), "valeur 2159 assez longue pour peser");
    }
}

TEST(ConfigYaml, UneCleExpliciteEstLue)
{
    // The four texts must all give the same mode. In the third, the explicit key is itself a
    // mapping, {a: 1}, and must not hinder the entries after it. In the fourth, "-b" is plain text
    // because no space follows the dash, so the tab before it is allowed.
    std::string const table[] = {
        "approvals:\n  ? mode\n  : smart\n",
        "? approvals\n: {mode:\tsmart}\n",
        "? a: 1\n: x\napprovals: {mode: smart}\n",
        "? a:\t-b\n: x\napprovals:\n  mode:\tsmart\n",
    };
    for (auto const& yaml : table) {
        SCOPED_TRACE(yaml);
        auto config = analyser_yaml(yaml);
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(texte_config(*config, "approvals", "mode"), "smart");
    }
}

TEST(ConfigYaml, UneCleRepeteeGardeSaDerniereValeur)
{
    struct Cas {
        std::string yaml;
        std::optional<std::string> modele;
        std::optional<std::string> mode;
    };
    // The last occurrence wins even when it holds nothing: "mode: ~" after "mode: smart" gives no
    // mode, with no return to the earlier value.
    Cas const table[] = {
        { "model: a\nmodel: b\n", "b", std::nullopt },
        { "model:\n  default: a\n  default: b\n", "b", std::nullopt },
        { "model: {default: a, default: b}\n", "b", std::nullopt },
        { "approvals:\n  mode: manual\napprovals:\n  mode: off\n", std::nullopt, "off" },
        // The last mapping replaces the first whole, the keys of both are not merged.
        { "approvals: {mode: smart}\napprovals: {autre: 1}\n", std::nullopt, std::nullopt },
        { "approvals:\n  mode: smart\n  mode: ~\n", std::nullopt, std::nullopt },
    };
    for (auto const& [yaml, modele, mode] : table) {
        SCOPED_TRACE(yaml);
        DossierTemporaire dossier;
        ecrire(dossier / "config.yaml", yaml);
        auto resume = resume_modele(dossier.chemin());
        // A missing summary is turned into nullopt before the comparison, so the rows without a
        // model can be checked without dereferencing an empty optional.
        EXPECT_EQ(resume ? std::optional(resume->modele) : std::nullopt, modele);
        EXPECT_EQ(mode_accords(dossier.chemin()), mode);
    }
}

TEST(ConfigYaml, UnFichierTropGrandNEstPasLu)
{
    std::string const debut = "approvals:\n  mode: smart\n#";
    // The padding lies in a comment, so it adds size without adding settings. The opening is 26
    // bytes, hence taille_config_max - 27 times "x" and one final line break reach the limit
    // exactly.
    std::string const juste = debut + std::string(taille_config_max - debut.size() - 1, 'x') + "\n";
    ASSERT_EQ(juste.size(), taille_config_max);
    DossierTemporaire dossier;
    ecrire(dossier / "config.yaml", juste);
    EXPECT_EQ(mode_accords(dossier.chemin()), "smart");
    // One more line break changes nothing in the YAML and takes the file one byte past the limit,
    // so the size alone explains the refusal.
    ecrire(dossier / "config.yaml", juste + "\n");
    EXPECT_EQ(mode_accords(dossier.chemin()), std::nullopt);
    EXPECT_EQ(lire_config_agent(dossier.chemin()).genre, ValeurYaml::Genre::Nul);
}

TEST(ConfigYaml, UneImbricationSansBorneEstNulle)
{
    // For instance, 3 levels give "a: [[[]]]".
    auto sequence = [](int niveaux) { return "a: " + std::string(niveaux, '[') + std::string(niveaux, ']') + "\n"; };
    // Each level doubles the aliases' reach: about 2^30 nodes from a few hundred bytes.
    std::string bombe = "a0: &a0 [x, x]\n";
    for (int i = 1; i <= 30; ++i)
        bombe += fmt::format("a{}: &a{} [*a{}, *a{}]\n", i, i, i - 1, i - 1);
    // Ten aliases at each of nine levels: 10^9 nodes.
    std::string large = "n0: &n0 [x]\n";
    // Joins ten copies of the previous level's alias, "*n0, *n0, …". fmt::join only refers to the
    // vector, a temporary that lives to the end of the full expression, so the formatting has to
    // happen within this same statement.
    for (int i = 1; i <= 9; ++i)
        large += fmt::format("n{}: &n{} [{}]\n", i, i, fmt::join(std::vector<std::string>(10, fmt::format("*n{}", i - 1)), ", "));
    // A block of twenty settings used thirty times over, in 519 bytes.
    std::string reutilise = "base: &b {mode: smart";
    // Adds k1 to k19, which with "mode" make the twenty settings. The aliases come from bloc1 to
    // bloc29, and "approvals" is the thirtieth, so the mode has to be read through an alias.
    for (int i = 1; i < 20; ++i)
        reutilise += fmt::format(", k{}: v{}", i, i);
    reutilise += "}\n";
    for (int i = 1; i < 30; ++i)
        reutilise += fmt::format("bloc{}: *b\n", i);
    reutilise += "approvals: *b\n";
    // A list of a thousand items copied `fois` times: 1001 nodes more per copy.
    auto copies = [](int fois) {
        std::string yaml = "l: &l [" + std::string(1999, 'x') + "]\n";
        // The prefix "l: &l [" takes indices 0 to 6, so the "x" run starts at 7. Replacing every
        // second character from 8 leaves 1000 items and 999 commas; the bound stops before the
        // closing bracket and the line break.
        for (std::size_t i = 8; i < yaml.size() - 2; i += 2)
            yaml[i] = ',';
        for (int i = 0; i < fois; ++i)
            yaml += fmt::format("c{}: *l\n", i);
        return yaml;
    };
    // Nests block lists on a single line, "- - - x" for 3 levels, so that depth is also checked
    // where no bracket marks it.
    auto blocs = [](int niveaux) {
        std::string yaml;
        for (int i = 0; i < niveaux; ++i)
            yaml += "- ";
        return yaml + "x\n";
    };
    // Neither half is too deep as written, since 400 levels are accepted. The alias sits in the
    // innermost of b's 300 lists and brings 300 more, about 600 once followed: depth must be
    // counted through aliases, not just in the text.
    std::string profond = "a: &a " + std::string(300, '[') + std::string(300, ']') + "\nb: " + std::string(300, '[') + "*a" + std::string(300, ']') + "\n";
    struct Cas {
        std::string nom;
        std::string yaml;
        bool lu;
    };
    // Accepted and refused rows come in pairs around each limit: 99 copies add 99 × 1001 = 99099
    // nodes and are read, 101 add 101101 and are not. An alias points to the latest anchor of its
    // name, so in the redefined case "*a" means the list being opened, not the earlier 1. The
    // digit limit seen for hexadecimal does not hold for decimal.
    Cas const table[] = {
        { "400 niveaux", sequence(400), true },
        { "20000 niveaux", sequence(20000), false },
        { "400 niveaux de blocs", blocs(400), true },
        { "20000 niveaux de blocs", blocs(20000), false },
        { "ancre qui se contient", "x: &a [*a]\n", false },
        { "ancre qui se contient dans une table", "x: &a {y: *a}\n", false },
        { "ancre redefinie qui se contient", "x: &a 1\ny: &a [*a]\n", false },
        { "alias en cascade", bombe, false },
        { "alias en cascade large", large, false },
        { "alias ordinaires", "base: &b {mode: smart}\napprovals: *b\n", true },
        { "bloc reutilise trente fois", reutilise, true },
        { "99 copies d'une liste de 1000", copies(99), true },
        { "101 copies d'une liste de 1000", copies(101), false },
        { "alias qui passe la profondeur", profond, false },
        { "entier hexadecimal de 4096 chiffres", "a: 0x" + std::string(4096, 'F') + "\n", true },
        { "entier hexadecimal de 4097 chiffres", "a: 0x" + std::string(4097, 'F') + "\n", false },
        { "entier decimal de 100000 chiffres", "a: " + std::string(100000, '9') + "\n", true },
    };
    for (auto const& [nom, yaml, lu] : table) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(analyser_yaml(yaml).has_value(), lu);
        DossierTemporaire dossier;
        ecrire(dossier / "config.yaml", yaml);
        // Compares two booleans, so each accepted row must also give a configuration that is not
        // null when read from a file.
        EXPECT_EQ(lire_config_agent(dossier.chemin()).genre == ValeurYaml::Genre::Nul, !lu);
    }
    DossierTemporaire dossier;
    ecrire(dossier / "config.yaml", "base: &b {mode: smart}\napprovals: *b\n");
    EXPECT_EQ(mode_accords(dossier.chemin()), "smart");
    ecrire(dossier / "config.yaml", reutilise);
    EXPECT_EQ(mode_accords(dossier.chemin()), "smart");
}

TEST(ResumeModele, SuitLaConfigurationEtLesCles)
{
    struct Cas {
        std::string nom;
        std::string yaml;
        std::string env;
        std::optional<ResumeModele> attendu;
    };
    // Without a provider the summary says "auto", for which OPENROUTER_API_KEY counts as the key.
    // A named provider has its own variables, and a second one that is filled makes up for an
    // empty first. "custom" looks at api_key in the YAML and ignores the keys in ".env". A blank
    // "default" gives way to "name", but a model written as a lone text is kept untrimmed, even
    // empty. No model means no summary, whatever keys exist.
    Cas const table[] = {
        { "texte seul sans cle", "model: gpt-x\n", "", ResumeModele { "auto", "gpt-x", std::nullopt, false } },
        { "texte seul et cle openrouter", "model: gpt-x\n", "OPENROUTER_API_KEY=k\n", ResumeModele { "auto", "gpt-x", std::nullopt, true } },
        { "texte vide", "model: ''\n", "", ResumeModele { "auto", "", std::nullopt, false } },
        { "texte non rogne", "model: ' gpt '\n", "", ResumeModele { "auto", " gpt ", std::nullopt, false } },
        { "default blanc puis name", "model:\n  default: '   '\n  name: x\n", "", ResumeModele { "auto", "x", std::nullopt, false } },
        { "anthropic par le jeton", "model:\n  provider: anthropic\n  default: claude\n", "ANTHROPIC_API_KEY=\nANTHROPIC_TOKEN=t\n",
            ResumeModele { "anthropic", "claude", std::nullopt, true } },
        { "custom avec cle", "model:\n  provider: custom\n  default: m\n  base_url: http://h/v1\n  api_key: s\n", "",
            ResumeModele { "custom", "m", "http://h/v1", true } },
        { "custom sans cle", "model:\n  provider: custom\n  default: m\n", "OPENROUTER_API_KEY=k\nOPENAI_API_KEY=k\n",
            ResumeModele { "custom", "m", std::nullopt, false } },
        { "auto explicite cle vide", "model:\n  provider: auto\n  default: m\n", "OPENROUTER_API_KEY=\n",
            ResumeModele { "auto", "m", std::nullopt, false } },
        { "pas de modele", "model:\n  provider: openrouter\n", "OPENROUTER_API_KEY=k\n", std::nullopt },
        { "deux documents", "model: a\n---\nmodel: b\n", "", std::nullopt },
        { "pas de fichier", "", "", std::nullopt },
    };
    for (auto const& [nom, yaml, env, attendu] : table) {
        SCOPED_TRACE(nom);
        DossierTemporaire dossier;
        // An empty text means that no "config.yaml" is created, so the last row covers a missing
        // file and not an empty one.
        if (!yaml.empty())
            ecrire(dossier / "config.yaml", yaml);
        ecrire(dossier / ".env", env);
        EXPECT_EQ(resume_modele(dossier.chemin()), attendu);
    }
}

TEST(ResumeModele, EnJsonGardeLOrdreDesCles)
{
    // Comparing the exact text fixes the order of the keys as well as their names, and shows that
    // an absent base URL is written as null instead of being left out.
    EXPECT_EQ(json_compact(en_json(ResumeModele { "auto", "m", std::nullopt, true })),
        R"({"fournisseur":"auto","modele":"m","baseUrl":null,"cleRenseignee":true})");
}

TEST(VariablesCleFournisseur, TableExacte)
{
    struct Cas {
        std::string fournisseur;
        std::vector<std::string_view> attendu;
    };
    // Names are matched with their case, so "Anthropic" has no variables. "auto" has none here
    // either, although resume_modele accepts a key for it: that case is not carried by this table.
    Cas const table[] = {
        { "gemini", { "GOOGLE_API_KEY", "GEMINI_API_KEY" } },
        { "anthropic", { "ANTHROPIC_API_KEY", "ANTHROPIC_TOKEN" } },
        { "openai-api", { "OPENAI_API_KEY" } },
        { "lmstudio", { "LM_API_KEY" } },
        { "Anthropic", {} },
        { "auto", {} },
        { "custom", {} },
    };
    for (auto const& [fournisseur, attendu] : table) {
        SCOPED_TRACE(fournisseur);
        auto variables = variables_cle_fournisseur(fournisseur);
        // Copying into a vector compares both the names and their order with the expected list.
        EXPECT_EQ(std::vector<std::string_view>(variables.begin(), variables.end()), attendu);
    }
    // The same function takes both kinds of name, a dotted path of the YAML file and a variable of
    // ".env".
    EXPECT_TRUE(reglage_secret("model.api_key"));
    EXPECT_TRUE(reglage_secret("ANTHROPIC_TOKEN"));
    EXPECT_FALSE(reglage_secret("approvals.mode"));
    EXPECT_FALSE(reglage_secret("model.default"));
}
