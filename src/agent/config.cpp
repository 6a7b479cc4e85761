#include "agent/config.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace kelo {

namespace {

bool lettre_ou_chiffre(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Lines at line feeds, a carriage return before each dropped; a last line without a feed counts.
std::vector<std::string_view> lignes_env(std::string_view texte)
{
    std::vector<std::string_view> lignes;
    while (!texte.empty()) {
        std::size_t fin = texte.find('\n');
        std::string_view ligne = texte.substr(0, fin);
        if (fin != std::string_view::npos && !ligne.empty() && ligne.back() == '\r')
            ligne.remove_suffix(1);
        lignes.push_back(ligne);
        if (fin == std::string_view::npos)
            break;
        texte.remove_prefix(fin + 1);
    }
    return lignes;
}

std::uint16_t lire_port(std::string_view texte)
{
    if (!texte.empty() && texte.front() == '+')
        texte.remove_prefix(1);
    if (texte.empty())
        return 8642;
    std::uint32_t port = 0;
    for (char c : texte) {
        if (c < '0' || c > '9')
            return 8642;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535)
            return 8642;
    }
    return static_cast<std::uint16_t>(port);
}

// --- YAML 1.2 core resolution of plain scalars ---

bool chiffres(std::string_view texte, bool (*admis)(char))
{
    if (texte.empty())
        return false;
    for (char c : texte)
        if (!admis(c))
            return false;
    return true;
}

bool decimal(char c) { return c >= '0' && c <= '9'; }
bool octal(char c) { return c >= '0' && c <= '7'; }
bool hexadecimal(char c) { return decimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?`
bool flottant_core(std::string_view t)
{
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+'))
        ++i;
    std::size_t avant = i;
    while (i < t.size() && decimal(t[i]))
        ++i;
    bool partie_entiere = i > avant;
    if (i < t.size() && t[i] == '.') {
        ++i;
        std::size_t apres = i;
        while (i < t.size() && decimal(t[i]))
            ++i;
        if (!partie_entiere && i == apres)
            return false;
    } else if (!partie_entiere) {
        return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+'))
            ++i;
        std::size_t exposant = i;
        while (i < t.size() && decimal(t[i]))
            ++i;
        if (i == exposant)
            return false;
    }
    return i == t.size();
}

std::string texte_flottant(double valeur)
{
    if (std::isnan(valeur))
        return "NaN";
    if (std::isinf(valeur))
        return valeur < 0 ? "-inf" : "inf";
    return fmt::format("{}", valeur);
}

ValeurYaml nombre(std::string texte)
{
    ValeurYaml v;
    v.genre = ValeurYaml::Genre::Nombre;
    v.texte = std::move(texte);
    return v;
}

ValeurYaml texte_yaml(std::string texte)
{
    ValeurYaml v;
    v.genre = ValeurYaml::Genre::Texte;
    v.texte = std::move(texte);
    return v;
}

// An integer in `base`, written back in decimal; one too large for 64 bits reads as a float.
std::optional<ValeurYaml> entier(std::string_view chiffres_texte, bool negatif, int base)
{
    std::uint64_t valeur = 0;
    auto [fin, erreur] = std::from_chars(chiffres_texte.data(), chiffres_texte.data() + chiffres_texte.size(), valeur, base);
    if (erreur == std::errc::result_out_of_range) {
        double approche = 0;
        for (char c : chiffres_texte)
            approche = approche * base + (decimal(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        return nombre(texte_flottant(negatif ? -approche : approche));
    }
    if (erreur != std::errc() || fin != chiffres_texte.data() + chiffres_texte.size())
        return std::nullopt;
    if (negatif)
        return nombre(valeur == 0 ? "0" : "-" + std::to_string(valeur));
    return nombre(std::to_string(valeur));
}

ValeurYaml resoudre_nu(std::string const& t)
{
    ValeurYaml v;
    if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL")
        return v;
    if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
        v.genre = ValeurYaml::Genre::Booleen;
        v.booleen = t[0] == 't' || t[0] == 'T';
        return v;
    }
    std::string_view vue = t;
    bool signe = vue[0] == '-' || vue[0] == '+';
    if (chiffres(signe ? vue.substr(1) : vue, decimal))
        if (auto n = entier(signe ? vue.substr(1) : vue, vue[0] == '-', 10))
            return *n;
    if (vue.starts_with("0o") && chiffres(vue.substr(2), octal))
        if (auto n = entier(vue.substr(2), false, 8))
            return *n;
    if (vue.starts_with("0x") && chiffres(vue.substr(2), hexadecimal))
        if (auto n = entier(vue.substr(2), false, 16))
            return *n;
    if (flottant_core(vue))
        return nombre(texte_flottant(std::strtod(t.c_str(), nullptr)));
    std::string_view sans_signe = signe ? vue.substr(1) : vue;
    if (sans_signe == ".inf" || sans_signe == ".Inf" || sans_signe == ".INF")
        return nombre(vue[0] == '-' ? "-inf" : "inf");
    if (vue == ".nan" || vue == ".NaN" || vue == ".NAN")
        return nombre("NaN");
    return texte_yaml(t);
}

bool etiquette_standard(std::string const& etiquette, std::string_view nom)
{
    return etiquette == fmt::format("tag:yaml.org,2002:{}", nom);
}

// An alias may point back into its own anchor (`x: &a [*a]`) and aliases of aliases grow
// exponentially: the conversion is bounded in depth and in nodes, and a file beyond either
// reads as an invalid one.
struct BudgetYaml {
    int profondeur = 0;
    std::size_t noeuds_restants = 0;
};

struct YamlTropGrand {};

ValeurYaml convertir(YAML::Node const& noeud, BudgetYaml& budget);

ValeurYaml convertir_sans_etiquette(YAML::Node const& noeud, std::string const& etiquette, BudgetYaml& budget)
{
    ValeurYaml v;
    switch (noeud.Type()) {
    case YAML::NodeType::Sequence:
        v.genre = ValeurYaml::Genre::Sequence;
        for (auto const& element : noeud)
            v.elements.push_back(convertir(element, budget));
        return v;
    case YAML::NodeType::Map:
        v.genre = ValeurYaml::Genre::Table;
        for (auto const& paire : noeud) {
            v.cles.push_back(convertir(paire.first, budget));
            v.elements.push_back(convertir(paire.second, budget));
        }
        return v;
    case YAML::NodeType::Scalar: {
        std::string const& texte = noeud.Scalar();
        if (etiquette == "!" || etiquette_standard(etiquette, "str"))
            return texte_yaml(texte);
        return resoudre_nu(texte);
    }
    default:
        if (etiquette_standard(etiquette, "str"))
            return texte_yaml("");
        return v;
    }
}

bool etiquette_resolue(YAML::Node const& noeud, std::string const& etiquette)
{
    if (etiquette.empty() || etiquette == "?" || etiquette == "!")
        return true;
    switch (noeud.Type()) {
    case YAML::NodeType::Map:
        return etiquette_standard(etiquette, "map");
    case YAML::NodeType::Sequence:
        return etiquette_standard(etiquette, "seq");
    default:
        for (auto nom : { "str", "int", "float", "bool", "null" })
            if (etiquette_standard(etiquette, nom))
                return true;
        return false;
    }
}

ValeurYaml convertir(YAML::Node const& noeud, BudgetYaml& budget)
{
    if (budget.noeuds_restants == 0 || budget.profondeur >= profondeur_yaml_max)
        throw YamlTropGrand {};
    --budget.noeuds_restants;
    ++budget.profondeur;
    std::string etiquette = noeud.Tag();
    ValeurYaml v;
    if (etiquette_resolue(noeud, etiquette)) {
        v = convertir_sans_etiquette(noeud, etiquette, budget);
    } else {
        v.genre = ValeurYaml::Genre::Etiquetee;
        v.texte = etiquette;
        v.elements.push_back(convertir_sans_etiquette(noeud, "?", budget));
    }
    --budget.profondeur;
    return v;
}

ValeurYaml const& sans_etiquette(ValeurYaml const& v)
{
    ValeurYaml const* courant = &v;
    while (courant->genre == ValeurYaml::Genre::Etiquetee && !courant->elements.empty())
        courant = &courant->elements.front();
    return *courant;
}

ValeurYaml const* chercher(ValeurYaml const& table, std::string_view cle)
{
    ValeurYaml const& t = sans_etiquette(table);
    if (t.genre != ValeurYaml::Genre::Table)
        return nullptr;
    for (std::size_t i = 0; i < t.cles.size(); ++i) {
        ValeurYaml const& k = sans_etiquette(t.cles[i]);
        if (k.genre == ValeurYaml::Genre::Texte && k.texte == cle)
            return &t.elements[i];
    }
    return nullptr;
}

std::optional<std::string> texte_de(ValeurYaml const& v)
{
    switch (v.genre) {
    case ValeurYaml::Genre::Texte: {
        std::string_view rogne = rogner(v.texte);
        if (rogne.empty())
            return std::nullopt;
        return std::string(rogne);
    }
    case ValeurYaml::Genre::Booleen:
        return v.booleen ? "true" : "false";
    case ValeurYaml::Genre::Nombre:
        return v.texte;
    default:
        return std::nullopt;
    }
}

bool non_vide(EnvironnementAgent const& env, std::string_view nom)
{
    auto trouve = env.find(std::string(nom));
    return trouve != env.end() && !trouve->second.empty();
}

constexpr std::string_view cles_xai[] = { "XAI_API_KEY" };
constexpr std::string_view cles_gemini[] = { "GOOGLE_API_KEY", "GEMINI_API_KEY" };
constexpr std::string_view cles_deepseek[] = { "DEEPSEEK_API_KEY" };
constexpr std::string_view cles_lmstudio[] = { "LM_API_KEY" };
constexpr std::string_view cles_anthropic[] = { "ANTHROPIC_API_KEY", "ANTHROPIC_TOKEN" };
constexpr std::string_view cles_openrouter[] = { "OPENROUTER_API_KEY" };
constexpr std::string_view cles_openai[] = { "OPENAI_API_KEY" };

struct CleFournisseur {
    std::string_view fournisseur;
    std::span<std::string_view const> variables;
};
constexpr CleFournisseur cles_fournisseurs[] = {
    { "xai", cles_xai },
    { "gemini", cles_gemini },
    { "deepseek", cles_deepseek },
    { "lmstudio", cles_lmstudio },
    { "anthropic", cles_anthropic },
    { "openrouter", cles_openrouter },
    { "openai-api", cles_openai },
};

}

std::optional<std::pair<std::string, std::string>> analyser_ligne_env(std::string_view ligne)
{
    std::string_view reste = rogner(ligne);
    if (reste.empty() || reste.front() == '#')
        return std::nullopt;
    if (reste.starts_with("export "))
        reste.remove_prefix(7);
    std::size_t egal = reste.find('=');
    if (egal == std::string_view::npos)
        return std::nullopt;
    std::string_view cle = rogner(reste.substr(0, egal));
    if (cle.empty())
        return std::nullopt;
    for (char c : cle)
        if (!lettre_ou_chiffre(c) && c != '_')
            return std::nullopt;
    std::string_view valeur = rogner(reste.substr(egal + 1));
    if (valeur.size() >= 2 && ((valeur.front() == '"' && valeur.back() == '"') || (valeur.front() == '\'' && valeur.back() == '\'')))
        return std::pair(std::string(cle), std::string(valeur.substr(1, valeur.size() - 2)));
    if (std::size_t commentaire = valeur.find(" #"); commentaire != std::string_view::npos)
        valeur = rogner(valeur.substr(0, commentaire));
    return std::pair(std::string(cle), std::string(valeur));
}

EnvironnementAgent lire_env(std::filesystem::path const& kelo_home)
{
    EnvironnementAgent env;
    auto contenu = lire_fichier_si_present(kelo_home / ".env");
    if (!contenu || !est_utf8(*contenu))
        return env;
    for (auto ligne : lignes_env(*contenu))
        if (auto paire = analyser_ligne_env(ligne))
            env[std::move(paire->first)] = std::move(paire->second);
    return env;
}

std::string citer_valeur_env(std::string_view valeur)
{
    bool simple = true;
    for (char c : valeur)
        if (!lettre_ou_chiffre(c) && std::string_view("-_./:@+,").find(c) == std::string_view::npos)
            simple = false;
    if (simple)
        return std::string(valeur);
    std::string cite = "\"";
    for (char c : valeur) {
        if (c == '\\')
            cite += "\\\\";
        else if (c == '"')
            cite += "\\\"";
        else
            cite += c;
    }
    cite += '"';
    return cite;
}

ApiLocale lire_api_locale(std::filesystem::path const& kelo_home)
{
    EnvironnementAgent env = lire_env(kelo_home);
    ApiLocale api;
    if (auto it = env.find("API_SERVER_ENABLED"); it != env.end()) {
        std::string valeur = minuscules_ascii(it->second);
        api.active = valeur == "1" || valeur == "on" || valeur == "yes" || valeur == "true";
    }
    if (auto it = env.find("API_SERVER_KEY"); it != env.end() && it->second.size() >= 16)
        api.cle = it->second;
    if (auto it = env.find("API_SERVER_PORT"); it != env.end())
        api.port = lire_port(it->second);
    if (auto it = env.find("API_SERVER_HOST"); it != env.end())
        api.hote = it->second;
    return api;
}

std::string url_api_locale(ApiLocale const& api)
{
    std::string hote = api.hote == "0.0.0.0" || api.hote == "::" ? std::string("127.0.0.1") : api.hote;
    // An IPv6 address written bare would give an address that does not parse.
    if (hote.find(':') != std::string::npos && !hote.starts_with('['))
        hote = "[" + hote + "]";
    return fmt::format("http://{}:{}", hote, api.port);
}

std::optional<ValeurYaml> analyser_yaml(std::string_view texte)
{
    try {
        std::vector<YAML::Node> documents = YAML::LoadAll(std::string(texte));
        if (documents.size() != 1)
            return std::nullopt;
        // A text cannot spell more than a node or so per byte without aliases.
        BudgetYaml budget { .noeuds_restants = 2 * texte.size() + 64 };
        return convertir(documents.front(), budget);
    } catch (YAML::Exception const&) {
        return std::nullopt;
    } catch (YamlTropGrand const&) {
        return std::nullopt;
    }
}

ValeurYaml lire_config_agent(std::filesystem::path const& kelo_home)
{
    auto contenu = lire_fichier_si_present(kelo_home / "config.yaml");
    if (!contenu || !est_utf8(*contenu))
        return {};
    return analyser_yaml(*contenu).value_or(ValeurYaml {});
}

std::optional<std::string> texte_config(ValeurYaml const& config, std::string_view section, std::string_view cle)
{
    ValeurYaml const* partie = chercher(config, section);
    if (partie == nullptr)
        return std::nullopt;
    ValeurYaml const* valeur = chercher(*partie, cle);
    if (valeur == nullptr)
        return std::nullopt;
    return texte_de(*valeur);
}

std::span<std::string_view const> variables_cle_fournisseur(std::string_view fournisseur)
{
    for (auto const& entree : cles_fournisseurs)
        if (entree.fournisseur == fournisseur)
            return entree.variables;
    return {};
}

bool reglage_secret(std::string_view cle)
{
    if (cle == "model.api_key")
        return true;
    for (auto const& entree : cles_fournisseurs)
        for (auto nom : entree.variables)
            if (nom == cle)
                return true;
    return false;
}

json en_json(ResumeModele const& resume)
{
    json objet = json::object();
    objet["fournisseur"] = resume.fournisseur;
    objet["modele"] = resume.modele;
    objet["baseUrl"] = resume.baseUrl ? json(*resume.baseUrl) : json(nullptr);
    objet["cleRenseignee"] = resume.cleRenseignee;
    return objet;
}

std::optional<ResumeModele> resume_modele(std::filesystem::path const& kelo_home)
{
    ValeurYaml config = lire_config_agent(kelo_home);
    std::optional<std::string> modele;
    std::optional<std::string> fournisseur;
    std::optional<std::string> base_url;
    std::optional<std::string> cle;
    ValeurYaml const* section = chercher(config, "model");
    if (section != nullptr && section->genre == ValeurYaml::Genre::Texte) {
        modele = section->texte;
    } else {
        modele = texte_config(config, "model", "default");
        if (!modele)
            modele = texte_config(config, "model", "name");
        fournisseur = texte_config(config, "model", "provider");
        base_url = texte_config(config, "model", "base_url");
        cle = texte_config(config, "model", "api_key");
    }
    if (!modele)
        return std::nullopt;

    ResumeModele resume;
    resume.fournisseur = fournisseur.value_or("auto");
    resume.modele = std::move(*modele);
    resume.baseUrl = std::move(base_url);
    EnvironnementAgent env = lire_env(kelo_home);
    for (auto nom : variables_cle_fournisseur(resume.fournisseur))
        if (non_vide(env, nom))
            resume.cleRenseignee = true;
    if (!resume.cleRenseignee && cle)
        resume.cleRenseignee = true;
    if (!resume.cleRenseignee && resume.fournisseur == "auto")
        resume.cleRenseignee = non_vide(env, "OPENROUTER_API_KEY");
    return resume;
}

std::optional<std::string> mode_accords(std::filesystem::path const& kelo_home)
{
    return texte_config(lire_config_agent(kelo_home), "approvals", "mode");
}

}
