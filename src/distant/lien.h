#pragma once
#include <optional>
#include <string>

namespace kelo {

// The live link to a server (completed by the server-link modules).
struct LienDistant {
    std::optional<std::string> url_base;
    std::optional<std::string> cle_api;
    std::optional<std::string> version_serveur;
    std::optional<std::string> derniere_erreur;
    bool verifie = false;
    bool trousseau = false;
};

}
