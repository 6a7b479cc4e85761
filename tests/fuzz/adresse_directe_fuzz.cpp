// The address typed for a direct link, with the name look-ups answered here: a key may travel
// in clear only to private addresses.
#include "distant/adresse_directe.h"
#include "commun/url.h"
#include "commun.h"
#include <string>

namespace {

// Set when the look-up of the input's name answered a public address among private ones.
bool reponse_publique = false;

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Names that resolve to private addresses only, to a public one beside them, or to nothing.
    kelo::definir_resolution_pour_tests([](std::string const& hote) -> std::optional<std::vector<std::string>> {
        if (hote.find("prive") != std::string::npos)
            return std::vector<std::string> { "10.0.0.5", "fd00::5" };
        if (hote.find("mixte") != std::string::npos) {
            reponse_publique = true;
            return std::vector<std::string> { "192.168.1.2", "8.8.8.8" };
        }
        return std::nullopt;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* donnees, std::size_t taille)
{
    using namespace kelo;
    std::string_view texte = fuzz::texte_de(donnees, taille);
    (void)adresse_privee(texte);
    reponse_publique = false;
    auto adresse = verifier_adresse_directe(texte);
    if (!adresse) {
        fuzz::exiger(!adresse.error().message().empty(), "un refus se dit");
        return 0;
    }
    auto url = analyser_url(adresse->url);
    fuzz::exiger(url.has_value(), "l'adresse gardée se relit");
    fuzz::exiger(!url->avec_identifiants, "aucun identifiant devant l'hôte");
    fuzz::exiger(!adresse->url.ends_with('/') && adresse->url.find('#') == std::string::npos, "ni / final ni fragment");
    if (url->schema == "http") {
        bool ecrite = adresse_privee(url->hote);
        fuzz::exiger(ecrite || !adresse->epinglage.empty(), "en http, une adresse privée écrite ou résolue");
        fuzz::exiger(!reponse_publique, "un nom qui mène hors du réseau privé est refusé");
    }
    return 0;
}
