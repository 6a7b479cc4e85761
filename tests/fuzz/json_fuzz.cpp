// Every JSON text from outside: the agent's API and events, the server, the feed, the page,
// stored files; then the writers that walk what was read.
#include "commun/json.h"
#include "commun.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* donnees, std::size_t taille)
{
    using namespace kelo;
    std::string_view texte = fuzz::texte_de(donnees, taille);
    auto strict = analyser_json_strict(texte);
    auto souple = analyser_json(texte);
    std::size_t evenements = 0;
    auto suivi = analyser_json_suivi(texte, [&](int, json::parse_event_t, json&) {
        ++evenements;
        return true;
    });
    fuzz::exiger(!strict || souple, "ce que le lecteur strict lit, le souple le lit");
    fuzz::exiger(souple.has_value() == suivi.has_value(), "le suivi lit ce que le souple lit");
    bool nul = texte.find('\0') != std::string_view::npos;
    fuzz::exiger(!nul || (!strict && !souple), "un texte qui contient NUL ne se lit pas");
    if (!souple)
        return 0;
    std::string compact = json_compact(*souple);
    (void)json_joli(*souple);
    json trie = trier_cles(*souple);
    fuzz::exiger(trie.size() == souple->size(), "trier garde les clés");
    fuzz::exiger(analyser_json_strict(compact).has_value(), "le texte écrit se relit");
    return 0;
}
