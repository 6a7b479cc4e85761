// A .minisig file beside an update's package, checked with the update key; and the key's own text.
#include "maj/minisign.h"
#include "commun.h"

namespace {

// A key pair made for these runs; its secret half was thrown away once the two seeds were signed.
constexpr std::string_view cle_publique = "untrusted comment: minisign public key 8F559B39D3C752D8\n"
                                          "RWTYUsfTOZtVjzQjRGcRAHiq0WnF1eTlDfqQ42mCkMtAjzgwRAsmjpJa\n";
constexpr std::string_view contenu = "Kelo Desktop 99.0.0\n";

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* donnees, std::size_t taille)
{
    using namespace kelo;
    static auto const cle = lire_cle_publique_minisign(cle_publique);
    fuzz::exiger(cle.has_value(), "la clé des graines se lit");
    std::string_view texte = fuzz::texte_de(donnees, taille);
    auto verdict = verifier_minisign(*cle, texte, contenu);
    // The same signature over any other content fails.
    if (verdict)
        fuzz::exiger(!verifier_minisign(*cle, texte, "Kelo Desktop 99.0.1\n"), "la signature ne vaut que pour son contenu");
    (void)lire_cle_publique_minisign(texte);
    return 0;
}
