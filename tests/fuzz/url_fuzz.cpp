// The addresses read from outside: the installer's KELO_DESKTOP_BASE_URL, the test feed's
// KELO_DESKTOP_MAJ_URL, the gateway's and the server's addresses, as libcurl reads them.
#include "commun/url.h"
#include "commun.h"
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* donnees, std::size_t taille)
{
    using namespace kelo;
    std::string_view texte = fuzz::texte_de(donnees, taille);
    auto url = analyser_url(texte);
    if (url) {
        fuzz::exiger(url->schema == "http" || url->schema == "https", "http ou https seulement");
        fuzz::exiger(!url->hote.empty(), "une adresse a un hôte");
        fuzz::exiger(url->chemin.starts_with('/'), "le chemin commence par /");
        (void)hote_pour_url(url->hote);
        (void)hote_boucle_locale(url->hote);
    }
    // The installer's rule for its base address: https, or plain http to this computer only.
    if (adresse_http_locale(texte)) {
        fuzz::exiger(url && url->schema == "http" && hote_boucle_locale(url->hote),
            "une adresse http locale mène à cet ordinateur");
    }
    (void)hote_boucle_locale(texte);
    (void)hote_pour_url(texte);
    return 0;
}
