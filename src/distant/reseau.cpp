/*
 * Replaces the text of common network errors with a short French phrase, chosen by the first
 * family whose word appears in it.
 */
#include "distant/reseau.h"
#include "commun/utf8.h"
#include <array>

namespace kelo {

std::string traduire_erreur_reseau(std::string_view texte)
{
    // The words searched are ASCII, so lowering ASCII letters finds them as Unicode lowering would.
    std::string bas = minuscules_ascii(texte);
    struct Famille {
        std::array<std::string_view, 4> mots;
        std::string_view phrase;
    };
    // Order matters: a text holding both "lookup" and "timed out" is reported as a name not found.
    static constexpr std::array<Famille, 3> familles = { {
        { { "refused" }, "connexion refusée (le service SSH tourne-t-il sur ce port ?)." },
        { { "resolve", "lookup", "name or service", "nodename" }, "adresse introuvable (vérifiez le nom du serveur)." },
        { { "unreachable", "timed out" }, "serveur injoignable (réseau ou pare-feu)." },
    } };
    // Unused slots of `mots` are empty, and an empty word would match any text, hence the test.
    for (auto const& famille : familles)
        for (auto mot : famille.mots)
            if (!mot.empty() && bas.find(mot) != std::string::npos)
                return std::string(famille.phrase);
    return std::string(texte);
}

}
