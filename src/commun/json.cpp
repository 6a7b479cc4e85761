#include "commun/json.h"
#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <set>
#include <vector>

namespace kelo {

namespace {

// Tracks the keys of every open object, so a repeated key can be told apart.
struct SuiviCles {
    std::vector<std::set<std::string>> pile;
    bool doublon = false;

    bool operator()(int, nlohmann::ordered_json::parse_event_t evenement, nlohmann::ordered_json& valeur)
    {
        using E = nlohmann::ordered_json::parse_event_t;
        switch (evenement) {
        case E::object_start:
            pile.emplace_back();
            break;
        case E::object_end:
            if (!pile.empty())
                pile.pop_back();
            break;
        case E::key:
            if (!pile.empty() && !pile.back().insert(valeur.get<std::string>()).second)
                doublon = true;
            break;
        default:
            break;
        }
        return true;
    }
};

int unite_hex(std::string_view texte, std::size_t position)
{
    if (position + 4 > texte.size())
        return -1;
    int valeur = 0;
    for (char c : texte.substr(position, 4)) {
        int chiffre = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'         ? c - 'a' + 10
            : c >= 'A' && c <= 'F'         ? c - 'A' + 10
                                           : -1;
        if (chiffre < 0)
            return -1;
        valeur = valeur * 16 + chiffre;
    }
    return valeur;
}

bool est_haute(int unite) { return unite >= 0xD800 && unite <= 0xDBFF; }
bool est_basse(int unite) { return unite >= 0xDC00 && unite <= 0xDFFF; }

// What one pass over the text finds before the parser builds anything: the parser would build
// (and later code walk) a value of any depth, and it refuses a whole text for half a character.
struct Examen {
    bool trop_profond = false;
    // The text with every lone surrogate escape written \ufffd; none when it holds no such escape.
    std::optional<std::string> corrige;
};

Examen examiner(std::string_view texte)
{
    Examen examen;
    int profondeur = 0;
    bool dans_chaine = false;
    for (std::size_t i = 0; i < texte.size(); ++i) {
        char const c = texte[i];
        if (dans_chaine) {
            if (c == '"') {
                dans_chaine = false;
            } else if (c == '\\') {
                if (i + 1 >= texte.size() || texte[i + 1] != 'u') {
                    ++i;
                    continue;
                }
                int unite = unite_hex(texte, i + 2);
                if (unite < 0) {
                    ++i; // the parser refuses the escape
                    continue;
                }
                bool paire = est_haute(unite) && texte.substr(i + 6).starts_with("\\u") && est_basse(unite_hex(texte, i + 8));
                if (paire) {
                    i += 11;
                    continue;
                }
                if (est_haute(unite) || est_basse(unite)) {
                    // Half of a character (a text cut inside an emoji): as any invalid UTF-8 is read.
                    if (!examen.corrige)
                        examen.corrige.emplace(texte);
                    examen.corrige->replace(i, 6, "\\ufffd");
                }
                i += 5;
            }
        } else if (c == '"') {
            dans_chaine = true;
        } else if (c == '[' || c == '{') {
            if (++profondeur > profondeur_json_max) {
                examen.trop_profond = true;
                return examen;
            }
        } else if (c == ']' || c == '}') {
            --profondeur;
        }
    }
    return examen;
}

// Every text goes through here: the parser would end the text at a NUL byte and take what
// comes before it as the whole text.
Resultat<json> analyser(std::string_view texte, json::parser_callback_t suivi)
{
    if (texte.find('\0') != std::string_view::npos)
        return echec("JSON invalide : caractère nul");
    Examen examen = examiner(texte);
    if (examen.trop_profond)
        return echec(fmt::format("JSON invalide : plus de {} niveaux d’imbrication", profondeur_json_max));
    if (examen.corrige)
        texte = *examen.corrige;
    json valeur = json::parse(texte.begin(), texte.end(), std::move(suivi), false);
    if (valeur.is_discarded())
        return echec("JSON invalide");
    return valeur;
}

std::string_view sans_blancs(std::string_view texte)
{
    auto blanc = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!texte.empty() && blanc(texte.front()))
        texte.remove_prefix(1);
    while (!texte.empty() && blanc(texte.back()))
        texte.remove_suffix(1);
    return texte;
}

}

Resultat<json> analyser_json_strict(std::string_view texte)
{
    texte = sans_blancs(texte);
    // The parser would skip a byte-order mark; a strict reader refuses it.
    if (texte.starts_with("\xEF\xBB\xBF"))
        return echec("JSON invalide");
    SuiviCles suivi;
    auto valeur = analyser(texte, std::ref(suivi));
    if (!valeur)
        return valeur;
    if (suivi.doublon)
        return echec("clé JSON en double");
    return valeur;
}

Resultat<json> analyser_json(std::string_view texte) { return analyser(texte, nullptr); }

Resultat<json> analyser_json_suivi(std::string_view texte, json::parser_callback_t suivi)
{
    return analyser(texte, std::move(suivi));
}

std::string json_compact(json const& valeur)
{
    return valeur.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json_joli(json const& valeur)
{
    return valeur.dump(2, ' ', false, json::error_handler_t::replace);
}

json trier_cles(json const& valeur)
{
    if (valeur.is_array()) {
        json tableau = json::array();
        for (auto const& element : valeur)
            tableau.push_back(trier_cles(element));
        return tableau;
    }
    if (!valeur.is_object())
        return valeur;
    std::vector<std::string> cles;
    for (auto const& [cle, _] : valeur.items())
        cles.push_back(cle);
    std::sort(cles.begin(), cles.end());
    json objet = json::object();
    for (auto const& cle : cles)
        objet[cle] = trier_cles(valeur.at(cle));
    return objet;
}

json nombre_f32(float valeur)
{
    // fmt prints the shortest text that round-trips the float; reading it as a double
    // keeps that text when the JSON writer prints the double back.
    return json(std::stod(fmt::format("{}", valeur)));
}

}
