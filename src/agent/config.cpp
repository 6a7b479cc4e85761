#include "agent/config.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <libfyaml.h>
#include <memory>
#include <unordered_map>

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

bool etiquette_standard(std::string_view etiquette, std::string_view nom)
{
    constexpr std::string_view prefixe = "tag:yaml.org,2002:";
    return etiquette.size() == prefixe.size() + nom.size() && etiquette.starts_with(prefixe) && etiquette.ends_with(nom);
}

// One node as the parser gave it, in document order: a collection's children follow it, up
// to `fin`. An alias keeps the index of its anchored node and is expanded on conversion, so
// that the events are held once whatever the aliases repeat.
struct NoeudLu {
    enum class Sorte { Scalaire, Sequence, Table, Alias };
    Sorte sorte = Sorte::Scalaire;
    bool nu = false; // a plain scalar, resolved by the core rules
    std::string texte;
    std::string etiquette; // as resolved by the parser; empty when none was written
    std::size_t fin = 0; // the index after the node and its children
    std::size_t cible = 0; // Alias: the anchored node
};

// Nodes that aliases may add beyond those the text spells: far above what a file reusing a
// block a few dozen times produces, far below what aliases of aliases reach.
constexpr std::size_t expansion_alias_max = 100'000;

struct DetruireParseur {
    void operator()(fy_parser* parseur) const { fy_parser_destroy(parseur); }
};
struct DetruireDiag {
    void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};
struct LibererEvenement {
    fy_parser* parseur;
    void operator()(fy_event* evenement) const { fy_parser_event_free(parseur, evenement); }
};

std::string texte_jeton(fy_token* jeton)
{
    std::size_t longueur = 0;
    char const* texte = jeton == nullptr ? nullptr : fy_token_get_text(jeton, &longueur);
    return texte == nullptr ? std::string() : std::string(texte, longueur);
}

// An anchor whose node is still open: an alias to it would make the value contain itself.
constexpr std::size_t ancre_ouverte = static_cast<std::size_t>(-1);

// The line (from 1) of the parser's first error when it is a tab taken for indentation.
std::optional<std::size_t> ligne_tabulation_refusee(fy_diag* diag)
{
    void* curseur = nullptr;
    fy_diag_error* erreur = fy_diag_errors_iterate(diag, &curseur);
    if (erreur == nullptr || erreur->msg == nullptr || erreur->line < 1 || std::string_view(erreur->msg) != "invalid tab used as indentation")
        return std::nullopt;
    return static_cast<std::size_t>(erreur->line);
}

// The nodes gathered from the parser's events, aliases tied to the nodes they name.
class RecueilNoeuds {
public:
    // False when the event makes the text unusable: a second document, nesting past
    // `profondeur_yaml_max`, or an alias to an anchor not yet met or not yet closed.
    bool recevoir(fy_event const& evenement)
    {
        switch (evenement.type) {
        case FYET_DOCUMENT_START:
            return ++m_documents == 1;
        case FYET_SCALAR: {
            auto const& s = evenement.scalar;
            return ajouter({ .sorte = NoeudLu::Sorte::Scalaire, .nu = fy_token_scalar_style(s.value) == FYSS_PLAIN,
                               .texte = texte_jeton(s.value), .etiquette = texte_jeton(s.tag) },
                s.anchor);
        }
        case FYET_SEQUENCE_START:
            return ajouter({ .sorte = NoeudLu::Sorte::Sequence, .etiquette = texte_jeton(evenement.sequence_start.tag) }, evenement.sequence_start.anchor);
        case FYET_MAPPING_START:
            return ajouter({ .sorte = NoeudLu::Sorte::Table, .etiquette = texte_jeton(evenement.mapping_start.tag) }, evenement.mapping_start.anchor);
        case FYET_SEQUENCE_END:
        case FYET_MAPPING_END:
            return fermer();
        case FYET_ALIAS: {
            auto ancre = m_ancres.find(texte_jeton(evenement.alias.anchor));
            return ancre != m_ancres.end() && ancre->second != ancre_ouverte
                && ajouter({ .sorte = NoeudLu::Sorte::Alias, .cible = ancre->second }, nullptr);
        }
        default:
            return true;
        }
    }

    std::size_t taille() const { return m_noeuds.size(); }

    // The nodes of exactly one complete document, or none.
    std::optional<std::vector<NoeudLu>> prendre() &&
    {
        if (m_documents != 1 || m_noeuds.empty() || !m_ouverts.empty())
            return std::nullopt;
        return std::move(m_noeuds);
    }

private:
    bool ajouter(NoeudLu noeud, fy_token* ancre)
    {
        noeud.fin = m_noeuds.size() + 1;
        bool collection = noeud.sorte == NoeudLu::Sorte::Sequence || noeud.sorte == NoeudLu::Sorte::Table;
        m_noeuds.push_back(std::move(noeud));
        std::string nom = ancre != nullptr ? texte_jeton(ancre) : std::string();
        if (collection) {
            if (ancre != nullptr)
                m_ancres[nom] = ancre_ouverte;
            m_ouverts.emplace_back(m_noeuds.size() - 1, ancre != nullptr ? std::optional(std::move(nom)) : std::nullopt);
        } else if (ancre != nullptr) {
            m_ancres[nom] = m_noeuds.size() - 1;
        }
        return m_ouverts.size() <= static_cast<std::size_t>(profondeur_yaml_max);
    }

    bool fermer()
    {
        if (m_ouverts.empty())
            return false;
        auto [indice, nom] = std::move(m_ouverts.back());
        m_ouverts.pop_back();
        m_noeuds[indice].fin = m_noeuds.size();
        if (nom)
            m_ancres[*nom] = indice;
        return true;
    }

    std::vector<NoeudLu> m_noeuds;
    std::vector<std::pair<std::size_t, std::optional<std::string>>> m_ouverts; // open collections, their anchors
    std::unordered_map<std::string, std::size_t> m_ancres;
    int m_documents = 0;
};

// The nodes of the text's one document, or none on a syntax error or where `RecueilNoeuds`
// refuses. On a tab refused as indentation, `ligne_tabulation` tells its line.
std::optional<std::vector<NoeudLu>> lire_noeuds(std::string_view texte, std::optional<std::size_t>& ligne_tabulation)
{
    fy_diag_cfg config_diag;
    fy_diag_cfg_default(&config_diag);
    // Without an output of its own the library writes its messages on standard error.
    config_diag.fp = nullptr;
    config_diag.output_fn = [](fy_diag*, void*, char const*, std::size_t) {};
    std::unique_ptr<fy_diag, DetruireDiag> diag(fy_diag_create(&config_diag));
    if (!diag)
        return std::nullopt;
    fy_diag_set_collect_errors(diag.get(), true);
    fy_parse_cfg config { .search_path = nullptr, .flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2), .userdata = nullptr, .diag = diag.get() };
    std::unique_ptr<fy_parser, DetruireParseur> parseur(fy_parser_create(&config));
    if (!parseur || fy_parser_set_string(parseur.get(), texte.data(), texte.size()) != 0)
        return std::nullopt;

    RecueilNoeuds recueil;
    while (std::unique_ptr<fy_event, LibererEvenement> evenement { fy_parser_parse(parseur.get()), LibererEvenement { parseur.get() } }) {
        // The parser gives at most a few nodes per byte: more would be a loop of its own.
        if (!recueil.recevoir(*evenement) || recueil.taille() > 4 * texte.size() + 16)
            return std::nullopt;
    }
    if (fy_parser_get_stream_error(parseur.get())) {
        ligne_tabulation = ligne_tabulation_refusee(diag.get());
        return std::nullopt;
    }
    return std::move(recueil).prendre();
}

bool etiquette_resolue(NoeudLu const& noeud)
{
    std::string const& etiquette = noeud.etiquette;
    if (etiquette.empty() || etiquette == "!")
        return true;
    switch (noeud.sorte) {
    case NoeudLu::Sorte::Table:
        return etiquette_standard(etiquette, "map");
    case NoeudLu::Sorte::Sequence:
        return etiquette_standard(etiquette, "seq");
    default:
        for (auto nom : { "str", "int", "float", "bool", "null" })
            if (etiquette_standard(etiquette, nom))
                return true;
        return false;
    }
}

ValeurYaml scalaire(NoeudLu const& noeud, bool etiquette_lue)
{
    std::string const& etiquette = etiquette_lue ? noeud.etiquette : std::string();
    if (etiquette == "!" || etiquette_standard(etiquette, "str") || (etiquette.empty() && !noeud.nu))
        return texte_yaml(noeud.texte);
    return resoudre_nu(noeud.texte);
}

// The bytes of line `numero` (from 1) without its end, line ends being LF, CR and CR LF.
std::optional<std::pair<std::size_t, std::size_t>> bornes_ligne(std::string_view texte, std::size_t numero)
{
    std::size_t debut = 0;
    for (std::size_t ligne = 1;; ++ligne) {
        std::size_t fin = texte.find_first_of("\r\n", debut);
        if (ligne == numero)
            return std::pair(debut, fin == std::string_view::npos ? texte.size() : fin);
        if (fin == std::string_view::npos)
            return std::nullopt;
        debut = fin + (texte.compare(fin, 2, "\r\n") == 0 ? 2 : 1);
    }
}

// libfyaml 0.7.12 frees a block twice, and so corrupts the heap, on a line holding an explicit
// key (`? `, after block entries maybe) whose `:` is followed by blanks holding a tab and by a
// block indicator: text that YAML refuses anyway, since a tab may not stand before a block
// collection or a block scalar. Such a text is refused before the parser sees it.
bool ecueil_de_l_analyseur(std::string_view texte)
{
    auto blanc = [](char c) { return c == ' ' || c == '\t'; };
    auto indicateur_de_bloc = [&](std::string_view reste) {
        if (reste.empty())
            return false;
        if (reste[0] == '|' || reste[0] == '>')
            return true;
        return (reste[0] == '-' || reste[0] == '?' || reste[0] == ':') && (reste.size() == 1 || blanc(reste[1]));
    };
    while (!texte.empty()) {
        std::size_t fin = texte.find_first_of("\r\n");
        std::string_view ligne = texte.substr(0, fin);
        texte.remove_prefix(fin == std::string_view::npos ? texte.size() : fin + 1);
        std::size_t i = ligne.find_first_not_of(' ');
        while (i < ligne.size() && ligne[i] == '-' && i + 1 < ligne.size() && blanc(ligne[i + 1]))
            i = ligne.find_first_not_of(" \t", i + 1);
        if (i >= ligne.size() || ligne[i] != '?' || i + 1 >= ligne.size() || ligne[i + 1] != ' ')
            continue;
        for (std::size_t deux_points = ligne.find(':', i); deux_points != std::string_view::npos; deux_points = ligne.find(':', deux_points + 1)) {
            std::size_t suite = deux_points + 1;
            while (suite < ligne.size() && blanc(ligne[suite]))
                ++suite;
            std::string_view blancs = ligne.substr(deux_points + 1, suite - deux_points - 1);
            if (blancs.find('\t') != std::string_view::npos && indicateur_de_bloc(ligne.substr(suite)))
                return true;
        }
    }
    return false;
}

// libfyaml 0.7.12 reads a line of blanks holding a tab, after a plain value of an indented
// mapping or list, as the value's next line and refuses its tab as indentation, where YAML
// sees a comment line. Such a line says nothing, between nodes as inside a folded scalar:
// its tabs become spaces and the text is read again, up to a bound on the bytes parsed.
constexpr std::size_t lecture_yaml_max = 8 * taille_config_max;

std::optional<std::vector<NoeudLu>> lire_noeuds_en_passant_les_tabulations(std::string_view texte)
{
    std::string corrige;
    std::size_t lus = 0;
    for (;;) {
        std::optional<std::size_t> ligne_tabulation;
        auto noeuds = lire_noeuds(texte, ligne_tabulation);
        if (noeuds || !ligne_tabulation)
            return noeuds;
        // The parser stopped at that line: what it read up to there counts.
        auto bornes = bornes_ligne(texte, *ligne_tabulation);
        if (!bornes || (lus += bornes->second) > lecture_yaml_max)
            return std::nullopt;
        std::string_view ligne = texte.substr(bornes->first, bornes->second - bornes->first);
        if (ligne.find_first_not_of(" \t") != std::string_view::npos || ligne.find('\t') == std::string_view::npos)
            return std::nullopt;
        if (corrige.empty()) {
            corrige = std::string(texte);
            texte = corrige;
        }
        std::fill(corrige.begin() + static_cast<std::ptrdiff_t>(bornes->first), corrige.begin() + static_cast<std::ptrdiff_t>(bornes->second), ' ');
    }
}

// An alias may repeat its anchor many times over (aliases of aliases grow exponentially), and
// the tree it gives is bounded in depth and in nodes: a file beyond either reads as invalid.
struct Conversion {
    std::vector<NoeudLu> const& noeuds;
    std::size_t noeuds_restants = 0;
};

struct YamlTropGrand {};

ValeurYaml convertir(Conversion& conversion, std::size_t indice, int profondeur)
{
    NoeudLu const& noeud = conversion.noeuds[indice];
    if (noeud.sorte == NoeudLu::Sorte::Alias)
        return convertir(conversion, noeud.cible, profondeur);
    if (conversion.noeuds_restants == 0 || profondeur >= profondeur_yaml_max)
        throw YamlTropGrand {};
    --conversion.noeuds_restants;
    bool resolue = etiquette_resolue(noeud);
    ValeurYaml v;
    switch (noeud.sorte) {
    case NoeudLu::Sorte::Sequence:
        v.genre = ValeurYaml::Genre::Sequence;
        for (std::size_t i = indice + 1; i < noeud.fin; i = conversion.noeuds[i].fin)
            v.elements.push_back(convertir(conversion, i, profondeur + 1));
        break;
    case NoeudLu::Sorte::Table:
        v.genre = ValeurYaml::Genre::Table;
        for (std::size_t i = indice + 1; i < noeud.fin; i = conversion.noeuds[i].fin) {
            auto& cote = v.cles.size() == v.elements.size() ? v.cles : v.elements;
            cote.push_back(convertir(conversion, i, profondeur + 1));
        }
        break;
    default:
        v = scalaire(noeud, resolue);
        break;
    }
    if (resolue)
        return v;
    ValeurYaml etiquetee;
    etiquetee.genre = ValeurYaml::Genre::Etiquetee;
    etiquetee.texte = noeud.etiquette;
    etiquetee.elements.push_back(std::move(v));
    return etiquetee;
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
    // A key written twice: the last one counts, as for the agent's own reader.
    for (std::size_t i = t.cles.size(); i-- > 0;) {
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
    // YAML admits no NUL, and the parser is not to see one; it loops on some bytes that are
    // not UTF-8 (a directive's name holding a broken sequence).
    if (texte.find('\0') != std::string_view::npos || !est_utf8(texte) || ecueil_de_l_analyseur(texte))
        return std::nullopt;
    auto noeuds = lire_noeuds_en_passant_les_tabulations(texte);
    if (!noeuds)
        return std::nullopt;
    Conversion conversion { .noeuds = *noeuds, .noeuds_restants = noeuds->size() + expansion_alias_max };
    try {
        return convertir(conversion, 0, 0);
    } catch (YamlTropGrand const&) {
        return std::nullopt;
    }
}

ValeurYaml lire_config_agent(std::filesystem::path const& kelo_home)
{
    auto contenu = lire_fichier_borne(kelo_home / "config.yaml", taille_config_max);
    if (!contenu)
        return {};
    // A text the reader refuses (not UTF-8, among others) reads as null.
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
