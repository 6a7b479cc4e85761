/*
 * Turns one operation on the agent into an HTTP exchange and its outcome into either an answer or
 * a French sentence to show. A caller first gets a connection, builds a request from it, completes
 * limits and body, then sends it; the same connection must be given again when sending, because it
 * decides the wording of errors. Sending checks the header values, performs the exchange and sorts
 * statuses, so a success has a 2xx status but a body still unparsed. The JSON helpers then read
 * that body without throwing on a missing or differently typed field. No state is shared between
 * requests.
 */
#include "api/client.h"
#include "commun/delais.h"
#include "commun/utf8.h"
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <fmt/format.h>

namespace kelo {

namespace {

constexpr std::string_view phrase_non_connecte
    = "Le serveur Kelo n’est pas encore connecté : patientez un instant, ou Réglages › Kelo › Se reconnecter.";
constexpr std::string_view phrase_api_locale
    = "L’API locale de Kelo n’est pas encore configurée : démarrez Kelo depuis l’application.";

// What a header value may hold: no control character but the tab, as HTTP allows.
bool valeur_entete_valide(std::string_view valeur)
{
    return std::none_of(valeur.begin(), valeur.end(), [](char c) {
        auto octet = static_cast<unsigned char>(c);
        return (octet < 0x20 && octet != '\t') || octet == 0x7f;
    });
}

// Picks the sentence by status first, then by the agent's error code. A `break` means the code was
// not recognised and leads to the general sentence at the end, so a 409 with another code gives
// "Kelo a répondu 409 : ..." with the agent's message. 401, 403 and 429 ignore the code.
std::string texte_selon_statut(std::uint16_t statut, std::optional<std::string> const& code,
    std::string const& message, bool distant)
{
    auto code_est = [&](std::string_view attendu) { return code && *code == attendu; };
    auto contient = [&](std::string_view bout) { return message.find(bout) != std::string::npos; };
    switch (statut) {
    case 400:
        if (code_est("invalid_title")) {
            // One code covers several refusals of a title, so the agent's English message tells
            // them apart. If its wording differs, the message itself is quoted in the sentence
            // below.
            if (contient("already in use"))
                return "Une autre conversation porte déjà ce titre.";
            if (contient("too long"))
                return "Ce titre est trop long.";
            return fmt::format("Kelo refuse ce titre ({}).", message);
        }
        if (code_est("invalid_input"))
            return "Rien à lire à voix haute.";
        break;
    case 401:
    case 403:
        return distant ? "Le serveur Kelo refuse la clé : appairez-le de nouveau (Réglages › Kelo)."
                       : "Kelo a refusé la clé de l’API locale. Redémarrez Kelo depuis les réglages.";
    case 404:
        if (code_est("session_not_found"))
            return "Cette conversation n’existe plus dans Kelo.";
        break;
    case 409:
        if (code_est("session_active_turn"))
            return "Kelo travaille encore dans cette conversation : réessayez quand sa tâche est finie.";
        break;
    case 429:
        return "Kelo est déjà occupé par plusieurs tâches. Réessayez dans un instant.";
    case 502:
        if (code_est("tts_failed"))
            return fmt::format("La voix de Kelo a échoué : {}", message);
        break;
    case 503:
        if (code_est("tts_unavailable"))
            return fmt::format("Voix de Kelo indisponible : {}", message);
        return fmt::format("Kelo n’est pas prêt ({}).", message);
    default:
        break;
    }
    return fmt::format("Kelo a répondu {} : {}", statut, message);
}

// The client's description without the address it names, so no URL reaches the sentence.
std::string description_sans_url(std::string description, std::string_view url)
{
    if (!url.empty()) {
        // The search needs a non-empty address: an empty one would be found at 0 for ever and
        // erase nothing. Each pass removes one occurrence and searches again from the start.
        for (auto position = description.find(url); position != std::string::npos; position = description.find(url))
            description.erase(position, url.size());
        // Removes the brackets left around the erased address, longest form first. "timeout for
        // url (X)" has become "timeout for url ()" and ends as "timeout"; trying "()" first would
        // leave "for url" behind.
        for (std::string_view vide : { " for url ()", " ()", "()" })
            for (auto position = description.find(vide); position != std::string::npos; position = description.find(vide))
                description.erase(position, vide.size());
    }
    auto debut = description.find_first_not_of(' ');
    auto fin = description.find_last_not_of(' ');
    if (debut == std::string::npos)
        return {};
    return description.substr(debut, fin - debut + 1);
}

// Only `texte` is lowered, so `attendu` must already be in lower case. The size test comes first
// because std::equal reads as many characters from `attendu` as `texte` has.
bool egal_sans_casse(std::string_view texte, std::string_view attendu)
{
    return texte.size() == attendu.size()
        && std::equal(texte.begin(), texte.end(), attendu.begin(),
            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// A whole decimal floating-point literal: sign, digits with an optional point, optional
// exponent; or an infinity or not-a-number spelling. No white space anywhere.
std::optional<double> lire_decimal(std::string_view texte)
{
    // The sign is taken off here and applied to the result at the end. A second sign, as in "+-1",
    // is then met where a digit or point is expected, and the text is refused.
    bool negatif = false;
    if (!texte.empty() && (texte.front() == '+' || texte.front() == '-')) {
        negatif = texte.front() == '-';
        texte.remove_prefix(1);
    }
    if (egal_sans_casse(texte, "inf") || egal_sans_casse(texte, "infinity"))
        return negatif ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (egal_sans_casse(texte, "nan"))
        return std::numeric_limits<double>::quiet_NaN();

    std::size_t i = 0;
    // Counts digits on both sides of the point, so "5." and ".5" are accepted while "." and an
    // empty text are refused.
    std::size_t chiffres = 0;
    auto chiffre = [&](std::size_t j) { return j < texte.size() && texte[j] >= '0' && texte[j] <= '9'; };
    while (chiffre(i)) {
        ++i;
        ++chiffres;
    }
    if (i < texte.size() && texte[i] == '.') {
        ++i;
        while (chiffre(i)) {
            ++i;
            ++chiffres;
        }
    }
    if (chiffres == 0)
        return std::nullopt;
    if (i < texte.size() && (texte[i] == 'e' || texte[i] == 'E')) {
        ++i;
        if (i < texte.size() && (texte[i] == '+' || texte[i] == '-'))
            ++i;
        // An exponent mark needs at least one digit after its optional sign: "1e3" passes, "1e"
        // and "1e+" do not.
        if (!chiffre(i))
            return std::nullopt;
        while (chiffre(i))
            ++i;
    }
    if (i != texte.size())
        return std::nullopt;
    // The grammar is checked above; strtod in the C locale gives the nearest double,
    // infinity or zero out of range, whatever locale the window set.
    static locale_t const locale_c = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminated string, which a view does not promise, hence the copy.
    std::string copie(texte);
    double valeur = strtod_l(copie.c_str(), nullptr, locale_c);
    return negatif ? -valeur : valeur;
}

}

std::string ErreurKelo::diagnostic() const
{
    return fmt::format("ErreurKelo {{ statut: {}, code: {}, message: {:?}, texte: {:?} }}", statut,
        code ? fmt::format("{:?}", *code) : std::string("None"), message, texte);
}

// The mode alone decides which agent is used: a server mode without a link fails and never falls
// back to the local agent. A link with both address and key wins over a recorded error, which is
// reported only when one of the two is absent.
Resultat<ConnexionApi> choisir_connexion(SourcesConnexion const& sources)
{
    if (sources.mode_serveur) {
        if (sources.url_lien && sources.cle_lien)
            return ConnexionApi { *sources.url_lien, *sources.cle_lien, sources.nom_appareil, true, sources.epinglage_lien };
        if (sources.erreur_lien)
            return echec(*sources.erreur_lien);
        return echec(std::string(phrase_non_connecte));
    }
    if (!sources.cle_locale)
        return echec(std::string(phrase_api_locale));
    return ConnexionApi { sources.url_locale, *sources.cle_locale, std::nullopt, false };
}

// Works on bytes, so "a/é" becomes "a%2F%C3%A9". The encoded slash keeps an identifier inside its
// own path segment when callers join it to a route.
std::string encoder_segment(std::string_view texte)
{
    static constexpr char hexa[] = "0123456789ABCDEF";
    std::string resultat;
    resultat.reserve(texte.size());
    for (char c : texte) {
        // Without the unsigned type, a byte from 0x80 up could be negative, and its shifted value
        // would index before the start of `hexa`.
        auto octet = static_cast<unsigned char>(c);
        bool garde = (octet >= 'a' && octet <= 'z') || (octet >= 'A' && octet <= 'Z') || (octet >= '0' && octet <= '9')
            || octet == '-' || octet == '.' || octet == '_' || octet == '~';
        if (garde) {
            resultat.push_back(c);
        } else {
            resultat.push_back('%');
            resultat.push_back(hexa[octet >> 4]);
            resultat.push_back(hexa[octet & 0x0f]);
        }
    }
    return resultat;
}

// `chemin` is appended to the base address as it is: it must begin with a slash, and its variable
// parts must already have gone through `encoder_segment`.
RequeteApi requete_api(ConnexionApi const& connexion, std::string_view methode, std::string_view chemin)
{
    RequeteApi requete;
    requete.http.methode = std::string(methode);
    requete.http.url = connexion.base_url + std::string(chemin);
    requete.http.entetes.push_back({ "Authorization", "Bearer " + connexion.cle });
    if (connexion.cle_session)
        requete.http.entetes.push_back({ "X-Kelo-Session-Key", *connexion.cle_session });
    requete.options.connexion = connexion.distant ? delais().api_connexion_distante : delais().api_connexion_locale;
    requete.options.avec_agent_utilisateur = false;
    requete.options.resolutions = connexion.epinglage;
    return requete;
}

// Appends its header without looking for an earlier one, so calling it twice on a request would
// leave two content types.
void avec_corps_json(RequeteApi& requete, json const& corps)
{
    requete.http.corps = json_compact(corps);
    requete.http.entetes.push_back({ "Content-Type", "application/json" });
}

ResultatApi<ReponseHttp> envoyer_api(RequeteApi const& requete, ConnexionApi const& connexion)
{
    // Checked before anything is sent, since a line break inside a key or device name could
    // otherwise start another header. Bytes from 0x80 up pass, so an accented device name is
    // accepted.
    for (auto const& entete : requete.http.entetes)
        if (!valeur_entete_valide(entete.valeur)) {
            EchecHttp invalide { GenreEchecHttp::Requete, "invalid header value", 0 };
            return std::unexpected(EchecApi { erreur_transport(connexion.distant, invalide), std::nullopt });
        }
    auto reponse = envoyer_http(requete.http, requete.options);
    // Without an answer `kelo` stays empty, which is how a caller tells an unreachable agent from
    // one that refused.
    if (!reponse)
        return std::unexpected(
            EchecApi { erreur_transport(connexion.distant, reponse.error(), requete.http.url), std::nullopt });
    auto verifiee = verifier_reponse(std::move(*reponse), connexion);
    if (!verifiee) {
        ErreurKelo kelo = std::move(verifiee).error();
        // Builds the error while `kelo` is still whole, before the next line moves it. The
        // diagnostic is the cause and the French sentence the outer context.
        Erreur erreur = Erreur(kelo.diagnostic()).contexte(kelo.texte);
        return std::unexpected(EchecApi { std::move(erreur), std::move(kelo) });
    }
    return std::move(*verifiee);
}

// Redirections count as errors here too, since only 200 to 299 pass. The body is read leniently:
// an error that is not JSON, or lacks a text under /error/message, still gives a usable record.
std::expected<ReponseHttp, ErreurKelo> verifier_reponse(ReponseHttp reponse, ConnexionApi const& connexion)
{
    if (reponse.statut >= 200 && reponse.statut <= 299)
        return reponse;
    std::string texte = utf8_avec_remplacement(reponse.corps);
    ErreurKelo erreur;
    erreur.statut = static_cast<std::uint16_t>(reponse.statut);
    std::optional<std::string> message;
    if (auto valeur = analyser_json(texte)) {
        auto lire = [&](char const* pointeur) -> std::optional<std::string> {
            json::json_pointer chemin(pointeur);
            if (valeur->contains(chemin) && valeur->at(chemin).is_string())
                return valeur->at(chemin).get<std::string>();
            return std::nullopt;
        };
        erreur.code = lire("/error/code");
        message = lire("/error/message");
    }
    // Falls back to the beginning of the raw body, cut at 300 characters so that a whole error
    // page does not end up in the sentence. The code stays empty if it could not be read.
    erreur.message = message ? *message : std::string(premiers_scalaires(texte, 300));
    erreur.texte = texte_selon_statut(erreur.statut, erreur.code, erreur.message, connexion.distant);
    return std::unexpected(std::move(erreur));
}

Erreur erreur_transport(bool distant, EchecHttp const& echec, std::string_view url)
{
    // The agent did answer, only too much: "ne répond pas" would mislead.
    if (echec.genre == GenreEchecHttp::Taille)
        return Erreur(echec.message);
    // The address is removed only when the caller supplied it; with the default empty `url` the
    // description is merely trimmed of spaces.
    std::string description = description_sans_url(echec.message, url);
    std::string phrase = distant
        ? fmt::format("Le serveur Kelo ne répond pas ({}). La connexion se rétablit toute seule ; sinon, "
                      "Réglages › Kelo › Se reconnecter.",
              description)
        : fmt::format("Kelo ne répond pas sur cet ordinateur ({}).", description);
    return Erreur(description).contexte(std::move(phrase));
}

// A failure here leaves `kelo` empty, because the agent's status was a success and only its body
// could not be parsed.
ResultatApi<json> corps_json(ReponseHttp const& reponse)
{
    auto valeur = analyser_json(reponse.corps);
    if (!valeur)
        return std::unexpected(EchecApi { std::move(valeur).error(), std::nullopt });
    return std::move(*valeur);
}

std::optional<json> lire_capacites(ConnexionApi const& connexion)
{
    auto requete = requete_api(connexion, "GET", "/v1/capabilities");
    requete.options.total = delais().api_capacites;
    auto reponse = envoyer_api(requete, connexion);
    if (!reponse)
        return std::nullopt;
    auto valeur = corps_json(*reponse);
    if (!valeur)
        return std::nullopt;
    return std::move(*valeur);
}

std::optional<std::string> texte_json(json const& valeur)
{
    if (valeur.is_string())
        return valeur.get<std::string>();
    return std::nullopt;
}

std::optional<double> champ_nombre(json const& objet, std::string_view cle)
{
    if (!objet.is_object())
        return std::nullopt;
    auto trouve = objet.find(std::string(cle));
    if (trouve == objet.end())
        return std::nullopt;
    if (trouve->is_number())
        return trouve->get<double>();
    // Text must match the grammar from end to end: "0.5" gives 0.5, while " 0.5" and "0.5s" give
    // none. "inf" and "nan" are accepted, so a caller needing a finite value must test for it.
    if (trouve->is_string())
        return lire_decimal(trouve->get_ref<std::string const&>());
    return std::nullopt;
}

}
