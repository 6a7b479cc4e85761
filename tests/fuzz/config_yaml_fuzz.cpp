// The agent's config.yaml, as the status snapshot reads it at every start.
#include "agent/config.h"
#include "commun.h"
#include <algorithm>

namespace {

// Depth is counted recursively: a value with no children gives 1, a list of scalars gives 2. Keys
// are walked along with elements because they are held as values too.
int profondeur(kelo::ValeurYaml const& valeur)
{
    int plus_profond = 0;
    for (auto const* liste : { &valeur.elements, &valeur.cles })
        for (auto const& element : *liste)
            plus_profond = std::max(plus_profond, profondeur(element));
    return plus_profond + 1;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* donnees, std::size_t taille)
{
    using namespace kelo;
    std::string_view texte = fuzz::texte_de(donnees, taille);
    auto valeur = analyser_yaml(texte);
    if (!valeur)
        return 0;
    // Tested only once parsing has succeeded, so input holding a NUL byte may be refused but must
    // not yield a value.
    fuzz::exiger(texte.find('\0') == std::string_view::npos, "un texte qui contient NUL ne se lit pas");
    // A lone scalar already measures 1 here, hence the one level allowed above the parser's limit.
    fuzz::exiger(profondeur(*valeur) <= profondeur_yaml_max + 1, "profondeur bornée");
    fuzz::exiger(valeur->genre != ValeurYaml::Genre::Table || valeur->cles.size() == valeur->elements.size(),
        "une table a une valeur par clé");
    // What the snapshot and the model settings read from it.
    static constexpr std::pair<std::string_view, std::string_view> lectures[] = {
        { "model", "provider" }, { "model", "default" }, { "model", "name" }, { "model", "base_url" },
        { "model", "api_key" }, { "approvals", "mode" },
    };
    // A missing entry passes; only one returned as present yet empty breaks the promise.
    for (auto [section, cle] : lectures)
        if (auto lu = texte_config(*valeur, section, cle))
            fuzz::exiger(!lu->empty(), "un texte lu n'est jamais vide");
    return 0;
}
