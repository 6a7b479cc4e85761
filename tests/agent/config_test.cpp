#include "agent/config.h"
#include "outils/dossier_temporaire.h"
#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace kelo;
using kelo::tests::DossierTemporaire;
using kelo::tests::ecrire;

namespace {

using Paire = std::optional<std::pair<std::string, std::string>>;
Paire paire(std::string cle, std::string valeur) { return std::pair(std::move(cle), std::move(valeur)); }

}

TEST(LigneEnv, SuitLaSyntaxe)
{
    struct Cas {
        std::string ligne;
        Paire attendu;
    };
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
    ecrire(dossier / ".env", "API_SERVER_PORT=9000\r\n# rien\nAPI_SERVER_PORT=9100\nAUTRE=1");
    auto env = lire_env(dossier.chemin());
    EXPECT_EQ(env.at("API_SERVER_PORT"), "9100");
    EXPECT_EQ(env.at("AUTRE"), "1");
    EXPECT_EQ(env.size(), 2u);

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

TEST(CiterValeurEnv, CiteCeQuiDoitLEtreEtRelitPareil)
{
    struct Cas {
        std::string valeur;
        std::string ecrit;
        std::string relu;
    };
    std::string const hex64(64, 'a');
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
        { "1.5", "1.5" },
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
        auto config = analyser_yaml("approvals:\n  mode: " + valeur + "\n");
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(texte_config(*config, "approvals", "mode"), attendu);
    }
}

TEST(ConfigYaml, UnBooleenDuNoyauEstUnBooleen)
{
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
    std::string const table[] = {
        "approvals:\n  mode: off\n---\nautre: 1\n",
        "approvals:\n\tmode: off\n",
        "approvals: [\n",
        "",
    };
    for (auto const& texte : table) {
        SCOPED_TRACE(texte);
        DossierTemporaire dossier;
        ecrire(dossier / "config.yaml", texte);
        EXPECT_EQ(lire_config_agent(dossier.chemin()).genre, ValeurYaml::Genre::Nul);
        EXPECT_EQ(mode_accords(dossier.chemin()), std::nullopt);
    }
    DossierTemporaire dossier;
    ecrire(dossier / "config.yaml", "approvals:\n  mode: smart\n");
    EXPECT_EQ(mode_accords(dossier.chemin()), "smart");
    ecrire(dossier / "config.yaml", "approvals:\n  mode: \xFF\n");
    EXPECT_EQ(mode_accords(dossier.chemin()), std::nullopt);
}

TEST(ConfigYaml, UneImbricationSansBorneEstNulle)
{
    auto sequence = [](int niveaux) { return "a: " + std::string(niveaux, '[') + std::string(niveaux, ']') + "\n"; };
    // Each level doubles the aliases' reach: about 2^30 nodes from a few hundred bytes.
    std::string bombe = "a0: &a0 [x, x]\n";
    for (int i = 1; i <= 30; ++i)
        bombe += fmt::format("a{}: &a{} [*a{}, *a{}]\n", i, i, i - 1, i - 1);
    struct Cas {
        std::string nom;
        std::string yaml;
        bool lu;
    };
    Cas const table[] = {
        { "400 niveaux", sequence(400), true },
        { "20000 niveaux", sequence(20000), false },
        { "ancre qui se contient", "x: &a [*a]\n", false },
        { "ancre qui se contient dans une table", "x: &a {y: *a}\n", false },
        { "alias en cascade", bombe, false },
        { "alias ordinaires", "base: &b {mode: smart}\napprovals: *b\n", true },
    };
    for (auto const& [nom, yaml, lu] : table) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(analyser_yaml(yaml).has_value(), lu);
        DossierTemporaire dossier;
        ecrire(dossier / "config.yaml", yaml);
        EXPECT_EQ(lire_config_agent(dossier.chemin()).genre == ValeurYaml::Genre::Nul, !lu);
    }
    DossierTemporaire dossier;
    ecrire(dossier / "config.yaml", "base: &b {mode: smart}\napprovals: *b\n");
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
        if (!yaml.empty())
            ecrire(dossier / "config.yaml", yaml);
        ecrire(dossier / ".env", env);
        EXPECT_EQ(resume_modele(dossier.chemin()), attendu);
    }
}

TEST(ResumeModele, EnJsonGardeLOrdreDesCles)
{
    EXPECT_EQ(json_compact(en_json(ResumeModele { "auto", "m", std::nullopt, true })),
        R"({"fournisseur":"auto","modele":"m","baseUrl":null,"cleRenseignee":true})");
}

TEST(VariablesCleFournisseur, TableExacte)
{
    struct Cas {
        std::string fournisseur;
        std::vector<std::string_view> attendu;
    };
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
        EXPECT_EQ(std::vector<std::string_view>(variables.begin(), variables.end()), attendu);
    }
    EXPECT_TRUE(reglage_secret("model.api_key"));
    EXPECT_TRUE(reglage_secret("ANTHROPIC_TOKEN"));
    EXPECT_FALSE(reglage_secret("approvals.mode"));
    EXPECT_FALSE(reglage_secret("model.default"));
}
