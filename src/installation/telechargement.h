#pragma once
#include "commun/erreur.h"
#include "commun/http.h"
#include "commun/taches.h"
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// The publisher's site, where the agent's releases are published.
inline constexpr std::string_view hote_site_editeur = "kelo.fr";

// Where the releases are downloaded from, without a trailing slash: KELO_DESKTOP_BASE_URL when
// it starts with "https://" or names a loopback plain-http address, else the publisher's site.
std::string url_base();

// The HTTP settings of every installation download: the application's user agent, a connect
// limit, no overall limit, but an end to a download that stays silent or below
// `debit_plancher_telechargement` for `Delais::http_telechargement_lenteur`. A fresh client is
// made for each request.
OptionsHttp options_http_installation(Signal const* annulation = nullptr);

// The latest published agent version ("/releases/latest.txt", trimmed, a valid version).
// The HTTP client's error unchanged, or "Le fichier latest.txt publié est invalide (« … »).".
// Blocks the calling task for at most the request's limit; when `annulation` fires first, it
// stops within the client's polling step with `erreur_annulation()`.
Resultat<std::string> lire_derniere_version(Signal const* annulation = nullptr);

// What a download saw, for progress lines.
struct Telechargement {
    std::uint64_t octets = 0;
};

// Streams `url` into `destination`, creating or emptying it once the answer is known to be
// good (an error status leaves an existing file as it was). Stops at the next piece when
// `annulation` fires, with `erreur_annulation()`; what was written so far stays. Errors:
// "téléchargement de {url}" over the HTTP client's error, or the system's text of a write.
// Blocks the calling task; no overall time limit.
Resultat<Telechargement> telecharger_fichier(std::string const& url, std::filesystem::path const& destination,
    Signal const* annulation);

// The SHA-256 of the whole file as 64 lower-case hexadecimal characters; the system's error
// when it cannot be read. Reads 64 KiB at a time.
Resultat<std::string> empreinte_fichier(std::filesystem::path const& chemin);

// The same over an open file, read from where it stands to its end.
Resultat<std::string> empreinte_flux(std::FILE* fichier);

// The expected digest and file name of a checksum file in the sha256sum layout
// ("<digest> [*]<name>"): the first word lower-cased, the second without leading asterisks.
struct FichierEmpreinte {
    std::string empreinte;
    std::string nom;
};
FichierEmpreinte lire_fichier_empreinte(std::string_view texte);

// True for 64 hexadecimal characters in lower case.
bool empreinte_valide(std::string_view empreinte);

}
