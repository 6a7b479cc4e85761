// The agent's event stream of a run, cut into blocks whatever pieces the network hands over,
// each block then read.
#include "api/flux_evenements.h"
#include "commun.h"
#include <algorithm>
#include <string>
#include <vector>

namespace {

// The blocks of the whole stream by the format's rule alone, as the reference.
std::vector<std::string> blocs_attendus(std::string_view flux, std::size_t& reste)
{
    if (flux.starts_with("\xEF\xBB\xBF"))
        flux.remove_prefix(3);
    std::vector<std::string> blocs;
    for (;;) {
        auto lf = flux.find("\n\n");
        auto crlf = flux.find("\r\n\r\n");
        if (lf == std::string_view::npos && crlf == std::string_view::npos)
            break;
        auto fin = std::min(lf, crlf);
        blocs.emplace_back(flux.substr(0, fin));
        flux.remove_prefix(fin + (fin == lf ? 2 : 4));
    }
    reste = flux.size();
    return blocs;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* donnees, std::size_t taille)
{
    using namespace kelo;
    if (taille == 0)
        return 0;
    // The first byte chooses how the rest is cut into pieces.
    unsigned graine = donnees[0];
    std::string_view flux = fuzz::texte_de(donnees + 1, taille - 1);
    std::size_t reste_attendu = 0;
    auto attendus = blocs_attendus(flux, reste_attendu);

    DecoupeurFlux decoupeur;
    std::vector<std::string> blocs;
    std::size_t position = 0;
    while (position < flux.size()) {
        graine = graine * 1103515245u + 12345u;
        std::size_t morceau = std::min<std::size_t>(flux.size() - position, 1 + (graine >> 16) % 9);
        decoupeur.ajouter(flux.substr(position, morceau));
        position += morceau;
        while (auto bloc = decoupeur.suivant())
            blocs.push_back(std::move(*bloc));
    }
    fuzz::exiger(blocs == attendus, "les blocs ne dépendent pas des morceaux");
    fuzz::exiger(decoupeur.en_attente() == reste_attendu, "l'attente est ce qui suit le dernier séparateur");

    for (auto const& bloc : blocs) {
        BlocFlux lu = lire_bloc(bloc);
        if (bloc.find("data:") == std::string::npos)
            fuzz::exiger(lu.donnees.empty(), "les données viennent des lignes data:");
    }
    return 0;
}
