/*
 * Serves the page's embedded files: a request path is turned into candidate keys, the first one
 * present is decompressed, and HTML answers also get a content security policy. The policy is the
 * configured one with the digests of the page's scripts added to its script-src directive. No
 * state is kept between calls; everything comes from the table passed in.
 */
#include "page/actifs.h"
#include "commun/base64.h"
#include <array>
#include <brotli/decode.h>
#include <openssl/sha.h>

namespace kelo {

namespace {

bool est_html(std::string_view cle) { return cle.ends_with(".html") || cle.ends_with(".htm"); }

std::optional<std::string> decompresser(std::string_view compresse)
{
    BrotliDecoderState* etat = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!etat)
        return std::nullopt;
    std::string sortie;
    std::array<std::uint8_t, 65536> tampon;
    std::size_t disponible_entree = compresse.size();
    auto const* entree = reinterpret_cast<std::uint8_t const*>(compresse.data());
    BrotliDecoderResult resultat;
    do {
        std::size_t disponible_sortie = tampon.size();
        std::uint8_t* suivant = tampon.data();
        // The call advances `entree` and lowers both counters, so the next round resumes where
        // this one stopped; what it used of `tampon` is the full size minus what is left.
        resultat = BrotliDecoderDecompressStream(etat, &disponible_entree, &entree, &disponible_sortie, &suivant, nullptr);
        sortie.append(reinterpret_cast<char const*>(tampon.data()), tampon.size() - disponible_sortie);
    } while (resultat == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(etat);
    // Truncated data ends the loop asking for more input, and extra bytes after the stream leave
    // `disponible_entree` above zero; both are refused.
    if (resultat != BROTLI_DECODER_RESULT_SUCCESS || disponible_entree != 0)
        return std::nullopt;
    return sortie;
}

}

std::optional<std::string> lire_actif(TableActifs const& table, std::string_view cle)
{
    for (auto const& actif : table.actifs)
        if (actif.cle == cle)
            return decompresser(actif.compresse);
    return std::nullopt;
}

std::string_view type_contenu(std::string_view cle)
{
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Type types[] = {
        { ".html", "text/html" },
        { ".htm", "text/html" },
        { ".js", "text/javascript" },
        { ".mjs", "text/javascript" },
        { ".css", "text/css" },
        { ".woff2", "font/woff2" },
        { ".woff", "font/woff" },
        { ".json", "application/json" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".ico", "image/x-icon" },
        { ".webp", "image/webp" },
        { ".txt", "text/plain" },
    };
    // Only the part after the last slash counts, and it must be longer than the extension:
    // "/a/.html" gives ".html", which has no name before it and gets the default type.
    auto nom = cle.substr(cle.rfind('/') == std::string_view::npos ? 0 : cle.rfind('/') + 1);
    for (auto const& type : types)
        if (nom.size() > type.extension.size() && nom.ends_with(type.extension))
            return type.type;
    return "application/octet-stream";
}

std::vector<std::string> empreintes_pour(TableActifs const& table, std::string_view)
{
    return { table.empreintes_scripts.begin(), table.empreintes_scripts.end() };
}

std::string composer_csp(std::string_view csp, std::span<std::string const> sources)
{
    std::string sortie;
    std::size_t debut = 0;
    bool premiere = true;
    // The bound is inclusive so that an empty piece after a final ';' is still visited and the
    // separator is kept; an empty policy gives an empty string.
    while (debut <= csp.size()) {
        auto fin = csp.find(';', debut);
        if (fin == std::string_view::npos)
            fin = csp.size();
        std::string directive(csp.substr(debut, fin - debut));
        auto nom_debut = directive.find_first_not_of(' ');
        if (nom_debut != std::string::npos) {
            auto nom = std::string_view(directive).substr(nom_debut);
            nom = nom.substr(0, nom.find(' '));
            // The whole name is compared, so "script-src-elem" is left alone. With the source
            // 'sha256-x', "script-src 'self' ; img-src *" becomes "script-src 'self' 'sha256-x';
            // img-src *".
            if (nom == "script-src") {
                while (!directive.empty() && directive.back() == ' ')
                    directive.pop_back();
                for (auto const& source : sources)
                    directive += " " + source;
            }
        }
        if (!premiere)
            sortie += ';';
        sortie += directive;
        premiere = false;
        debut = fin + 1;
    }
    return sortie;
}

std::optional<ReponseActif> servir_actif(TableActifs const& table, std::string_view chemin, std::string_view csp)
{
    // The query and fragment are not part of a key: "/aide?x=1" looks for "/aide".
    std::string cle(chemin.substr(0, chemin.find_first_of("?#")));
    if (cle.empty() || cle.front() != '/')
        cle.insert(cle.begin(), '/');
    // For "docs" these are "/docs", "/docs.html", "/docs/index.html" and "/index.html". A file
    // that fails to decompress counts as absent, so the next one is tried.
    std::string essais[] = {
        cle,
        cle + ".html",
        cle.ends_with('/') ? cle + "index.html" : cle + "/index.html",
        "/index.html",
    };
    for (auto& essai : essais) {
        auto contenu = lire_actif(table, essai);
        if (!contenu)
            continue;
        // Key and type describe the file found, not the path asked for: an unknown "/absent.js" is
        // answered with the entry document as text/html.
        ReponseActif reponse { .cle = essai, .contenu = std::move(*contenu), .type_contenu = std::string(type_contenu(essai)) };
        if (est_html(essai)) {
            auto sources = empreintes_pour(table, essai);
            reponse.csp = composer_csp(csp, sources);
        }
        return reponse;
    }
    return std::nullopt;
}

std::string source_empreinte(std::string_view octets)
{
    unsigned char empreinte[SHA256_DIGEST_LENGTH];
    // The raw 32 bytes are encoded, not their hexadecimal text, as CSP expects.
    SHA256(reinterpret_cast<unsigned char const*>(octets.data()), octets.size(), empreinte);
    return "'sha256-" + encoder_base64(std::string_view(reinterpret_cast<char const*>(empreinte), sizeof empreinte)) + "'";
}

}
