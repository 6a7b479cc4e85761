// The body of the application's update feed (latest.json).
#include "maj/flux.h"
#include "commun.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* donnees, std::size_t taille)
{
    using namespace kelo;
    std::string_view texte = fuzz::texte_de(donnees, taille);
    // Built on the first input and reused by later ones.
    static std::string const plateformes[] = { "linux-x86_64", "linux-aarch64" };
    for (auto const& plateforme : plateformes) {
        auto offre = lire_flux_maj(texte, plateforme);
        if (!offre) {
            fuzz::exiger(!offre.error().message().empty(), "un refus se dit");
            // Going on instead of returning lets the other platform, and the version check after
            // the loop, still run on this input.
            continue;
        }
        fuzz::exiger(lire_version_maj(offre->version).has_value(), "la version offerte se relit");
        // The offer holds its version twice, in itself and in its package, and a mismatch between
        // the two stops the run.
        fuzz::exiger(offre->paquet.version == offre->version, "le paquet porte la version offerte");
        (void)comparer_versions_app("1.4.0", offre->version);
    }
    // The version rule alone, on the text as a version.
    if (texte.size() < 256)
        if (auto version = lire_version_maj(texte))
            fuzz::exiger(!comparer_versions_app(texte, texte), "une version n'est pas sa propre mise à jour");
    return 0;
}
