/*
 * Takes the text of the install folder's current.txt through a UTF-8 check, trimming and the
 * version grammar, so a caller gets either a well-formed version or none, whatever went wrong.
 */
#include "agent/version.h"
#include "commun/fichier.h"
#include "commun/utf8.h"

namespace kelo {

namespace {

bool caractere_de_version(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}

bool version_valide(std::string_view texte)
{
    std::size_t parties = 0;
    std::size_t debut = 0;
    for (;;) {
        std::size_t point = texte.find('.', debut);
        // For "1.2" the first pass takes "1" and moves on to offset 2; the second finds no full
        // stop and takes "2". "1." leaves an empty part and fails.
        std::string_view partie = texte.substr(debut, point == std::string_view::npos ? std::string_view::npos : point - debut);
        if (partie.empty())
            return false;
        for (char c : partie)
            if (!caractere_de_version(c))
                return false;
        ++parties;
        if (point == std::string_view::npos)
            break;
        debut = point + 1;
    }
    if (parties < 2 || parties > 4)
        return false;
    return texte.front() >= '0' && texte.front() <= '9';
}

std::optional<std::string> lire_version_active(std::filesystem::path const& dossier_installation)
{
    auto contenu = lire_fichier_si_present(dossier_installation / "current.txt");
    if (!contenu || !est_utf8(*contenu))
        return std::nullopt;
    std::string version(rogner(*contenu));
    if (version.empty() || !version_valide(version))
        return std::nullopt;
    return version;
}

}
