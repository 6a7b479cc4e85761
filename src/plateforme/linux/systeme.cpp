/*
 * Describes the running system by combining os-release text with what uname reports. The file's
 * text goes through a line scan, then unquoting, then a choice of display name; the kernel's name
 * and release are added afterwards. Each source may fail on its own, and the description is then
 * built from what remains.
 */
#include "plateforme/systeme.h"
#include "commun/fichier.h"
#include "plateforme/dossiers.h"
#include <sys/utsname.h>
#include <fmt/format.h>

namespace kelo::plateforme {

namespace {

std::string_view rogner_ascii(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// os-release values follow the shell's quoting: one quoted string, or a bare word.
std::string valeur_os_release(std::string_view brut)
{
    brut = rogner_ascii(brut);
    // The size check keeps a lone quote from counting as both opening and closing, which would
    // make size() - 2 wrap around.
    if (brut.size() >= 2 && (brut.front() == '"' || brut.front() == '\'') && brut.back() == brut.front()) {
        char guillemet = brut.front();
        std::string_view dedans = brut.substr(1, brut.size() - 2);
        if (guillemet == '\'')
            return std::string(dedans);
        std::string valeur;
        for (std::size_t i = 0; i < dedans.size(); ++i) {
            // Inside double quotes a backslash goes only before these four characters: \$ gives $,
            // while \n keeps both characters.
            if (dedans[i] == '\\' && i + 1 < dedans.size()
                && std::string_view("\"\\$`").find(dedans[i + 1]) != std::string_view::npos)
                ++i;
            valeur += dedans[i];
        }
        return valeur;
    }
    return std::string(brut);
}

std::optional<std::string> cle_os_release(std::string_view texte, std::string_view cle)
{
    std::optional<std::string> trouvee;
    while (!texte.empty()) {
        std::size_t fin = texte.find('\n');
        std::string_view ligne = rogner_ascii(texte.substr(0, fin));
        // Without the npos case, fin + 1 would wrap to 0 and the last unterminated line would be
        // read forever.
        texte = fin == std::string_view::npos ? std::string_view() : texte.substr(fin + 1);
        if (ligne.size() > cle.size() && ligne.starts_with(cle) && ligne[cle.size()] == '=')
            trouvee = valeur_os_release(ligne.substr(cle.size() + 1)); // the last assignment wins, as in sh
    }
    // An empty last assignment counts as missing, so PRETTY_NAME="" falls back to NAME and
    // VERSION_ID.
    if (trouvee && trouvee->empty())
        return std::nullopt;
    return trouvee;
}

std::string arch_compilee()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "inconnue";
#endif
}

}

std::optional<std::string> nom_distribution(std::string_view os_release)
{
    if (auto joli = cle_os_release(os_release, "PRETTY_NAME"))
        return joli;
    auto nom = cle_os_release(os_release, "NAME");
    auto version = cle_os_release(os_release, "VERSION_ID");
    if (nom && version)
        return fmt::format("{} {}", *nom, *version);
    return nom;
}

DescriptionSysteme decrire_systeme()
{
    DescriptionSysteme description { .os = std::string(nom_systeme()), .version = {}, .arch = arch_compilee() };

    // The freedesktop rule: /etc/os-release first, the vendor's copy otherwise.
    std::optional<std::string> distribution;
    for (char const* chemin : { "/etc/os-release", "/usr/lib/os-release" }) {
        if (auto texte = lire_fichier_si_present(chemin)) {
            distribution = nom_distribution(*texte);
            // The first file read ends the search, even if it yields no name.
            break;
        }
    }

    std::string noyau;
    utsname nom {};
    if (uname(&nom) == 0) {
        noyau = fmt::format("{} {}", nom.sysname, nom.release);
        // The running kernel's machine name replaces the compiled-in architecture, which stays
        // when uname fails or leaves it empty.
        if (nom.machine[0] != '\0')
            description.arch = nom.machine;
    }

    // With both sources this gives, say, "Nom 12 (Linux 6.1.0)"; with neither, the version stays
    // empty.
    if (distribution && !noyau.empty())
        description.version = fmt::format("{} ({})", *distribution, noyau);
    else if (distribution)
        description.version = *distribution;
    else
        description.version = noyau;
    return description;
}

}
