#pragma once
#include "commun/erreur.h"
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelo {

// Records keep their keys in the order they are built (answers, stored files,
// agent events relayed as received).
using json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a parsed text may hold: anything deeper is refused
// as invalid, so no code walking a value (writing, sorting keys, exports) recurses without bound.
inline constexpr int profondeur_json_max = 512;

// Parses one JSON text. Leading and trailing white space (space, tab, CR, LF) is allowed,
// anything else after the value fails, and so do a byte-order mark and a key given twice in one object.
Resultat<json> analyser_json_strict(std::string_view texte);

// Parses leniently as the agent's answers need: a duplicate key keeps its last value.
// Every parser here refuses a text nested deeper than `profondeur_json_max` and a text holding
// a NUL byte anywhere, and reads an escape of half a UTF-16 pair ("\ud83d" alone) as U+FFFD.
Resultat<json> analyser_json(std::string_view texte);

// As `analyser_json`, handing each parse event to `suivi` as the parser meets it.
Resultat<json> analyser_json_suivi(std::string_view texte, json::parser_callback_t suivi);

// Compact text; invalid UTF-8 inside strings becomes U+FFFD, never an exception.
std::string json_compact(json const& valeur);

// Pretty text with a two-space indent and no final line break.
std::string json_joli(json const& valeur);

// A copy whose objects, at every depth, have their keys in ascending byte order.
json trier_cles(json const& valeur);

// The shortest decimal that reads back as the same 32-bit float, as a JSON number (1.0, 0.7, 1.6).
json nombre_f32(float valeur);

}
