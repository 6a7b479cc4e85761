#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// Which system's rules a path or a path list follows. The running program uses the host's;
// the Windows rules are kept so they stay tested on any machine.
enum class StyleChemins { Posix, Windows };

// The host's style.
StyleChemins style_hote();

// The names of the agent's layout and of the PATH list, per style, in one table.
struct DispositionAgent {
    std::string_view dossier_programmes; // inside a virtual environment
    std::string_view programme;          // the agent's program, also the name sought on PATH
    std::string_view interprete;         // the environment's Python
    std::string_view nom_lanceur;        // the launcher in the install folder's "bin"
    char separateur_liste;               // between PATH entries
    bool guillemets_liste;               // quotes group one PATH entry
};

DispositionAgent const& disposition_agent(StyleChemins style);

// Splits a path list by the style's rules; empty entries are kept. Windows: ';' separates,
// a part in double quotes belongs to one entry and loses its quotes.
std::vector<std::string> decouper_liste_chemins(std::string_view liste, StyleChemins style);

// Joins entries with the style's separator; on Windows an entry holding ';' is quoted.
std::string joindre_liste_chemins(std::vector<std::string> const& entrees, StyleChemins style);

// Compares two paths component by component: repeated and trailing separators ignored;
// Windows also takes '\' and '/' alike and ignores a drive letter's case. Other letters' case counts.
bool memes_chemins(std::string_view a, std::string_view b, StyleChemins style);

}
