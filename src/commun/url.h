#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// An absolute URL as libcurl's own parser reads it, so our checks see the host libcurl connects to.
struct UrlAnalysee {
    std::string schema;  // lower case: "http", "https"
    std::string hote;    // without brackets for IPv6
    std::uint16_t port = 0; // explicit or the scheme's default
    bool port_explicite = false;
    bool avec_identifiants = false; // user information ("user:pass@") was present
    std::string chemin;  // "/" at least
    std::string requete; // without "?", empty when absent
};

// std::nullopt when the text is not an absolute http(s) URL with a host.
std::optional<UrlAnalysee> analyser_url(std::string_view texte);

// True for "localhost", 127.0.0.0/8 and ::1 (and IPv4-mapped loopback).
bool hote_boucle_locale(std::string_view hote);

// True for loopback, the private ranges 10/8, 172.16/12, 192.168/16, link-local 169.254/16,
// IPv6 unique-local fc00::/7 and link-local fe80::/10. Names other than "localhost" are not private.
bool hote_prive_ou_local(std::string_view hote);

// A host written for a URL: IPv6 addresses inside brackets.
std::string hote_pour_url(std::string_view hote);

}
