/*
 * Parses the update feed into an offer for one platform, and compares application versions. The
 * feed's version must pass the same strict parser that the comparison uses, so an offer always
 * carries a readable version. Reading stops at the first required field that is absent or
 * malformed, while the notes and the date are simply left out. The package signature is only
 * decoded here, not verified.
 */
#include "maj/flux.h"
#include "commun/base64.h"
#include "commun/json.h"
#include <charconv>
#include <fmt/format.h>

namespace kelo {

namespace {

bool nombre_decimal(std::string_view texte, std::uint64_t& valeur)
{
    // "0" passes but "01" does not.
    if (texte.empty() || (texte.size() > 1 && texte.front() == '0'))
        return false;
    auto [fin, erreur] = std::from_chars(texte.data(), texte.data() + texte.size(), valeur);
    // from_chars takes no sign or blank and reports overflow as an error. The end test refuses
    // trailing text such as "1a".
    return erreur == std::errc() && fin == texte.data() + texte.size();
}

bool identifiants_valides(std::string_view texte)
{
    if (texte.empty())
        return false;
    std::size_t debut = 0;
    // The bound includes the text's size so that a trailing dot is caught: for "rc." the last turn
    // starts at 3, finds an empty part and refuses it.
    while (debut <= texte.size()) {
        std::size_t fin = texte.find('.', debut);
        std::string_view partie = texte.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut);
        if (partie.empty())
            return false;
        for (char c : partie)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
                return false;
        if (fin == std::string_view::npos)
            break;
        debut = fin + 1;
    }
    return true;
}

}

std::optional<VersionMaj> lire_version_maj(std::string_view texte)
{
    VersionMaj version;
    std::string_view reste = texte;
    // The build part is cut off first because it may itself hold a hyphen: "1.2.3+a-b" has the
    // build "a-b" and no pre-release.
    if (auto plus = reste.find('+'); plus != std::string_view::npos) {
        version.construction = std::string(reste.substr(plus + 1));
        if (!identifiants_valides(version.construction))
            return std::nullopt;
        reste = reste.substr(0, plus);
    }
    if (auto moins = reste.find('-'); moins != std::string_view::npos) {
        version.pre_version = std::string(reste.substr(moins + 1));
        if (!identifiants_valides(version.pre_version))
            return std::nullopt;
        reste = reste.substr(0, moins);
    }
    std::uint64_t* parties[] = { &version.majeure, &version.mineure, &version.correctif };
    for (int i = 0; i < 3; ++i) {
        auto point = reste.find('.');
        if ((i < 2) == (point == std::string_view::npos))
            return std::nullopt;
        if (!nombre_decimal(reste.substr(0, point), *parties[i]))
            return std::nullopt;
        reste = i < 2 ? reste.substr(point + 1) : std::string_view();
    }
    return version;
}

bool comparer_versions_app(std::string_view actuelle, std::string_view offerte)
{
    auto a = lire_version_maj(actuelle);
    auto b = lire_version_maj(offerte);
    if (!a || !b)
        return false;
    // Build metadata counts too, so 1.2.3+7 and 1.2.3+8 differ although semantic versioning ranks
    // them equal.
    return !(*a == *b);
}

Resultat<OffreMaj> lire_flux_maj(std::string_view corps, std::string const& plateforme)
{
    auto valeur = analyser_json(corps);
    if (!valeur || !valeur->is_object())
        return echec("le flux de mise à jour est illisible");
    auto const& flux = *valeur;
    // The key's presence is tested before operator[], which on a const JSON object requires the
    // key to exist.
    if (!flux.contains("version") || !flux["version"].is_string())
        return echec("le flux de mise à jour ne donne pas de version");
    OffreMaj offre;
    offre.version = flux["version"].get<std::string>();
    // Only one "v" is removed, so "vv1.0.0" is refused by the check below.
    if (offre.version.starts_with('v'))
        offre.version.erase(0, 1);
    if (!lire_version_maj(offre.version))
        return echec(fmt::format("version invalide : {}", offre.version));
    if (flux.contains("notes") && flux["notes"].is_string())
        offre.notes = flux["notes"].get<std::string>();
    if (flux.contains("pub_date") && flux["pub_date"].is_string())
        offre.date = flux["pub_date"].get<std::string>();
    auto plateformes = flux.find("platforms");
    if (plateformes == flux.end() || !plateformes->is_object() || !plateformes->contains(plateforme))
        return echec(fmt::format("le flux n’offre rien pour la plateforme {}", plateforme));
    auto const& entree = (*plateformes)[plateforme];
    if (!entree.is_object() || !entree.contains("url") || !entree["url"].is_string() || !entree.contains("signature")
        || !entree["signature"].is_string())
        return echec("le flux de mise à jour est incomplet");
    auto signature = decoder_base64(entree["signature"].get<std::string>());
    if (!signature)
        return echec("la signature du paquet est illisible");
    offre.paquet = MajEnAttente { offre.version, entree["url"].get<std::string>(), *signature };
    return offre;
}

}
