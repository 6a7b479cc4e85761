#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// One built file of the page: its key (its path from the page's root, starting with "/")
// and its bytes compressed with Brotli.
struct ActifEmbarque {
    std::string_view cle;
    std::string_view compresse;
};

// The page's files compiled into the program, with the SHA-256 digests of its scripts
// written as CSP sources ("'sha256-…'").
struct TableActifs {
    std::span<ActifEmbarque const> actifs;
    std::span<std::string_view const> empreintes_scripts;
};

// The table generated at build time from the built page.
TableActifs table_actifs_embarques();

// The decompressed bytes of the file with exactly this key; std::nullopt when there is none
// (or when the stored bytes do not decompress). Each call decompresses afresh.
std::optional<std::string> lire_actif(TableActifs const& table, std::string_view cle);

// The content type served for a key, from its extension; application/octet-stream when unknown.
std::string_view type_contenu(std::string_view cle);

// The CSP sources of the scripts for an HTML document: the global digests (no document
// holds inline scripts of its own).
std::vector<std::string> empreintes_pour(TableActifs const& table, std::string_view cle_html);

// The configured policy with `sources` added to its script-src directive (left as it is when
// the policy has none).
std::string composer_csp(std::string_view csp, std::span<std::string const> sources);

// What the page's origin answers for a request.
struct ReponseActif {
    std::string cle; // the file actually served
    std::string contenu;
    std::string type_contenu;
    std::optional<std::string> csp; // for HTML only
};

// Serves a request path: the key itself, then key + ".html", then key + "/index.html", then
// the entry document. Never fails while the table holds "/index.html"; std::nullopt otherwise.
std::optional<ReponseActif> servir_actif(TableActifs const& table, std::string_view chemin, std::string_view csp);

// The SHA-256 of `octets` as a CSP source: "'sha256-" Base64 "'".
std::string source_empreinte(std::string_view octets);

}
