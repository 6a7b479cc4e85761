/*
 * Reads http and https URLs through libcurl's parser and decides whether a host is this computer.
 * analyser_url splits the text into lower-cased scheme and host, port, path and query, and gives
 * nothing when a required part is absent. hote_boucle_locale judges a host by its address bytes,
 * and adresse_http_locale chains the two for a whole address.
 */
#include "commun/url.h"
#include <arpa/inet.h>
#include <cstring>
#include <curl/curl.h>
#include <memory>

namespace kelo {

namespace {

struct LibererUrl {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the part into a string and frees libcurl's buffer. A part the URL lacks comes back as
// nullopt, which the caller turns into a refusal or a default.
std::optional<std::string> partie(CURLU* u, CURLUPart quoi, unsigned drapeaux = 0)
{
    char* valeur = nullptr;
    if (curl_url_get(u, quoi, &valeur, drapeaux) != CURLUE_OK || !valeur)
        return std::nullopt;
    std::string texte(valeur);
    curl_free(valeur);
    return texte;
}

bool ipv4(std::string_view hote, unsigned char (&octets)[4])
{
    std::string texte(hote);
    in_addr adresse {};
    // inet_pton wants the full four-number form, so "127.1" is not read as an address. It also
    // needs a terminated string, hence the copy.
    if (inet_pton(AF_INET, texte.c_str(), &adresse) != 1)
        return false;
    std::memcpy(octets, &adresse, 4);
    return true;
}

bool ipv6(std::string_view hote, unsigned char (&octets)[16])
{
    std::string texte(hote);
    if (texte.size() >= 2 && texte.front() == '[' && texte.back() == ']')
        texte = texte.substr(1, texte.size() - 2);
    // inet_pton takes no zone, so "fe80::1%eth0" is read as "fe80::1".
    if (auto zone = texte.find('%'); zone != std::string::npos)
        texte = texte.substr(0, zone);
    in6_addr adresse {};
    if (inet_pton(AF_INET6, texte.c_str(), &adresse) != 1)
        return false;
    std::memcpy(octets, &adresse, 16);
    return true;
}

bool ipv4_boucle(unsigned char const (&o)[4]) { return o[0] == 127; }

// For ::ffff:a.b.c.d, the embedded IPv4 address.
bool ipv4_dans_ipv6(unsigned char const (&o)[16], unsigned char (&v4)[4])
{
    for (int i = 0; i < 10; ++i)
        if (o[i] != 0)
            return false;
    if (o[10] != 0xFF || o[11] != 0xFF)
        return false;
    std::memcpy(v4, o + 12, 4);
    return true;
}

std::string minuscules(std::string_view texte)
{
    std::string sortie(texte);
    for (char& c : sortie)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return sortie;
}

}

std::optional<UrlAnalysee> analyser_url(std::string_view texte)
{
    std::unique_ptr<CURLU, LibererUrl> u(curl_url());
    if (!u)
        return std::nullopt;
    std::string copie(texte);
    // With no flags set, libcurl guesses no scheme, so "example.org/x" is refused here.
    if (curl_url_set(u.get(), CURLUPART_URL, copie.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    UrlAnalysee url;
    auto schema = partie(u.get(), CURLUPART_SCHEME);
    auto hote = partie(u.get(), CURLUPART_HOST);
    if (!schema || !hote || hote->empty())
        return std::nullopt;
    url.schema = minuscules(*schema);
    if (url.schema != "http" && url.schema != "https")
        return std::nullopt;
    url.hote = minuscules(*hote);
    if (url.hote.size() >= 2 && url.hote.front() == '[' && url.hote.back() == ']')
        url.hote = url.hote.substr(1, url.hote.size() - 2);
    url.port_explicite = partie(u.get(), CURLUPART_PORT).has_value();
    auto port = partie(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // libcurl's parser refuses ports above 65535, so the cast loses nothing.
    url.port = port ? static_cast<std::uint16_t>(std::stoul(*port)) : 0;
    url.avec_identifiants = partie(u.get(), CURLUPART_USER).has_value() || partie(u.get(), CURLUPART_PASSWORD).has_value();
    url.chemin = partie(u.get(), CURLUPART_PATH).value_or("/");
    url.requete = partie(u.get(), CURLUPART_QUERY).value_or("");
    return url;
}

bool hote_boucle_locale(std::string_view hote)
{
    std::string nom = minuscules(hote);
    if (nom == "localhost")
        return true;
    unsigned char v4[4];
    if (ipv4(nom, v4))
        return ipv4_boucle(v4);
    unsigned char v6[16];
    if (ipv6(nom, v6)) {
        static unsigned char const boucle[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
        if (std::memcmp(v6, boucle, 16) == 0)
            return true;
        // An IPv4 loopback address written in IPv6 form counts too; v4 is reused as the output
        // buffer.
        return ipv4_dans_ipv6(v6, v4) && ipv4_boucle(v4);
    }
    return false;
}

bool adresse_http_locale(std::string_view adresse)
{
    if (!adresse.starts_with("http://"))
        return false;
    auto url = analyser_url(adresse);
    return url && url->schema == "http" && hote_boucle_locale(url->hote);
}

std::string hote_pour_url(std::string_view hote)
{
    // A colon marks an IPv6 address: "::1" becomes "[::1]", while "[::1]" and "localhost" are
    // returned as they are.
    if (hote.find(':') != std::string_view::npos && !hote.starts_with('['))
        return "[" + std::string(hote) + "]";
    return std::string(hote);
}

}
