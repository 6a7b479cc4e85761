#include "commun/json.h"
#include <algorithm>
#include <fmt/format.h>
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

// One pass over the text, skipping strings, before the parser builds anything: the parser
// itself would build (and later code walk) a value of any depth.
bool trop_profond(std::string_view texte)
{
    int profondeur = 0;
    bool dans_chaine = false;
    for (std::size_t i = 0; i < texte.size(); ++i) {
        char const c = texte[i];
        if (dans_chaine) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                dans_chaine = false;
        } else if (c == '"') {
            dans_chaine = true;
        } else if (c == '[' || c == '{') {
            if (++profondeur > profondeur_json_max)
                return true;
        } else if (c == ']' || c == '}') {
            --profondeur;
        }
    }
    return false;
}

Resultat<void> profondeur_admise(std::string_view texte)
{
    if (trop_profond(texte))
        return echec(fmt::format("JSON invalide : plus de {} niveaux d’imbrication", profondeur_json_max));
    return {};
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
    if (auto admise = profondeur_admise(texte); !admise)
        return std::unexpected(std::move(admise).error());
    SuiviCles suivi;
    json valeur = json::parse(texte.begin(), texte.end(), std::ref(suivi), false);
    if (valeur.is_discarded())
        return echec("JSON invalide");
    if (suivi.doublon)
        return echec("clé JSON en double");
    return valeur;
}

Resultat<json> analyser_json(std::string_view texte)
{
    if (auto admise = profondeur_admise(texte); !admise)
        return std::unexpected(std::move(admise).error());
    json valeur = json::parse(texte.begin(), texte.end(), nullptr, false);
    if (valeur.is_discarded())
        return echec("JSON invalide");
    return valeur;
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
