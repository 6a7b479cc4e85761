#pragma once
#include "commun/erreur.h"
#include "commun/http.h"
#include "commun/json.h"
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct Etat;

// How to reach the agent's API for one operation. A plain value built afresh by
// `connexion_api` for each command (or relay) and dropped with it; nothing caches it.
struct ConnexionApi {
    std::string base_url; // scheme, host and port, no trailing slash
    std::string cle;      // sent as the bearer key
    std::optional<std::string> cle_session; // the device name, for a server only
    bool distant = false; // a server: longer connect limit, other wording of errors
    // The link's fixed resolutions (LienDistant::epinglage), given to every request.
    std::vector<std::string> epinglage;
};

// An error answer of the agent's API. `texte` is the French sentence shown to the user.
struct ErreurKelo {
    std::uint16_t statut = 0;
    std::optional<std::string> code;
    std::string message;
    std::string texte;

    // The record and its four fields, for the journal.
    std::string diagnostic() const;
};

// A request to the agent that did not succeed: `erreur` holds the sentence to show
// (outermost) and its cause; `kelo` is set when the agent answered with an error status,
// so a caller can look at the status and the code.
struct EchecApi {
    Erreur erreur;
    std::optional<ErreurKelo> kelo;
};

template<typename T>
using ResultatApi = std::expected<T, EchecApi>;

// What the agent's answers may weigh beyond `taille_corps_json`, by use; a larger answer ends
// its request with the HTTP client's sentence. A list or a single record (the conversation
// list, a run's status with its whole output); a conversation's messages, one page of them,
// or speech audio; a whole conversation export.
inline constexpr std::size_t taille_reponse_liste = 16u << 20;
inline constexpr std::size_t taille_reponse_conversation = 64u << 20;
inline constexpr std::size_t taille_reponse_export = 128u << 20;

// One request to the agent, built by `requete_api`, completed by the caller (time limit,
// body, extra headers, streaming callbacks) and sent with `envoyer_api`.
struct RequeteApi {
    RequeteHttp http;
    OptionsHttp options;
};

// What the choice of the agent looks at, gathered from serveur.json, the live link and
// the local agent's .env by `connexion_api(Etat&)`.
struct SourcesConnexion {
    bool mode_serveur = false; // serveur.json names "ssh" or "direct"
    // In a server mode: the live link as read under its lock.
    std::optional<std::string> url_lien;
    std::optional<std::string> cle_lien;
    std::optional<std::string> erreur_lien;
    std::string nom_appareil;
    // In local mode: `url_api_locale` of the .env's settings and its key (absent when shorter than 16 bytes).
    std::string url_locale;
    std::optional<std::string> cle_locale;
    // In a server mode: the live link's fixed resolutions.
    std::vector<std::string> epinglage_lien;
};

// The connection choice on gathered sources. Fails before any request with the link's
// last error, the "not yet connected" sentence or the "local API not configured" sentence.
Resultat<ConnexionApi> choisir_connexion(SourcesConnexion const& sources);

// Chooses the agent to talk to for one operation: reads serveur.json and then either the
// live link (briefly under its lock) or the agent's .env. Blocks on files; call it from a task.
Resultat<ConnexionApi> connexion_api(Etat& etat);

// Percent-encodes every byte outside letters, digits and "-._~" (upper-case hex).
std::string encoder_segment(std::string_view texte);

// A request on a fresh client for this request alone: connect limit by the connection's
// kind, no proxy, no user agent, no overall limit, a kept body of at most
// `taille_corps_json` (a caller expecting more raises it), bearer key and, for a server, the
// session key. Never fails: a request that cannot be formed fails when sent.
RequeteApi requete_api(ConnexionApi const& connexion, std::string_view methode, std::string_view chemin);

// Sets a compact JSON body with its content type.
void avec_corps_json(RequeteApi& requete, json const& corps);

// Sends the request (blocking): no answer gives the `erreur_transport` sentence, an error
// status the `ErreurKelo` of `verifier_reponse`, a success status the answer as it is.
ResultatApi<ReponseHttp> envoyer_api(RequeteApi const& requete, ConnexionApi const& connexion);

// Lets a 2xx answer through untouched; any other status becomes an `ErreurKelo`.
std::expected<ReponseHttp, ErreurKelo> verifier_reponse(ReponseHttp reponse, ConnexionApi const& connexion);

// The French sentence for a request that got no answer, worded by the connection's kind,
// around the client's short description stripped of any URL; for an answer past its size
// limit, the client's own sentence.
Erreur erreur_transport(bool distant, EchecHttp const& echec, std::string_view url = {});

// The answer's body as JSON; the parser's error unchanged when it is not JSON.
ResultatApi<json> corps_json(ReponseHttp const& reponse);

// The agent's capability document, or nothing when the agent cannot be asked, answers an
// error status or a body that is not JSON. Never fails.
std::optional<json> lire_capacites(ConnexionApi const& connexion);

// The text of a JSON string, none for any other kind.
std::optional<std::string> texte_json(json const& valeur);

// A number, or a string holding a whole decimal floating-point literal, under `cle` of an
// object; none when missing, of another kind or unreadable.
std::optional<double> champ_nombre(json const& objet, std::string_view cle);

}
