#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include "commun/pont.h"
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct Etat;

// The format of an export, given by the page as "markdown" or "json".
enum class FormatExport { Markdown, Json };

inline constexpr std::array<ValeurEnumeration<FormatExport>, 2> formats_export { {
    { "markdown", FormatExport::Markdown },
    { "json", FormatExport::Json },
} };
inline auto const& valeurs_enumeration(Type<FormatExport>) { return formats_export; }

// "md" or "json".
std::string_view extension_export(FormatExport format);

// "14/11/2023 22:13 (UTC)" for 1700000000: whole seconds toward zero, saturating beyond the
// signed 64-bit range (not-a-number reads as zero).
std::string date_lisible(double horodatage);

// A message's "content" or a call's arguments as text: strings as they are, arrays by their
// "text" members joined by line feeds, null or missing empty, anything else compact JSON.
std::string texte_contenu(json const* valeur);

// A fenced block whose fence is longer than any run of backticks in `contenu`.
std::string bloc_de_code(std::string_view contenu);

// The title reduced to letters, digits and " -_.,'’()", trimmed, at most 60 characters;
// "Conversation" when nothing is left. Holds no path separator.
std::string titre_sur(std::string_view titre);

// The JSON document (local form), pretty-printed, keys in ascending order at every level.
std::string export_json(json const& session, std::vector<json> const& messages, std::int64_t maintenant);

// The Markdown document.
std::string export_markdown(json const& session, std::vector<json> const& messages, std::int64_t maintenant);

// The folder exports are written to: Downloads, else the profile folder, else the temporary one.
std::filesystem::path dossier_exports();

// Writes `document` into `dossier` (created first) as "Kelo - {title} - {date}.{ext}", or
// with " (2)", " (3)"… when taken. The file is created only when the name is free, so two
// exports at once never replace each other. Answers the path written.
Resultat<std::filesystem::path> chemin_export(std::filesystem::path const& dossier, std::string_view titre,
    FormatExport format, std::string_view document, std::int64_t maintenant);

// Command: fetches the conversation, builds the document and writes it to the Downloads folder.
Resultat<json> exporter_conversation(Etat& etat, std::string session_id, FormatExport format);

}
