#include "agent/config.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <memory>
#include <unordered_map>
#include <yaml.h>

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

// Digits of an octal or hexadecimal integer written back in decimal: the conversion takes
// time in their square, and a text holding more reads as too large.
constexpr std::size_t chiffres_convertis_max = 4096;

struct YamlTropGrand {};

// An integer in `base` written back in decimal, all its digits kept whatever its size.
ValeurYaml entier(std::string_view chiffres_texte, bool negatif, int base)
{
    std::size_t premier = chiffres_texte.find_first_not_of('0');
    std::string_view significatifs = premier == std::string_view::npos ? std::string_view() : chiffres_texte.substr(premier);
    if (significatifs.empty())
        return nombre("0");
    std::string decimal_texte;
    if (base == 10) {
        decimal_texte = significatifs;
    } else {
        if (significatifs.size() > chiffres_convertis_max)
            throw YamlTropGrand {};
        // Groups of nine decimal digits, the lowest first, multiplied by the base raised to as
        // many digits as stay below 2^28 at a time, so that each product fits in 64 bits.
        std::size_t const par_passe = base == 16 ? 7 : 9;
        std::vector<std::uint32_t> groupes { 0 };
        for (std::size_t debut = 0; debut < significatifs.size(); debut += par_passe) {
            std::uint64_t multiplicateur = 1;
            std::uint64_t retenue = 0;
            for (char c : significatifs.substr(debut, par_passe)) {
                retenue = retenue * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(decimal(c) ? c - '0' : (c | 0x20) - 'a' + 10);
                multiplicateur *= static_cast<std::uint64_t>(base);
            }
            for (auto& groupe : groupes) {
                std::uint64_t valeur = groupe * multiplicateur + retenue;
                groupe = static_cast<std::uint32_t>(valeur % 1'000'000'000);
                retenue = valeur / 1'000'000'000;
            }
            for (; retenue != 0; retenue /= 1'000'000'000)
                groupes.push_back(static_cast<std::uint32_t>(retenue % 1'000'000'000));
        }
        decimal_texte = std::to_string(groupes.back());
        for (std::size_t i = groupes.size() - 1; i-- > 0;)
            decimal_texte += fmt::format("{:09}", groupes[i]);
    }
    return nombre(negatif ? "-" + decimal_texte : decimal_texte);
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
        return entier(signe ? vue.substr(1) : vue, vue[0] == '-', 10);
    if (vue.starts_with("0o") && chiffres(vue.substr(2), octal))
        return entier(vue.substr(2), false, 8);
    if (vue.starts_with("0x") && chiffres(vue.substr(2), hexadecimal))
        return entier(vue.substr(2), false, 16);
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

struct LibererEvenement {
    void operator()(yaml_event_t* evenement) const { yaml_event_delete(evenement); }
};
struct LibererParseur {
    void operator()(yaml_parser_t* parseur) const { yaml_parser_delete(parseur); }
};

std::string texte_c(yaml_char_t const* texte) { return texte == nullptr ? std::string() : std::string(reinterpret_cast<char const*>(texte)); }

// An anchor whose node is still open: an alias to it would make the value contain itself.
constexpr std::size_t ancre_ouverte = static_cast<std::size_t>(-1);

// The nodes gathered from the parser's events, aliases tied to the nodes they name.
class RecueilNoeuds {
public:
    // False when the event makes the text unusable: a second document, nesting past
    // `profondeur_yaml_max`, or an alias to an anchor not yet met or not yet closed.
    bool recevoir(yaml_event_t const& evenement)
    {
        switch (evenement.type) {
        case YAML_DOCUMENT_START_EVENT:
            return ++m_documents == 1;
        case YAML_SCALAR_EVENT: {
            auto const& s = evenement.data.scalar;
            return ajouter({ .sorte = NoeudLu::Sorte::Scalaire, .nu = s.style == YAML_PLAIN_SCALAR_STYLE,
                               .texte = std::string(reinterpret_cast<char const*>(s.value), s.length), .etiquette = texte_c(s.tag) },
                s.anchor);
        }
        case YAML_SEQUENCE_START_EVENT:
            return ajouter({ .sorte = NoeudLu::Sorte::Sequence, .etiquette = texte_c(evenement.data.sequence_start.tag) },
                evenement.data.sequence_start.anchor);
        case YAML_MAPPING_START_EVENT:
            return ajouter({ .sorte = NoeudLu::Sorte::Table, .etiquette = texte_c(evenement.data.mapping_start.tag) },
                evenement.data.mapping_start.anchor);
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
            return fermer();
        case YAML_ALIAS_EVENT: {
            auto ancre = m_ancres.find(texte_c(evenement.data.alias.anchor));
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
    bool ajouter(NoeudLu noeud, yaml_char_t const* ancre)
    {
        noeud.fin = m_noeuds.size() + 1;
        bool collection = noeud.sorte == NoeudLu::Sorte::Sequence || noeud.sorte == NoeudLu::Sorte::Table;
        m_noeuds.push_back(std::move(noeud));
        std::string nom = texte_c(ancre);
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

// The length of the line end at `i` as the parser counts them (CR LF, CR, LF, NEL, LS, PS), else 0.
std::size_t fin_de_ligne(std::string_view texte, std::size_t i)
{
    switch (texte[i]) {
    case '\n':
        return 1;
    case '\r':
        return texte.compare(i, 2, "\r\n") == 0 ? 2 : 1;
    case '\xC2':
        return texte.compare(i, 2, "\xC2\x85") == 0 ? 2 : 0;
    case '\xE2':
        return texte.compare(i, 3, "\xE2\x80\xA8") == 0 || texte.compare(i, 3, "\xE2\x80\xA9") == 0 ? 3 : 0;
    default:
        return 0;
    }
}

// The offsets at which the text's lines start.
std::vector<std::size_t> debuts_des_lignes(std::string_view texte)
{
    std::vector<std::size_t> debuts { 0 };
    for (std::size_t i = 0; i < texte.size();) {
        std::size_t longueur = fin_de_ligne(texte, i);
        i += longueur == 0 ? 1 : longueur;
        if (longueur != 0)
            debuts.push_back(i);
    }
    return debuts;
}

// libyaml 0.2.5 takes a tab for a blank where a quoted scalar goes on to its next line; YAML
// wants the line's spaces to reach the scalar's indentation `n` first. True for a line of
// `lignes` (from `premiere` to `derniere`) that holds text after a tab met before that.
bool tabulation_avant_l_indentation(std::string_view texte, std::vector<std::size_t> const& debuts, std::size_t premiere, std::size_t derniere, std::size_t n)
{
    for (std::size_t ligne = premiere; ligne <= derniere && ligne < debuts.size(); ++ligne) {
        std::size_t i = debuts[ligne];
        while (i < texte.size() && texte[i] == ' ' && i - debuts[ligne] < n)
            ++i;
        if (i - debuts[ligne] >= n || i >= texte.size() || texte[i] != '\t')
            continue;
        std::size_t fin = ligne + 1 < debuts.size() ? debuts[ligne + 1] : texte.size();
        std::string_view reste = texte.substr(i, fin - i);
        std::size_t texte_suivant = reste.find_first_not_of(" \t");
        if (texte_suivant != std::string_view::npos && fin_de_ligne(reste, texte_suivant) == 0)
            return true;
    }
    return false;
}

// What one pass of the parser over a text gave.
struct Lecture {
    // The nodes of the text's one document, or none on a syntax error or where `RecueilNoeuds` refuses.
    std::optional<std::vector<NoeudLu>> noeuds;
    // The first and last lines (from 0) of each scalar written in the text, in document order.
    std::vector<std::pair<std::size_t, std::size_t>> lignes_scalaires;
    // On a syntax error, its line; `tabulation` when it is a tab that the scanner took for
    // indentation or for the start of a token.
    std::optional<std::size_t> ligne_erreur;
    bool tabulation = false;
};

Lecture lire_noeuds(std::string_view texte)
{
    Lecture lecture;
    yaml_parser_t memoire_parseur;
    if (!yaml_parser_initialize(&memoire_parseur))
        return lecture;
    std::unique_ptr<yaml_parser_t, LibererParseur> parseur(&memoire_parseur);
    yaml_parser_set_input_string(parseur.get(), reinterpret_cast<unsigned char const*>(texte.data()), texte.size());
    RecueilNoeuds recueil;
    // The indentation that a flow scalar's lines must reach: one more than the block
    // collection around it, none at the top.
    std::vector<std::size_t> indentations;
    std::optional<std::vector<std::size_t>> debuts;
    for (;;) {
        yaml_event_t memoire_evenement;
        if (!yaml_parser_parse(parseur.get(), &memoire_evenement)) {
            if (parseur->error == YAML_SCANNER_ERROR || parseur->error == YAML_PARSER_ERROR) {
                std::string_view probleme = parseur->problem == nullptr ? "" : parseur->problem;
                lecture.ligne_erreur = parseur->problem_mark.line;
                lecture.tabulation = probleme == "found a tab character that violates indentation"
                    || probleme == "found character that cannot start any token";
            }
            return lecture;
        }
        std::unique_ptr<yaml_event_t, LibererEvenement> evenement(&memoire_evenement);
        if (evenement->type == YAML_STREAM_END_EVENT)
            break;
        // An empty value has no text of its own: the parser places it where the next token starts.
        std::size_t indentation = indentations.empty() ? 0 : indentations.back();
        switch (evenement->type) {
        case YAML_MAPPING_START_EVENT:
        case YAML_SEQUENCE_START_EVENT: {
            bool bloc = evenement->type == YAML_MAPPING_START_EVENT ? evenement->data.mapping_start.style == YAML_BLOCK_MAPPING_STYLE
                                                                    : evenement->data.sequence_start.style == YAML_BLOCK_SEQUENCE_STYLE;
            indentations.push_back(bloc ? evenement->start_mark.column + 1 : indentation);
            break;
        }
        case YAML_MAPPING_END_EVENT:
        case YAML_SEQUENCE_END_EVENT:
            if (!indentations.empty())
                indentations.pop_back();
            break;
        case YAML_SCALAR_EVENT: {
            auto const& debut = evenement->start_mark;
            auto const& fin = evenement->end_mark;
            if (debut.index != fin.index)
                lecture.lignes_scalaires.emplace_back(debut.line, fin.line);
            auto style = evenement->data.scalar.style;
            if (fin.line > debut.line && (style == YAML_SINGLE_QUOTED_SCALAR_STYLE || style == YAML_DOUBLE_QUOTED_SCALAR_STYLE)) {
                if (!debuts)
                    debuts = debuts_des_lignes(texte);
                if (tabulation_avant_l_indentation(texte, *debuts, debut.line + 1, fin.line, indentation))
                    return lecture;
            }
            break;
        }
        default:
            break;
        }
        // The parser gives at most a few nodes per byte: more would be a loop of its own.
        if (!recueil.recevoir(*evenement) || recueil.taille() > 4 * texte.size() + 16)
            return lecture;
    }
    lecture.noeuds = std::move(recueil).prendre();
    return lecture;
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


// A line of blanks holding a tab. YAML reads it as a comment line, or as a line of the scalar
// that it stands in (text of a block scalar, a blank line folded into a quoted or plain one).
// libyaml 0.2.5 refuses it where it is a comment, in block context, taking the tab for
// indentation or for the start of a token. With `#` in place of its first tab, the line is a
// comment for the parser too: which form each line takes is settled by reading, a line found
// inside a scalar or a scalar cut by its comment going back to its tab.
struct LigneTabulee {
    std::size_t ligne = 0; // from 0, line ends counted as the parser counts them
    std::size_t tabulation = 0; // the byte of its first tab
    std::size_t espaces = 0; // the spaces before that tab
    std::size_t bloc = 0; // lines of one run of blank lines share it
    bool commentaire = true;
    bool figee = false; // its form was set by what a reading showed, for good
};

// The text's lines of blanks holding a tab, in order. Each starts as a comment, except one more
// indented than the line before it and followed by a line more indented still, which is most
// likely inside a block scalar or a folded plain one: a guess that saves a reading when right.
std::vector<LigneTabulee> lignes_tabulees(std::string_view texte)
{
    std::vector<LigneTabulee> lignes;
    if (texte.find('\t') == std::string_view::npos)
        return lignes;
    std::size_t en_attente = 0; // the first line of the current run
    std::optional<std::size_t> indentation_precedente;
    std::size_t bloc = 0;
    std::size_t numero = 0;
    for (std::size_t debut = 0; debut < texte.size(); ++numero) {
        std::size_t fin = debut;
        std::size_t longueur_fin = 0;
        while (fin < texte.size() && (longueur_fin = fin_de_ligne(texte, fin)) == 0)
            ++fin;
        std::string_view ligne = texte.substr(debut, fin - debut);
        if (ligne.find_first_not_of(" \t") == std::string_view::npos) {
            if (std::size_t tabulation = ligne.find('\t'); tabulation != std::string_view::npos)
                lignes.push_back({ .ligne = numero, .tabulation = debut + tabulation, .espaces = tabulation, .bloc = bloc });
        } else {
            std::size_t indentation = ligne.find_first_not_of(' ');
            for (std::size_t i = en_attente; i < lignes.size(); ++i)
                lignes[i].commentaire = !(indentation_precedente && indentation > *indentation_precedente && lignes[i].espaces > *indentation_precedente);
            en_attente = lignes.size();
            indentation_precedente = indentation;
            ++bloc;
        }
        debut = fin + longueur_fin;
    }
    return lignes;
}

enum class Revue { Juste, AReprendre, Impossible };

// After a reading without error: a line read as a comment where the reading found a scalar
// (within a block scalar's text or at the line that ended it, inside a quoted one) takes its tab back.
Revue hors_des_scalaires(std::vector<LigneTabulee>& lignes, std::vector<std::pair<std::size_t, std::size_t>> const& scalaires)
{
    Revue revue = Revue::Juste;
    std::size_t s = 0;
    for (auto& ligne : lignes) {
        if (!ligne.commentaire)
            continue;
        while (s < scalaires.size() && scalaires[s].second < ligne.ligne)
            ++s;
        if (s == scalaires.size() || scalaires[s].first > ligne.ligne)
            continue;
        if (ligne.figee)
            return Revue::Impossible;
        ligne.commentaire = false;
        ligne.figee = true;
        revue = Revue::AReprendre;
    }
    return revue;
}

// After a syntax error: a tab refused on one of the lines makes it a comment; another error
// may come from a scalar that a run of comment lines cut short, the nearest run before the
// error then takes its tabs back. False when no change is left to try: the text is invalid.
bool apres_erreur(std::vector<LigneTabulee>& lignes, Lecture const& lecture)
{
    std::size_t ligne_erreur = *lecture.ligne_erreur;
    auto apres = std::upper_bound(lignes.begin(), lignes.end(), ligne_erreur, [](std::size_t n, LigneTabulee const& l) { return n < l.ligne; });
    if (lecture.tabulation) {
        if (apres == lignes.begin() || std::prev(apres)->ligne != ligne_erreur)
            return false;
        LigneTabulee& ligne = *std::prev(apres);
        if (ligne.commentaire || ligne.figee)
            return false;
        ligne.commentaire = true;
        ligne.figee = true;
        return true;
    }
    auto proche = std::find_if(std::make_reverse_iterator(apres), lignes.rend(), [](LigneTabulee const& l) { return l.commentaire && !l.figee; });
    if (proche == lignes.rend())
        return false;
    std::size_t bloc = proche->bloc;
    for (auto& ligne : lignes)
        if (ligne.bloc == bloc && ligne.commentaire && !ligne.figee) {
            ligne.commentaire = false;
            ligne.figee = true;
        }
    return true;
}

// Readings allowed for a text holding such lines: the common file takes one, a block scalar
// or a quoted one holding some takes one more, and each run inside a folded scalar one more.
constexpr int lectures_tabulees_max = 8;

std::optional<std::vector<NoeudLu>> lire_noeuds_malgre_les_tabulations(std::string_view texte)
{
    std::vector<LigneTabulee> lignes = lignes_tabulees(texte);
    if (lignes.empty())
        return lire_noeuds(texte).noeuds;
    std::string corrige(texte);
    for (int lecture_faite = 0; lecture_faite < lectures_tabulees_max; ++lecture_faite) {
        for (auto const& ligne : lignes)
            corrige[ligne.tabulation] = ligne.commentaire ? '#' : '\t';
        Lecture lecture = lire_noeuds(corrige);
        if (lecture.noeuds) {
            Revue revue = hors_des_scalaires(lignes, lecture.lignes_scalaires);
            if (revue == Revue::Juste)
                return std::move(lecture.noeuds);
            if (revue == Revue::Impossible)
                return std::nullopt;
        } else if (!lecture.ligne_erreur || !apres_erreur(lignes, lecture)) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// An alias may repeat its anchor many times over (aliases of aliases grow exponentially), and
// the tree it gives is bounded in depth and in nodes: a file beyond either reads as invalid.
struct Conversion {
    std::vector<NoeudLu> const& noeuds;
    std::size_t noeuds_restants = 0;
};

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
    // YAML admits no NUL.
    if (texte.find('\0') != std::string_view::npos || !est_utf8(texte))
        return std::nullopt;
    auto noeuds = lire_noeuds_malgre_les_tabulations(texte);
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
