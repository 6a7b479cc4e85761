#pragma once
#include <string>
#include <string_view>

namespace kelo::plateforme {

// The origin the program serves its page from.
inline constexpr std::string_view origine_page_embarquee = "kelo://localhost";

// True when `adresse` lies in `origine` ("scheme://host[:port]"): same bytes up to the end of
// the origin, then the end, "/", "?" or "#". "kelo://localhost.evil/" is not in "kelo://localhost".
bool dans_origine(std::string_view adresse, std::string_view origine);

// The shell's own commands reachable from the page, besides the application's commands.
enum class CommandeShell { Aucune, Glisser, BasculerAgrandissement, Focus };

// The shell command named `nom` ("kelo:glisser", …), or Aucune.
CommandeShell commande_shell(std::string_view nom);

// The script the shell adds to its page: mouse presses on elements marked data-kelo-glisser
// move the window, a double click toggles maximise. Constant text, no data inside.
std::string_view script_regions_glisser();

}
