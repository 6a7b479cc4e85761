/*
 * Sends one HTTP request through libcurl and blocks until it ends, giving the response or a
 * failure with its kind and sentence. During the transfer libcurl calls back: headers are
 * gathered, the first body bytes hand them to the caller, and the body goes to the caller's
 * function or into the response, while a progress callback watches cancellation and silence. The
 * callbacks share one exchange record, whose flags tell afterwards which of this client's limits
 * ended the transfer. The test injection is shared between requests and read under a mutex.
 */
#include "commun/http.h"
#include "commun/fichier.h"
#include "commun/version.h"
#include <algorithm>
#include <curl/curl.h>
#include <fmt/format.h>
#include <mutex>

namespace kelo {

namespace {

struct InitialisationCurl {
    InitialisationCurl() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void initialiser_curl()
{
    // A static local is built once even when several threads arrive together, so libcurl's global
    // set-up is complete before a handle is made.
    static InitialisationCurl une_fois;
}

std::mutex& mutex_injection()
{
    // Never destroyed, so a request still running while the process exits finds it valid.
    static auto* valeur = new std::mutex;
    return *valeur;
}

std::optional<InjectionHttp>& injection()
{
    static auto* valeur = new std::optional<InjectionHttp>;
    return *valeur;
}

// One request's state, reached by pointer from libcurl's callbacks. These run inside
// curl_easy_perform on the calling thread, so it needs no lock.
struct Echange {
    RequeteHttp const* requete = nullptr;
    OptionsHttp const* options = nullptr;
    ReponseHttp reponse;
    bool entetes_remis = false;
    bool arret_demande = false;
    std::uint64_t recu = 0;
    // Starts when the request is prepared and moves on with body bytes only: connecting and
    // receiving headers count as silence.
    std::chrono::steady_clock::time_point dernier_octet;
    bool silence_depasse = false;
    std::size_t taille_entetes = 0;
    bool entetes_trop_longs = false;
    bool corps_trop_long = false;
};

// Every header kept, all status lines together; far above what any server sends.
constexpr std::size_t taille_max_entetes = 256u << 10;

// Folds ASCII letters only, whatever the locale, which suits header names.
bool egal_sans_casse(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::size_t recevoir_entete(char* donnees, std::size_t taille, std::size_t nombre, void* contexte)
{
    auto& echange = *static_cast<Echange*>(contexte);
    std::string_view ligne(donnees, taille * nombre);
    echange.taille_entetes += ligne.size();
    if (echange.taille_entetes > taille_max_entetes) {
        // Returning fewer bytes than were received makes libcurl stop with a plain write error;
        // the flag keeps the real cause.
        echange.entetes_trop_longs = true;
        return 0;
    }
    // The blank line that closes the headers becomes empty here and matches neither branch below.
    while (!ligne.empty() && (ligne.back() == '\n' || ligne.back() == '\r'))
        ligne.remove_suffix(1);
    if (ligne.starts_with("HTTP/")) {
        // A new status line (after a 100 Continue, say) starts the headers afresh.
        echange.reponse.entetes.clear();
    } else if (auto deux_points = ligne.find(':'); deux_points != std::string_view::npos) {
        // Only the first colon splits the line, so "Host: a:80" keeps "a:80" as its value.
        std::string_view valeur = ligne.substr(deux_points + 1);
        while (!valeur.empty() && (valeur.front() == ' ' || valeur.front() == '\t'))
            valeur.remove_prefix(1);
        echange.reponse.entetes.push_back({ std::string(ligne.substr(0, deux_points)), std::string(valeur) });
    }
    return taille * nombre;
}

// Hands the status and headers to the caller once, before the first body bytes or, when there are
// none, after the transfer. The flag is set before the call, so `sur_entetes` is not called again.
// False means that the caller wants no body.
bool remettre_entetes(Echange& echange, CURL* curl)
{
    if (echange.entetes_remis)
        return true;
    echange.entetes_remis = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &echange.reponse.statut);
    if (echange.requete->sur_entetes && !echange.requete->sur_entetes(echange.reponse.statut, echange.reponse.entetes)) {
        echange.arret_demande = true;
        return false;
    }
    return true;
}

struct ContexteCorps {
    Echange* echange;
    CURL* curl;
};

std::size_t recevoir_corps(char* donnees, std::size_t taille, std::size_t nombre, void* contexte)
{
    auto& [echange, curl] = *static_cast<ContexteCorps*>(contexte);
    std::size_t longueur = taille * nombre;
    // The special code is needed because 0 would pass for success when libcurl delivers an empty
    // piece.
    if (!remettre_entetes(*echange, curl))
        return CURL_WRITEFUNC_ERROR;
    echange->recu += longueur;
    echange->dernier_octet = std::chrono::steady_clock::now();
    std::string_view morceau(donnees, longueur);
    if (echange->requete->sur_donnees) {
        if (!echange->requete->sur_donnees(morceau)) {
            echange->arret_demande = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } else {
        // Checked before appending, so the kept body never grows past the limit.
        if (morceau.size() > echange->options->taille_max_corps - echange->reponse.corps.size()) {
            echange->corps_trop_long = true;
            echange->reponse.corps.clear();
            echange->reponse.corps.shrink_to_fit();
            return CURL_WRITEFUNC_ERROR;
        }
        echange->reponse.corps.append(morceau);
    }
    if (echange->requete->sur_progression) {
        // A length below zero means that the server announced none; the caller then gets an empty
        // total.
        curl_off_t annonce = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &annonce);
        std::optional<std::uint64_t> total;
        if (annonce >= 0)
            total = static_cast<std::uint64_t>(annonce);
        echange->requete->sur_progression(echange->recu, total);
    }
    return longueur;
}

// libcurl also calls this while nothing arrives, which is what lets a silent transfer be stopped.
// A result other than 0 aborts the request with CURLE_ABORTED_BY_CALLBACK.
int suivre_progression(void* contexte, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& echange = *static_cast<Echange*>(contexte);
    if (echange.options->annulation && echange.options->annulation->declenche()) {
        echange.arret_demande = true;
        return 1;
    }
    if (echange.options->silence
        && std::chrono::steady_clock::now() - echange.dernier_octet > *echange.options->silence) {
        echange.silence_depasse = true;
        return 1;
    }
    return 0;
}

// Sorts libcurl's codes into the kinds callers tell apart. `arret_par_limite` runs first and takes
// out the limits it knows, so an aborted callback or a write error that reaches this switch is put
// down to a stop by the caller.
GenreEchecHttp genre_de(CURLcode code)
{
    switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return GenreEchecHttp::Requete;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return GenreEchecHttp::Resolution;
    case CURLE_COULDNT_CONNECT:
        return GenreEchecHttp::Connexion;
    case CURLE_OPERATION_TIMEDOUT:
        return GenreEchecHttp::Delai;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return GenreEchecHttp::Tls;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
        return GenreEchecHttp::Annulation;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return GenreEchecHttp::Reception;
    default:
        return GenreEchecHttp::Autre;
    }
}

// A NUL would end the text where curl reads it as a C string: the rest would be cut silently.
bool valeur_entete_sure(std::string_view texte)
{
    // The explicit length 3 keeps the NUL in the set, as the literal would otherwise end before
    // it. A CR or LF would let a value begin another header line.
    return texte.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// libcurl counts the rate floor's length in whole seconds.
long secondes_lenteur(OptionsHttp::DebitMinimal const& debit)
{
    // Rounds up and gives at least 1, because 0 would turn the floor off: 1500 ms becomes 2 s.
    return std::max<long>(1, static_cast<long>((debit.duree.count() + 999) / 1000));
}

// Exact either way: 60000 ms reads "60 s", 1500 ms reads "1500 ms".
std::string duree_lisible(std::chrono::milliseconds duree)
{
    if (duree.count() % 1000 == 0)
        return fmt::format("{} s", duree.count() / 1000);
    return fmt::format("{} ms", duree.count());
}

// The French sentence of a request this client stopped by one of its own limits, if it did.
std::optional<EchecHttp> arret_par_limite(Echange const& echange, OptionsHttp const& options, CURLcode code,
    std::string_view erreur_curl)
{
    // A stop from a callback leaves libcurl with a general code, so the flags are read before the
    // code.
    if (echange.corps_trop_long)
        return EchecHttp { GenreEchecHttp::Taille,
            fmt::format("La réponse dépasse {} : la requête a été arrêtée.", taille_lisible(options.taille_max_corps)) };
    if (echange.entetes_trop_longs)
        return EchecHttp { GenreEchecHttp::Taille,
            fmt::format("Les en-têtes de la réponse dépassent {} : la requête a été arrêtée.",
                taille_lisible(taille_max_entetes)) };
    // The flag is set only when `silence` has a value, so it can be dereferenced.
    if (echange.silence_depasse)
        return EchecHttp { GenreEchecHttp::Delai,
            fmt::format("Rien n’a été reçu pendant {} : la requête a été arrêtée.", duree_lisible(*options.silence)) };
    // libcurl tells its rate floor from its other time limits only by this wording.
    if (code == CURLE_OPERATION_TIMEDOUT && options.debit_minimal && erreur_curl.starts_with("Operation too slow"))
        return EchecHttp { GenreEchecHttp::Delai,
            fmt::format("Le transfert est trop lent (moins de {} par seconde pendant {} s) : il a été arrêté.",
                taille_lisible(options.debit_minimal->octets_par_seconde), secondes_lenteur(*options.debit_minimal)) };
    return std::nullopt;
}

// Frees the handle and the header list on each way out of `envoyer_http`. The list is null until
// it has been built, which curl_slist_free_all accepts.
struct Liberateur {
    CURL* curl;
    curl_slist* entetes;
    ~Liberateur()
    {
        curl_slist_free_all(entetes);
        curl_easy_cleanup(curl);
    }
};

}

// Uses a larger unit only when it divides exactly, so the figure is never rounded: 2097152 gives
// "2 Mo", 1536 gives "1536 octets".
std::string taille_lisible(std::uint64_t octets)
{
    constexpr std::uint64_t mo = 1u << 20, ko = 1u << 10;
    if (octets >= mo && octets % mo == 0)
        return fmt::format("{} Mo", octets / mo);
    if (octets >= ko && octets % ko == 0)
        return fmt::format("{} ko", octets / ko);
    return fmt::format("{} octet{}", octets, octets > 1 ? "s" : "");
}

std::string agent_utilisateur() { return fmt::format("kelo-desktop/{}", version_application()); }

// When a header is repeated, the first one received is returned.
std::optional<std::string> ReponseHttp::entete(std::string_view nom) const
{
    for (auto const& e : entetes)
        if (egal_sans_casse(e.nom, nom))
            return e.valeur;
    return std::nullopt;
}

// An empty value removes the injection. A request that has already copied its settings goes on
// with them.
void definir_injection_http_pour_tests(std::optional<InjectionHttp> nouvelle)
{
    std::lock_guard verrou(mutex_injection());
    injection() = std::move(nouvelle);
}

// Any HTTP status counts as success, 404 and 500 included: a failure means that no complete
// response was obtained. `requete` and `options` are used by pointer throughout the transfer, so
// the caller's functions must not change them.
std::expected<ReponseHttp, EchecHttp> envoyer_http(RequeteHttp const& requete, OptionsHttp const& options)
{
    initialiser_curl();
    for (auto const& e : requete.entetes)
        if (!valeur_entete_sure(e.nom) || !valeur_entete_sure(e.valeur) || e.nom.find(':') != std::string::npos)
            return std::unexpected(EchecHttp { GenreEchecHttp::Requete, "invalid header value", 0 });
    if (requete.url.find('\0') != std::string::npos || requete.methode.find('\0') != std::string::npos)
        return std::unexpected(EchecHttp { GenreEchecHttp::Requete, "NUL character in the address or the method", 0 });

    CURL* curl = curl_easy_init();
    if (!curl)
        return std::unexpected(EchecHttp { GenreEchecHttp::Autre, "client HTTP", 0 });
    Liberateur liberateur { curl, nullptr };

    Echange echange;
    echange.requete = &requete;
    echange.options = &options;
    echange.dernier_octet = std::chrono::steady_clock::now();
    ContexteCorps contexte_corps { &echange, curl };

    curl_easy_setopt(curl, CURLOPT_URL, requete.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The "*" turns proxies off for all hosts, even when the environment names one.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // A redirect comes back as a 3xx response, and the caller decides whether to follow it.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time limits, which does not suit a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connexion.count()));
    // Without a total, the whole request has no time limit of its own; silence, the rate floor or
    // a cancellation can still end it.
    if (options.total)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total->count()));
    if (options.debit_minimal) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.debit_minimal->octets_par_seconde));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, secondes_lenteur(*options.debit_minimal));
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, recevoir_entete);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &echange);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, recevoir_corps);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &contexte_corps);
    // Progress calls are off by default; without this line neither cancellation nor silence would
    // be noticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, suivre_progression);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &echange);

    // HEAD needs its own option: as a mere custom name, it would leave libcurl waiting for a body
    // that never comes.
    if (requete.methode == "GET")
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    else if (requete.methode == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, requete.methode.c_str());
    // The size is given apart so that the body may hold NUL bytes. libcurl does not copy the body
    // but reads it from `requete` during the transfer.
    if (requete.corps) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requete.corps->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, requete.corps->data());
    }

    curl_slist* entetes = nullptr;
    // An empty Expect keeps libcurl from waiting for "100 Continue" on larger bodies.
    entetes = curl_slist_append(entetes, "Expect:");
    if (options.avec_agent_utilisateur)
        entetes = curl_slist_append(entetes, fmt::format("User-Agent: {}", agent_utilisateur()).c_str());
    // curl_slist_append copies each line, so the formatted temporaries may go at once.
    for (auto const& e : requete.entetes)
        entetes = curl_slist_append(entetes, fmt::format("{}: {}", e.nom, e.valeur).c_str());
    liberateur.entetes = entetes;
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, entetes);

    curl_slist* connecter_a = nullptr;
    std::string racine_injectee;
    {
        // The lock covers only the copying of the rules and the path; the transfer itself runs
        // without it, so requests do not wait for each other.
        std::lock_guard verrou(mutex_injection());
        if (injection()) {
            for (auto const& regle : injection()->connecter_a)
                connecter_a = curl_slist_append(connecter_a, regle.c_str());
            if (injection()->racine)
                racine_injectee = injection()->racine->string();
        }
    }
    struct LibererListe {
        curl_slist* liste;
        ~LibererListe() { curl_slist_free_all(liste); }
    } liberer_connecter { connecter_a };
    // These rules change where the connection goes, while the Host header and the certificate
    // check keep the name in the address.
    if (connecter_a)
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connecter_a);

    curl_slist* resolutions = nullptr;
    // Each entry gives libcurl the address for a host and port beforehand, so that name is not
    // looked up.
    for (auto const& entree : options.resolutions)
        resolutions = curl_slist_append(resolutions, entree.c_str());
    LibererListe liberer_resolutions { resolutions };
    if (resolutions)
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolutions);

    // The system's roots stay trusted; an extra root comes on top of them.
    std::string racines;
    // The caller's root comes before the injected one; the two are not combined.
    if (options.racines_supplementaires)
        racines = options.racines_supplementaires->string();
    else if (!racine_injectee.empty())
        racines = racine_injectee;
    std::string paquet_racines;
    if (!racines.empty()) {
        // CAINFO would replace the system's bundle; the blob holds both.
        paquet_racines = lire_fichier_si_present("/etc/ssl/certs/ca-certificates.crt").value_or("");
        // The line break keeps the last certificate of the bundle apart from the first extra one
        // if the bundle does not end with one. A file that cannot be read adds nothing.
        paquet_racines += "\n";
        paquet_racines += lire_fichier_si_present(racines).value_or("");
        // With NOCOPY libcurl reads the text in place, so `paquet_racines` is declared outside
        // this block to last through the transfer.
        curl_blob blob { paquet_racines.data(), paquet_racines.size(), CURL_BLOB_NOCOPY };
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }

    // Zeroed, so that an empty text afterwards means libcurl gave no detail.
    char tampon_erreur[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, tampon_erreur);

    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        // A response without a body never reached the body callback, so its headers are handed
        // over here. The transfer is over: the response is returned whatever `sur_entetes`
        // answers.
        remettre_entetes(echange, curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &echange.reponse.statut);
        return std::move(echange.reponse);
    }

    // Asked first, because these stops would otherwise show libcurl's general wording instead of
    // the limit that was reached.
    if (auto arret = arret_par_limite(echange, options, code, tampon_erreur))
        return std::unexpected(std::move(*arret));
    // Stays 0 when no system call failed; the message then comes from libcurl's buffer or, if that
    // is empty, from its fixed text for the code.
    long numero = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &numero);
    EchecHttp echec_http;
    echec_http.genre = genre_de(code);
    echec_http.numero_os = static_cast<int>(numero);
    if (echec_http.genre == GenreEchecHttp::Connexion && numero != 0)
        // libcurl's own wording ("Couldn't connect to server") hides the cause; the system's does not.
        echec_http.message = texte_erreur_os(static_cast<int>(numero));
    else if (tampon_erreur[0] != '\0')
        echec_http.message = tampon_erreur;
    else
        echec_http.message = curl_easy_strerror(code);
    return std::unexpected(std::move(echec_http));
}

}
