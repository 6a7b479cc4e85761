#include "distant/adresse_directe.h"
#include "commun/delais.h"
#include "commun/url.h"
#include "commun/utf8.h"
#include "commun/taches.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <netdb.h>

namespace kelo {

namespace {

std::string const texte_http_en_clair
    = "En http, la clé circulerait en clair sur Internet : utilisez https, ou une adresse privée (VPN, Tailscale : 10.x, "
      "172.16–31.x, 192.168.x, 100.64–127.x).";

std::string const texte_adresse_complete = "Indiquez une adresse complète, par exemple http://10.0.0.1:8642.";

std::mutex& mutex_resolution()
{
    static auto* valeur = new std::mutex;
    return *valeur;
}

ResolutionNoms& resolution_de_test()
{
    static auto* valeur = new ResolutionNoms;
    return *valeur;
}

std::optional<std::vector<std::string>> chercher_adresses(std::string const& hote)
{
    addrinfo indices {};
    indices.ai_family = AF_UNSPEC;
    indices.ai_socktype = SOCK_STREAM;
    addrinfo* adresses = nullptr;
    if (getaddrinfo(hote.c_str(), "80", &indices, &adresses) != 0 || !adresses)
        return std::nullopt;
    std::vector<std::string> trouvees;
    for (addrinfo* a = adresses; a; a = a->ai_next) {
        char texte[INET6_ADDRSTRLEN] = {};
        void const* octets = a->ai_family == AF_INET ? static_cast<void const*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                     : static_cast<void const*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        inet_ntop(a->ai_family, octets, texte, sizeof texte);
        if (std::find(trouvees.begin(), trouvees.end(), texte) == trouvees.end())
            trouvees.emplace_back(texte);
    }
    freeaddrinfo(adresses);
    return trouvees;
}

// The numeric addresses of `hote` for a stream connection, each once; none when not found, nor
// when the look-up does not end in time.
std::optional<std::vector<std::string>> resoudre_nom(std::string const& hote)
{
    ResolutionNoms chercher;
    {
        std::lock_guard verrou(mutex_resolution());
        chercher = resolution_de_test();
    }
    if (!chercher)
        chercher = chercher_adresses;
    auto trouvees = attendre_au_plus<std::optional<std::vector<std::string>>>([chercher, hote] { return chercher(hote); },
        std::chrono::steady_clock::now() + delais().adresse_directe_resolution);
    return trouvees ? *trouvees : std::nullopt;
}

// The fixed resolutions that send `hote`:`port` to `adresses`: under its name, and under the
// wildcard, so that a spelling the client would read otherwise still never reaches a look-up.
std::vector<std::string> epingler(std::string const& hote, std::uint16_t port, std::vector<std::string> const& adresses)
{
    std::string liste;
    for (auto const& adresse : adresses)
        liste += (liste.empty() ? "" : ",") + hote_pour_url(adresse);
    return { fmt::format("{}:{}:{}", hote, port, liste), fmt::format("*:{}:{}", port, liste) };
}

// Drops an empty query and any fragment: the client sends no fragment, and the paths of the
// API are added after the address. A query that holds something is refused: no path could follow it.
Resultat<std::string> sans_requete_ni_fragment(std::string url, std::size_t debut_autorite)
{
    auto coupe = url.find_first_of("?#", debut_autorite);
    if (coupe == std::string::npos)
        return url;
    if (url[coupe] == '?' && coupe + 1 < url.size() && url[coupe + 1] != '#')
        return echec("L’adresse du service ne peut pas contenir de paramètres après « ? » : indiquez le serveur et, au "
                     "besoin, son chemin, par exemple http://10.0.0.1:8642.");
    url.resize(coupe);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// The host as the URL's text writes it: inside brackets, else up to the authority's last ':'.
std::string hote_du_texte(std::string_view apres_schema)
{
    std::string_view autorite = apres_schema.substr(0, apres_schema.find('/'));
    if (autorite.starts_with('[')) {
        autorite.remove_prefix(1);
        return std::string(autorite.substr(0, autorite.find(']')));
    }
    auto deux_points = autorite.rfind(':');
    return std::string(deux_points == std::string_view::npos ? autorite : autorite.substr(0, deux_points));
}

}

bool adresse_privee(std::string_view adresse)
{
    std::string texte(adresse);
    unsigned char o[16];
    if (inet_pton(AF_INET, texte.c_str(), o) == 1)
        return o[0] == 10 || o[0] == 127 || (o[0] == 100 && o[1] >= 64 && o[1] <= 127)
            || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
    if (inet_pton(AF_INET6, texte.c_str(), o) == 1) {
        static unsigned char const boucle[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
        return std::memcmp(o, boucle, 16) == 0 || o[0] == 0xFC || o[0] == 0xFD;
    }
    return false;
}

Resultat<AdresseDirecte> verifier_adresse_directe(std::string_view saisie)
{
    std::string url(rogner(saisie));
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    auto separateur = url.find("://");
    if (separateur == std::string::npos)
        return echec(texte_adresse_complete);
    std::string schema = url.substr(0, separateur);
    if (schema != "https" && schema != "http")
        return echec(fmt::format("Adresse non prise en charge : {}:// (http ou https).", schema));
    auto coupee = sans_requete_ni_fragment(std::move(url), separateur + 3);
    if (!coupee)
        return std::unexpected(coupee.error());
    url = std::move(*coupee);

    // The host that counts is the one the HTTP client will connect to, read by its own parser;
    // user information in front of the host would let the text and the client disagree.
    auto analysee = analyser_url(url);
    if (!analysee)
        return echec(texte_adresse_complete);
    if (analysee->avec_identifiants)
        return echec("L’adresse ne doit pas contenir d’identifiant ni de mot de passe avant le nom du serveur.");
    // The host as written goes through the same parser, so both sides are compared in the form
    // it gives them (127.1 is 127.0.0.1, [0:0:0:0:0:0:0:1] is ::1).
    std::string const& hote = analysee->hote;
    auto ecrit = analyser_url(schema + "://" + hote_pour_url(hote_du_texte(std::string_view(url).substr(separateur + 3))) + "/");
    if (!ecrit || ecrit->avec_identifiants || ecrit->port_explicite || ecrit->hote != hote)
        return echec(texte_adresse_complete);
    if (schema == "https")
        return AdresseDirecte { .url = url };

    unsigned char tampon[16];
    if (inet_pton(AF_INET, hote.c_str(), tampon) == 1 || inet_pton(AF_INET6, hote.c_str(), tampon) == 1) {
        if (!adresse_privee(hote))
            return echec(texte_http_en_clair);
        return AdresseDirecte { .url = url };
    }
    auto adresses = resoudre_nom(hote);
    if (!adresses || adresses->empty())
        return echec(fmt::format("Adresse introuvable : {}", hote));
    for (auto const& adresse : *adresses)
        if (!adresse_privee(adresse))
            return echec(texte_http_en_clair);
    return AdresseDirecte { .url = url, .epinglage = epingler(hote, analysee->port, *adresses) };
}

void definir_resolution_pour_tests(ResolutionNoms resolution)
{
    std::lock_guard verrou(mutex_resolution());
    resolution_de_test() = std::move(resolution);
}

}
