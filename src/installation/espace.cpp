/*
 * Decides whether the disk has room for an installation and recognises failures caused by a full
 * disk. The requirement comes from a default or a configured file, and is raised by what an
 * earlier full disk taught. It is compared with the free space of the install volume and, when
 * that is a different one, of the temporary volume. The largest shortfall becomes the figure shown
 * to the user. The learned need lives in memory for the process and is shared behind a lock.
 */
#include "installation/espace.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include "plateforme/disque.h"
#include "plateforme/dossiers.h"
#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>
#include <system_error>

namespace kelo {

namespace {

// A tenth of a Go, counted in decimal: 1 Go is 1,000,000,000 bytes here.
constexpr std::uint64_t unite_manque = 100'000'000;

VolumeEspace mesurer_volume(std::filesystem::path const& dossier, std::uint64_t requis, bool temporaire)
{
    return VolumeEspace {
        .dossier = texte_chemin(dossier),
        .disponible = plateforme::espace_libre(dossier),
        .requis = requis,
        .temporaire = temporaire,
    };
}

bool meme_volume(std::filesystem::path const& premier, std::filesystem::path const& second)
{
    auto a = plateforme::identifiant_volume(premier);
    auto b = plateforme::identifiant_volume(second);
    // A side that cannot be examined is not taken for a volume of its own.
    if (!a || !b)
        return true;
    return *a == *b;
}

// The first component of a Windows path: "c:", "\\serveur\partage", or the first name.
std::string premier_composant_windows(std::string_view texte)
{
    auto separateur = [](char c) { return c == '\\' || c == '/'; };
    // A network path is identified by server and share together. For "\\serveur\partage\x", `fin`
    // goes from 2 to 9, steps over the separator to 10 and stops at 17, giving
    // "\\serveur\partage".
    if (texte.size() >= 2 && separateur(texte[0]) && separateur(texte[1])) {
        std::size_t fin = 2;
        for (int parties = 0; parties < 2 && fin <= texte.size(); ++parties) {
            while (fin < texte.size() && !separateur(texte[fin]))
                ++fin;
            if (parties == 0 && fin < texte.size())
                ++fin;
        }
        std::string composant = minuscules_ascii(texte.substr(0, fin));
        // Both separators are folded into one, so "//serveur/partage" compares equal to the
        // backslash form.
        std::replace(composant.begin(), composant.end(), '/', '\\');
        return composant;
    }
    // Only the drive counts: "C:\Temp" and "c:/kelo" both give "c:".
    if (texte.size() >= 2 && texte[1] == ':')
        return minuscules_ascii(texte.substr(0, 2));
    std::size_t debut = 0;
    while (debut < texte.size() && separateur(texte[debut]))
        ++debut;
    // A rooted path without a drive names no volume, so all such paths share one answer.
    if (debut > 0)
        return "\\";
    std::size_t fin = debut;
    while (fin < texte.size() && !separateur(texte[fin]))
        ++fin;
    return minuscules_ascii(texte.substr(debut, fin - debut));
}

}

json en_json(EspaceDisque const& espace)
{
    json volumes = json::array();
    for (auto const& volume : espace.volumes) {
        json entree = json::object();
        entree["dossier"] = volume.dossier;
        // Null tells the page that the free space is unknown, which differs from 0.
        entree["disponible"] = volume.disponible ? json(*volume.disponible) : json(nullptr);
        entree["requis"] = volume.requis;
        entree["temporaire"] = volume.temporaire;
        volumes.push_back(std::move(entree));
    }
    json resultat = json::object();
    resultat["suffisant"] = espace.suffisant;
    resultat["manque"] = espace.manque;
    resultat["volumes"] = std::move(volumes);
    return resultat;
}

std::optional<std::uint64_t> lire_nombre_requis(std::string_view texte)
{
    std::string_view reste = rogner(texte);
    // One leading plus is allowed; "+" alone and "++5" are refused.
    if (reste.starts_with('+'))
        reste.remove_prefix(1);
    if (reste.empty())
        return std::nullopt;
    std::uint64_t valeur = 0;
    for (char c : reste) {
        if (c < '0' || c > '9')
            return std::nullopt;
        std::uint64_t chiffre = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a 5 still
        // fits and gives the 64-bit maximum, while a 6 is refused.
        if (valeur > (std::numeric_limits<std::uint64_t>::max() - chiffre) / 10)
            return std::nullopt;
        valeur = valeur * 10 + chiffre;
    }
    return valeur;
}

// The variable holds the path of a file, not the number. An absent variable, an unreadable file,
// invalid UTF-8 or a malformed number each lead to the default.
std::uint64_t espace_requis()
{
    auto fichier = plateforme::variable_environnement("KELO_DESKTOP_ESPACE_REQUIS_FICHIER");
    if (!fichier)
        return espace_requis_defaut;
    auto contenu = lire_fichier_si_present(*fichier);
    if (!contenu || !est_utf8(*contenu))
        return espace_requis_defaut;
    return lire_nombre_requis(*contenu).value_or(espace_requis_defaut);
}

Protege<std::optional<std::uint64_t>>& besoin_espace_appris()
{
    // Never destroyed: an installation task may still read it while the process ends.
    static auto* valeur = new Protege<std::optional<std::uint64_t>>;
    return *valeur;
}

EspaceDisque mesurer_espace(std::filesystem::path const& dossier_installation)
{
    auto appris = besoin_espace_appris().copie();
    std::uint64_t requis = espace_requis();
    // A learned need can raise the requirement but not lower it.
    if (appris && *appris > requis)
        requis = *appris;

    // The install folder may not exist yet, so the nearest existing ancestor stands for its
    // volume.
    std::filesystem::path cote_installation = ancetre_existant(dossier_installation);
    std::filesystem::path cote_temporaire = ancetre_existant(plateforme::dossier_temporaire());

    EspaceDisque espace;
    espace.volumes.push_back(mesurer_volume(cote_installation, requis, false));
    // When both sides share a volume, or one cannot be identified, only the install side is
    // measured. A separate temporary volume is held to a capped requirement.
    if (!meme_volume(cote_installation, cote_temporaire))
        espace.volumes.push_back(mesurer_volume(cote_temporaire, std::min(requis, plafond_espace_temporaire), true));

    // Takes the worst shortfall, not the sum: lacking 300 MB on one volume and 100 MB on the other
    // gives 300 MB. A volume whose free space is unknown does not block the installation.
    for (auto const& volume : espace.volumes)
        if (volume.disponible && *volume.disponible < volume.requis)
            espace.manque = std::max(espace.manque, volume.requis - *volume.disponible);
    espace.suffisant = espace.manque == 0;
    return espace;
}

void retenir_besoin_espace(std::filesystem::path const& dossier_installation)
{
    auto libre = plateforme::espace_libre(ancetre_existant(dossier_installation));
    if (!libre)
        return;
    // The space left at the failure was not enough, so the need is set a margin above it. The sum
    // stops at the maximum, because wrapping round would produce a tiny need.
    std::uint64_t besoin = *libre > std::numeric_limits<std::uint64_t>::max() - marge_besoin_appris
        ? std::numeric_limits<std::uint64_t>::max()
        : *libre + marge_besoin_appris;
    besoin_espace_appris().avec([besoin](auto& valeur) { valeur = besoin; });
}

bool est_disque_plein(std::string_view texte)
{
    // The phrases are ASCII: the only other characters whose lower case is an ASCII letter
    // is the Kelvin sign (K), so ASCII lower-casing plus that one gives Unicode's answer.
    std::string minuscule = minuscules_ascii(texte);
    // The sign takes three bytes in UTF-8. The search resumes at the "k" just written, which
    // cannot match again, so the loop ends.
    for (std::size_t position = 0; (position = minuscule.find("\xE2\x84\xAA", position)) != std::string::npos;)
        minuscule.replace(position, 3, "k");

    static constexpr std::array<std::string_view, 8> phrases {
        "no space left on device",
        "not enough space on the disk",
        "espace insuffisant",
        "espace disque insuffisant",
        "disk full",
        "disque plein",
        "os error 28",
        "os error 112",
    };
    for (auto phrase : phrases)
        if (minuscule.find(phrase) != std::string::npos)
            return true;
    // Recognises the sentence built by `message_place_manquante`; both fragments are required, as
    // "il manque " alone could concern something other than space.
    return minuscule.find("il manque ") != std::string::npos && minuscule.find(" go") != std::string::npos;
}

std::string message_place_manquante(std::uint64_t manque)
{
    // Rounds up, so that freeing the announced amount is enough: 1,230,000,000 bytes give 12
    // tenths plus 1, shown as "1,3". A shortfall of 0 is still shown as "0,1".
    std::uint64_t dixiemes = manque / unite_manque + (manque % unite_manque != 0 ? 1 : 0);
    if (dixiemes == 0)
        dixiemes = 1;
    return fmt::format("Il manque {},{} Go sur votre disque pour installer Kelo.", dixiemes / 10, dixiemes % 10);
}

std::filesystem::path ancetre_existant(std::filesystem::path const& chemin)
{
    std::filesystem::path courant = chemin;
    for (;;) {
        std::error_code code;
        auto etat = std::filesystem::status(courant, code);
        // A path that cannot be examined is passed over like a missing one. If only "/opt" exists,
        // "/opt/kelo/bin" climbs to "/opt".
        if (!code && etat.type() != std::filesystem::file_type::not_found)
            return courant;
        std::filesystem::path parent = courant.parent_path();
        // The root is its own parent and a relative name ends in an empty one; either way the
        // climb stops and the original path is returned.
        if (parent.empty() || parent == courant)
            return chemin;
        courant = std::move(parent);
    }
}

bool meme_volume_windows(std::string_view premier, std::string_view second)
{
    // Compares text only and does not consult the file system, so it gives the same answer on any
    // platform.
    return premier_composant_windows(premier) == premier_composant_windows(second);
}

}
