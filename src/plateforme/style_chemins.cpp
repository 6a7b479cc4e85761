/*
 * Applies Posix or Windows rules to path lists and path comparison, with the style passed in
 * rather than taken from the host. The list functions read their separator and quoting rule from
 * the dispositions table, so splitting and joining stay in step. memes_chemins instead cuts both
 * paths into components and compares them pair by pair; it works on text alone and does not
 * resolve "..", links or relative paths.
 */
#include "plateforme/style_chemins.h"

namespace kelo {

namespace {

// disposition_agent picks the row by index: Posix must stay first and Windows second.
constexpr DispositionAgent dispositions[] = {
    { .dossier_programmes = "bin", .programme = "kelo", .interprete = "python", .nom_lanceur = "kelo",
        .separateur_liste = ':', .guillemets_liste = false },
    { .dossier_programmes = "Scripts", .programme = "kelo.exe", .interprete = "python.exe", .nom_lanceur = "kelo.cmd",
        .separateur_liste = ';', .guillemets_liste = true },
};

bool separateur(char c, StyleChemins style) { return c == '/' || (style == StyleChemins::Windows && c == '\\'); }

// The views point into `chemin`, which must outlive them. "//a/b/" gives "/", "a", "b"; on Windows
// a leading "\" is stored as "/" too, so both spellings compare equal.
std::vector<std::string_view> composants(std::string_view chemin, StyleChemins style)
{
    std::vector<std::string_view> parties;
    std::size_t i = 0;
    // A leading separator is a component of its own, so "/a" and "a" differ.
    if (!chemin.empty() && separateur(chemin.front(), style)) {
        parties.push_back("/");
        while (i < chemin.size() && separateur(chemin[i], style))
            ++i;
    }
    while (i < chemin.size()) {
        std::size_t debut = i;
        while (i < chemin.size() && !separateur(chemin[i], style))
            ++i;
        parties.push_back(chemin.substr(debut, i - debut));
        while (i < chemin.size() && separateur(chemin[i], style))
            ++i;
    }
    return parties;
}

bool lecteur(std::string_view partie)
{
    // Setting bit 0x20 lowers an ASCII letter: 'C' (0x43) becomes 'c' (0x63).
    return partie.size() == 2 && partie[1] == ':' && ((partie[0] | 0x20) >= 'a' && (partie[0] | 0x20) <= 'z');
}

}

DispositionAgent const& disposition_agent(StyleChemins style)
{
    return dispositions[style == StyleChemins::Windows ? 1 : 0];
}

std::vector<std::string> decouper_liste_chemins(std::string_view liste, StyleChemins style)
{
    DispositionAgent const& d = disposition_agent(style);
    std::vector<std::string> entrees;
    std::string courante;
    bool entre_guillemets = false;
    for (char c : liste) {
        if (d.guillemets_liste && c == '"') {
            entre_guillemets = !entre_guillemets;
        } else if (c == d.separateur_liste && !entre_guillemets) {
            entrees.push_back(std::move(courante));
            // A moved-from string has no specified content, so it is cleared before the next entry
            // is built.
            courante.clear();
        } else {
            courante += c;
        }
    }
    // The last entry has no separator after it: "a:" gives "a" and "", and an empty list gives one
    // empty entry.
    entrees.push_back(std::move(courante));
    return entrees;
}

std::string joindre_liste_chemins(std::vector<std::string> const& entrees, StyleChemins style)
{
    DispositionAgent const& d = disposition_agent(style);
    std::string liste;
    for (std::size_t i = 0; i < entrees.size(); ++i) {
        if (i > 0)
            liste += d.separateur_liste;
        if (d.guillemets_liste && entrees[i].find(d.separateur_liste) != std::string::npos)
            liste += '"' + entrees[i] + '"';
        else
            liste += entrees[i];
    }
    return liste;
}

bool memes_chemins(std::string_view a, std::string_view b, StyleChemins style)
{
    auto pa = composants(a, style);
    auto pb = composants(b, style);
    if (pa.size() != pb.size())
        return false;
    for (std::size_t i = 0; i < pa.size(); ++i) {
        // Only the first component can be a drive, so "C:" equals "c:" there and nowhere else.
        if (style == StyleChemins::Windows && i == 0 && lecteur(pa[i]) && lecteur(pb[i])) {
            if ((pa[i][0] | 0x20) != (pb[i][0] | 0x20))
                return false;
            continue;
        }
        if (pa[i] != pb[i])
            return false;
    }
    return true;
}

}
