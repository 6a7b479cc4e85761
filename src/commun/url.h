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

// True for a plain "http://" address (lower case, as written) whose host, as libcurl reads it,
// is this computer: "localhost", 127.0.0.0/8 or ::1. So "http://localhost.example.org" and
// "http://localhost@example.org" are not. The one rule for the local test overrides.
bool adresse_http_locale(std::string_view adresse);

// A host written for a URL: IPv6 addresses inside brackets.
std::string hote_pour_url(std::string_view hote);

}
