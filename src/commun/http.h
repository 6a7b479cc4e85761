#pragma once
#include "commun/erreur.h"
#include "commun/taches.h"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// The user agent of every request to an outside service (not to the agent's own API):
// "kelo-desktop/" and the application's version (commun/version.h).
std::string agent_utilisateur();

struct EnteteHttp {
    std::string nom;
    std::string valeur;
};

enum class GenreEchecHttp {
    Requete,    // the request itself is malformed (bad address, CR/LF in a header)
    Resolution, // the host name could not be resolved
    Connexion,  // the connection was refused or could not be made
    Delai,      // a time limit ran out
    Tls,        // certificate or handshake failure
    Annulation, // the caller's cancel signal fired or a callback asked to stop
    Reception,  // the connection broke while the answer was coming
    Taille,     // the answer went past the size the caller keeps: nothing of it is kept
    Autre,
};

// Why a request gave no answer. `message` is technical (English from the system,
// "Connection refused (os error 111)"); callers word their own sentence from `genre`.
// Past a size limit (Taille), and for a transfer that went too slow or silent, `message` is
// a French sentence of its own, to be shown as it is.
struct EchecHttp {
    GenreEchecHttp genre = GenreEchecHttp::Autre;
    std::string message;
    int numero_os = 0;

    Erreur en_erreur() const { return Erreur(message); }
};

// The size of an ordinary JSON answer the program keeps: a few MB, far above any answer
// it expects, far below what an endless answer would cost.
inline constexpr std::size_t taille_corps_json = 4u << 20;

// Below this many bytes a second for a download's whole rate-floor length, the download is
// taken as stalled: far under any real connection, far over a server that trickles.
inline constexpr std::uint32_t debit_plancher_telechargement = 1024;

// A size as the program's sentences write it: "4 Mo", "256 ko", "900 octets".
std::string taille_lisible(std::uint64_t octets);

struct OptionsHttp {
    std::chrono::milliseconds connexion = std::chrono::seconds(10);
    // The limit for the whole request; none when absent.
    std::optional<std::chrono::milliseconds> total;
    // Stop when no byte of the answer arrives for this long (counted from the request's start).
    std::optional<std::chrono::milliseconds> silence;
    // Stop when fewer bytes a second than this arrive for as long as `duree` (whole seconds,
    // at least one): a trickle resets the silence limit at every byte, not this one.
    struct DebitMinimal {
        std::uint32_t octets_par_seconde = 0;
        std::chrono::milliseconds duree {};
    };
    std::optional<DebitMinimal> debit_minimal;
    // The most of the body kept in `ReponseHttp::corps`; one byte more stops the request
    // (GenreEchecHttp::Taille) and nothing is kept. A body handed to `sur_donnees` is not
    // counted: its reader bounds what it keeps.
    std::size_t taille_max_corps = taille_corps_json;
    // Sends `agent_utilisateur()` as User-Agent; requests to the agent's API send none.
    bool avec_agent_utilisateur = true;
    // Extra trusted root certificates (PEM file), besides the system's.
    std::optional<std::filesystem::path> racines_supplementaires;
    // When it fires, the request stops with GenreEchecHttp::Annulation.
    Signal const* annulation = nullptr;
    // Fixed answers to name look-ups, as libcurl's "HOST:PORT:ADDRESS[,ADDRESS]…" entries
    // ("*" for any host): a host listed is connected to at those addresses, never looked up.
    std::vector<std::string> resolutions;
};

struct RequeteHttp {
    std::string methode = "GET";
    std::string url;
    std::vector<EnteteHttp> entetes;
    std::optional<std::string> corps;
    // Once the status line and headers are in; returning false stops the request (Annulation).
    std::function<bool(long statut, std::vector<EnteteHttp> const& entetes)> sur_entetes;
    // When set, the body is handed over piece by piece and not kept; false stops (Annulation).
    std::function<bool(std::string_view morceau)> sur_donnees;
    // As the body arrives: bytes received so far and the announced length when known.
    std::function<void(std::uint64_t recu, std::optional<std::uint64_t> total)> sur_progression;
};

struct ReponseHttp {
    long statut = 0;
    std::vector<EnteteHttp> entetes;
    std::string corps;

    // The first header of that name, compared without case.
    std::optional<std::string> entete(std::string_view nom) const;
};

// Sends one request on a fresh client: no proxy, no redirect followed, TLS verified.
// Blocks the calling thread; call it from a task. Any HTTP status is an answer, not a failure.
std::expected<ReponseHttp, EchecHttp> envoyer_http(RequeteHttp const& requete, OptionsHttp const& options);

// Test-only: sends every request for "host:port" to another address (libcurl's connect-to
// form "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT") and trusts an extra root certificate.
// The shipped program never calls it.
struct InjectionHttp {
    std::vector<std::string> connecter_a;
    std::optional<std::filesystem::path> racine;
};
void definir_injection_http_pour_tests(std::optional<InjectionHttp> injection);

}
