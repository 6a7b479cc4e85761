/*
 * Pairs this desktop with an agent reached over SSH, from raw user input to an installed link.
 * Readers turn the request's JSON, the typed address and the pairing code into checked values,
 * each failing with a message for the user. connecter_serveur then chains them: it opens the
 * session, runs the pairing command there if no code was given, hands the session to a tunnel,
 * checks the API through it, and only then saves the connection and its secrets. A code typed by
 * the user and one printed by the server end in the same parser, lire_code_appairage.
 */
#include "distant/ssh/appairage.h"
#include "commun/base64.h"
#include "commun/delais.h"
#include "commun/utf8.h"
#include "distant/liaison.h"
#include "distant/secrets.h"
#include "distant/ssh/tunnel.h"
#include "etat/annonce.h"
#include "etat/etat.h"
#include <array>
#include <fmt/format.h>

namespace kelo {

// The single quotes keep the remote login shell from expanding anything: `sh` itself looks kelo
// up, then falls back to the copy under the home folder. `exec` makes kelo's exit status that of
// the command; when neither copy exists the shell's 127 comes back, which classer_sortie_appairage
// relies on.
char const* const commande_appairage = "sh -lc 'if command -v kelo >/dev/null 2>&1; then exec kelo appairer --json; else "
                                       "exec \"$HOME/.local/bin/kelo\" appairer --json; fi'";

namespace {

// The length of the UTF-8 character starting at `i`, from its first byte; a stray byte counts as one.
std::size_t longueur_caractere(std::string_view texte, std::size_t i)
{
    // Read as unsigned, since a plain char may be negative from 0x80 up and would then pass the
    // first test.
    auto b = static_cast<unsigned char>(texte[i]);
    std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
    // A sequence cut short at the end of the text is clipped, so callers never step past it: a
    // lone 0xE2 as last byte gives 1, not 3.
    return std::min(n, texte.size() - i);
}

// A character is white when trimming leaves nothing of it (invalid bytes never are).
bool est_blanc(std::string_view caractere) { return rogner(caractere).empty(); }

bool contient_blanc(std::string_view texte)
{
    // Goes character by character, not byte by byte, so that white space encoded on several bytes
    // is tested whole.
    for (std::size_t i = 0; i < texte.size();) {
        std::size_t n = longueur_caractere(texte, i);
        if (est_blanc(texte.substr(i, n)))
            return true;
        i += n;
    }
    return false;
}

// Drops white space inside the text as well as around it, so a code that was wrapped over several
// lines when copied reads as one piece.
std::string sans_aucun_blanc(std::string_view texte)
{
    std::string reste;
    for (std::size_t i = 0; i < texte.size();) {
        std::size_t n = longueur_caractere(texte, i);
        if (!est_blanc(texte.substr(i, n)))
            reste.append(texte.substr(i, n));
        i += n;
    }
    return reste;
}

// Decimal digits after at most one '+', at most `maximum`; none for anything else.
std::optional<std::uint32_t> lire_entier(std::string_view texte, std::uint32_t maximum)
{
    // "+22" reads as 22; "++22" fails, because the second sign is met in the loop as a non-digit.
    if (texte.starts_with('+'))
        texte.remove_prefix(1);
    if (texte.empty())
        return std::nullopt;
    std::uint32_t valeur = 0;
    for (char c : texte) {
        if (c < '0' || c > '9')
            return std::nullopt;
        valeur = valeur * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, which also keeps the sum from wrapping: with a maximum of 65535
        // the largest value ever computed is 65535 * 10 + 9 = 655359.
        if (valeur > maximum)
            return std::nullopt;
    }
    return valeur;
}

Resultat<std::uint16_t> lire_port_ssh(std::string_view texte)
{
    auto port = lire_entier(texte, 65535);
    if (!port)
        return echec(fmt::format("Port SSH invalide : {}", texte));
    return static_cast<std::uint16_t>(*port);
}

// The value of the first key of `cles` that holds a JSON value of the kind `garder` accepts.
template<typename F>
json const* premiere_cle(json const& objet, std::initializer_list<char const*> cles, F garder)
{
    // The order of `cles` is the priority. A key of the wrong kind is passed over and the next one
    // tried. The pointer returned points into `objet`, which must outlive it.
    for (char const* cle : cles) {
        auto it = objet.find(cle);
        if (it != objet.end() && garder(*it))
            return &*it;
    }
    return nullptr;
}

std::optional<std::uint16_t> port_du_code(json const& objet)
{
    auto it = objet.find("port");
    if (it == objet.end())
        return std::nullopt;
    std::optional<std::uint32_t> port;
    // The bound is tested on 64 bits before narrowing: 4294975376 (2^32 + 8080) would otherwise
    // turn into port 8080.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 65535)
        port = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    else if (it->is_string())
        port = lire_entier(it->get_ref<std::string const&>(), 65535);
    // Negative integers and numbers with a fraction or an exponent fall through to none.
    if (!port || *port == 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

json reponse_obstacle(Obstacle const& obstacle) { return json { { "etape", "obstacle" }, { "obstacle", en_json(obstacle) } }; }

// The fingerprints the host key must match: the code's, the confirmed one, else the saved ones
// when the saved connection names the same target.
std::vector<std::string> empreintes_attendues(
    std::optional<CodeAppairage> const& code, ParamsServeur const& params, CibleSsh const& cible, Reglage const& sauve)
{
    std::vector<std::string> empreintes;
    if (code)
        empreintes = code->empreintes;
    // The confirmed fingerprint is added to the code's rather than replacing them: a match with
    // either is acceptable.
    if (params.empreinte_confirmee)
        empreintes.push_back(*params.empreinte_confirmee);
    // Used only when neither source gave anything. The comparison covers user, host and port, so
    // the same host on another port does not inherit the saved fingerprints.
    if (empreintes.empty() && sauve.ssh && *sauve.ssh == cible)
        empreintes = sauve.empreintes;
    return empreintes;
}

Resultat<CodeAppairage> demander_code(SessionSsh const& session)
{
    // Blocks the caller until the command ends or the delay runs out. A command that ran but
    // failed is no error at this point: its exit code and output go to the classifier. The session
    // stays open in every case, and closing it is up to the caller.
    auto sortie = executer_distant(*session.poignee, commande_appairage, delais().ssh_commande_appairage,
        "La commande sur le serveur ne répond pas (60 s).");
    if (!sortie)
        return std::unexpected(std::move(sortie).error());
    return classer_sortie_appairage(*sortie);
}

}

Resultat<ParamsServeur> lire_params_serveur(json const& params)
{
    if (!params.is_object())
        return echec("Les paramètres de connexion doivent former un objet.");
    // Missing, null and blank all read as "not given"; only another JSON type is an error.
    auto texte = [&](char const* cle) -> Resultat<std::optional<std::string>> {
        auto it = params.find(cle);
        if (it == params.end() || it->is_null())
            return std::optional<std::string>();
        if (!it->is_string())
            return echec(fmt::format("« {} » doit être un texte.", cle));
        std::string_view rogne = rogner(it->get_ref<std::string const&>());
        if (rogne.empty())
            return std::optional<std::string>();
        return std::optional<std::string>(std::string(rogne));
    };
    ParamsServeur lus;
    auto adresse = params.find("adresse");
    if (adresse == params.end() || adresse->is_null())
        return echec("L’adresse SSH du serveur manque.");
    if (!adresse->is_string())
        return echec("« adresse » doit être un texte.");
    // Kept as sent: the address's own messages quote it so.
    lus.adresse = adresse->get<std::string>();
    struct Champ {
        char const* cle;
        std::optional<std::string> ParamsServeur::*membre;
    };
    // Ties each JSON key to its member. The loop below stops at the first faulty one, so this
    // order decides which error is reported.
    static constexpr std::array<Champ, 5> champs = { { { "code", &ParamsServeur::code },
        { "motDePasse", &ParamsServeur::mot_de_passe }, { "phrase", &ParamsServeur::phrase },
        { "clePhrase", &ParamsServeur::cle_phrase }, { "empreinteConfirmee", &ParamsServeur::empreinte_confirmee } } };
    for (auto const& [cle, membre] : champs) {
        auto valeur = texte(cle);
        if (!valeur)
            return std::unexpected(std::move(valeur).error());
        lus.*membre = std::move(*valeur);
    }
    return lus;
}

Resultat<CibleSsh> lire_adresse_ssh(std::string_view adresse)
{
    std::string_view reste = rogner(adresse);
    while (reste.starts_with("ssh://"))
        reste.remove_prefix(6);
    // The last '@' separates, so a user name may contain one: "a@b@hote" gives user "a@b" and host
    // "hote".
    auto arobase = reste.rfind('@');
    if (arobase == std::string_view::npos)
        return echec("Indiquez l’adresse sous la forme utilisateur@serveur (par exemple vous@exemple.fr).");
    CibleSsh cible;
    cible.utilisateur = std::string(reste.substr(0, arobase));
    std::string_view partie_hote = reste.substr(arobase + 1);

    // Brackets set an IPv6 address apart from its port: "[::1]:2222" gives host "::1" and port
    // 2222. With no ':' after the bracket, the default 22 stays.
    if (partie_hote.starts_with('[')) {
        auto fermante = partie_hote.find(']', 1);
        if (fermante == std::string_view::npos)
            return echec(fmt::format("Adresse IPv6 mal fermée : {}", partie_hote));
        cible.hote = std::string(partie_hote.substr(1, fermante - 1));
        std::string_view apres = partie_hote.substr(fermante + 1);
        if (apres.starts_with(':')) {
            auto port = lire_port_ssh(apres.substr(1));
            if (!port)
                return std::unexpected(std::move(port).error());
            cible.port = *port;
        }
    } else {
        auto deux_points = partie_hote.rfind(':');
        // A single colon introduces a port, as in "hote:2222". With more than one, as in
        // "fe80::1", the whole text is the host, so a port after an IPv6 address needs the
        // brackets.
        if (deux_points == std::string_view::npos || partie_hote.substr(0, deux_points).find(':') != std::string_view::npos)
            cible.hote = std::string(partie_hote); // no port, or a bare IPv6 address
        else {
            cible.hote = std::string(partie_hote.substr(0, deux_points));
            auto port = lire_port_ssh(partie_hote.substr(deux_points + 1));
            if (!port)
                return std::unexpected(std::move(port).error());
            cible.port = *port;
        }
    }
    // Checked once for both forms: "@hote", "vous@", "vous@:22" and "vous@[]" all end here.
    if (cible.utilisateur.empty() || cible.hote.empty() || contient_blanc(cible.hote))
        return echec(fmt::format("Adresse SSH incomplète : {}", adresse));
    return cible;
}

Resultat<CodeAppairage> lire_code(std::string_view saisie)
{
    std::string code = sans_aucun_blanc(saisie);
    // The bare JSON is accepted too, without prefix or base64.
    if (code.starts_with('{'))
        return lire_code_appairage(code);
    std::string_view const prefixe = "kelo-appairage:";
    if (!code.starts_with(prefixe))
        return echec("Ce n’est pas un code d’appairage de Kelo (il commence par « kelo-appairage: »).");
    std::string_view base64 = std::string_view(code).substr(prefixe.size());
    // Padding is removed first, so a code reads alike with or without its final '='.
    while (base64.ends_with('='))
        base64.remove_suffix(1);
    auto octets = decoder_base64(base64, AlphabetBase64::Url);
    if (!octets)
        return echec("Le code d’appairage est incomplet ou abîmé : recopiez-le en entier.");
    // Decoded bytes may be anything; replacing invalid sequences gives the JSON reader well-formed
    // UTF-8.
    return lire_code_appairage(utf8_avec_remplacement(*octets));
}

Resultat<CodeAppairage> lire_code_appairage(std::string_view texte)
{
    auto valeur = analyser_json(rogner(texte));
    if (!valeur)
        return std::unexpected(std::move(valeur).error().contexte("Le code d’appairage est illisible."));
    json const vide = json::object();
    // Valid JSON that is not an object, such as a list, is treated as an empty one and so fails
    // below for want of a key. `vide` is a named object so that `objet` can refer to either
    // without a copy.
    json const& objet = valeur->is_object() ? *valeur : vide;

    CodeAppairage code;
    auto texte_json = [](json const& v) { return v.is_string(); };
    json const* cle = premiere_cle(objet, { "cle", "key", "api_key" }, texte_json);
    // Only the first text found counts: a "cle" that is too short fails even if "key" holds a
    // longer one.
    if (!cle || cle->get_ref<std::string const&>().size() < 16)
        return echec("Le code d’appairage ne contient pas de clé valable.");
    code.cle = cle->get<std::string>();

    auto port = port_du_code(objet);
    if (!port)
        return echec("Le code d’appairage ne contient pas de port.");
    code.port = *port;

    // The list and the single fingerprint add up, list first. Elements that are not text are
    // skipped, and no fingerprint at all is accepted.
    if (json const* liste = premiere_cle(objet, { "empreintes", "fingerprints" }, [](json const& v) { return v.is_array(); }))
        for (auto const& element : *liste)
            if (element.is_string())
                code.empreintes.push_back(element.get<std::string>());
    if (json const* seule = premiere_cle(objet, { "empreinte", "fingerprint" }, texte_json))
        code.empreintes.push_back(seule->get<std::string>());
    if (json const* version = premiere_cle(objet, { "version" }, texte_json))
        code.version = version->get<std::string>();
    if (json const* nom = premiere_cle(objet, { "nom", "name" }, texte_json))
        code.nom = nom->get<std::string>();
    return code;
}

Resultat<CodeAppairage> classer_sortie_appairage(SortieDistante const& brute)
{
    std::string sortie = utf8_avec_remplacement(brute.sortie);
    std::string erreurs = utf8_avec_remplacement(brute.erreurs);
    // The line feed keeps a searched word from forming across the end of one stream and the start
    // of the other.
    std::string ensemble = minuscules_ascii(sortie + "\n" + erreurs);
    auto contient = [&](std::string_view mot) { return ensemble.find(mot) != std::string::npos; };

    // Tested before the "appairer" case below, so that a message holding both texts, such as a
    // shell quoting the command it could not find, is told as a missing installation.
    if (brute.code == 127 || contient("not found") || contient("introuvable") || contient("no such file"))
        return echec("Kelo n’est pas installé sur ce serveur pour cet utilisateur (commande kelo introuvable).");
    if (brute.code != 0) {
        if (contient("invalid choice") || contient("appairer"))
            return echec("Kelo, sur le serveur, ne connaît pas encore « kelo appairer » : mettez-le à jour (Kelo 0.2.2 ou "
                         "plus récent).");
        // Stays empty when the error stream has only blank lines; the message then ends after the
        // code. That code is 255 when the server gave no exit status, as executer_distant sets it.
        std::string_view premiere;
        for (std::string_view ligne : lignes(erreurs))
            if (!rogner(ligne).empty()) {
                premiere = ligne;
                break;
            }
        return echec(fmt::format(
            "« kelo appairer » a échoué sur le serveur (code {}) : {}", brute.code, premiers_scalaires(premiere, 200)));
    }
    // A login shell may print a greeting before the JSON, so the first line opening with '{' is
    // taken, which requires the code to stand on one line. Without such a line the whole output
    // goes to the parser, whose error is returned.
    std::string_view json_code = sortie;
    for (std::string_view ligne : lignes(sortie))
        if (rogner(ligne).starts_with('{')) {
            json_code = ligne;
            break;
        }
    return lire_code_appairage(json_code);
}

// The steps run from the cheapest to undo to the lasting ones: nothing is written before the
// server's API has answered, and each failure after the tunnel starts closes it.
Resultat<json> connecter_serveur(Etat& etat, ParamsServeur const& params)
{
    // These go on to libssh and the system's resolver as C strings.
    std::pair<std::optional<std::string> const*, char const*> const textes[] = {
        { &params.code, "Le code d’appairage" },
        { &params.mot_de_passe, "Le mot de passe" },
        { &params.phrase, "La phrase secrète" },
        { &params.cle_phrase, "La phrase secrète de la clé" },
        { &params.empreinte_confirmee, "L’empreinte confirmée" },
    };
    if (auto admis = refuser_caractere_nul(params.adresse, "L’adresse SSH du serveur"); !admis)
        return std::unexpected(std::move(admis).error());
    for (auto const& [texte, sujet] : textes)
        if (auto admis = refuser_caractere_nul(texte->value_or(""), sujet); !admis)
            return std::unexpected(std::move(admis).error());
    // Held until the function returns, network exchanges included, so that the settings read below
    // and the link installed at the end belong to one connection attempt.
    auto verrou = verrouiller_connexions();
    auto cible = lire_adresse_ssh(params.adresse);
    if (!cible)
        return std::unexpected(std::move(cible).error());
    std::optional<CodeAppairage> code;
    if (params.code) {
        auto lu = lire_code(*params.code);
        if (!lu)
            return std::unexpected(std::move(lu).error());
        code = std::move(*lu);
    }
    // With no usable file this is the default value, whose `ssh` is empty, and so adds no expected
    // fingerprint.
    Reglage sauve = lire_serveur(etat.chemins.donnees_app);
    std::vector<std::string> attendues = empreintes_attendues(code, params, *cible, sauve);
    IdentifiantsSsh identifiants = rassembler_identifiants_ssh(*cible, params.mot_de_passe, params.phrase, params.cle_phrase);

    auto issue = ouvrir_session_ssh(*cible, attendues, identifiants);
    if (!issue)
        return std::unexpected(std::move(issue).error());
    // An obstacle is a regular answer, not an error: the caller tells it from a success by
    // "etape".
    if (auto* obstacle = std::get_if<Obstacle>(&*issue))
        return reponse_obstacle(*obstacle);
    SessionSsh session = std::get<SessionSsh>(std::move(*issue));

    // Must come before the session goes to the tunnel: the command runs in blocking mode on the
    // session's thread and would hold up every relayed connection.
    if (!code) {
        auto demande = demander_code(session);
        if (!demande) {
            deconnecter_ssh(*session.poignee);
            return std::unexpected(std::move(demande).error());
        }
        code = std::move(*demande);
    }

    // The fingerprint actually met joins the code's list, so the saved connection can recognise
    // this host next time even if the code listed none. It is read here because `session` is moved
    // away just below.
    std::vector<std::string> empreintes = code->empreintes;
    bool deja_listee = false;
    for (auto const& e : empreintes)
        deja_listee = deja_listee || empreintes_egales(e, session.empreinte);
    if (!session.empreinte.empty() && !deja_listee)
        empreintes.push_back(session.empreinte);

    // The session goes to the tunnel; when the tunnel cannot start, it is dropped with it.
    auto tunnel = demarrer_tunnel(*cible, empreintes, std::move(session), identifiants, code->port);
    if (!tunnel)
        return std::unexpected(std::move(tunnel).error());
    std::string url_base = fmt::format("http://127.0.0.1:{}", tunnel->port_local);

    // Sent through the tunnel's local end, so one call proves the tunnel, the port and the key
    // together.
    auto version_api = verifier_api_serveur(url_base, code->cle, nom_appareil());
    if (!version_api) {
        fermer_lien(*tunnel);
        return std::unexpected(std::move(version_api).error());
    }

    Reglage reglage;
    reglage.mode = ModeConnexion::Ssh;
    reglage.ssh = *cible;
    reglage.port_api = code->port;
    // The version given by the code wins; the one the API reported fills in when the code has
    // none.
    reglage.version = code->version ? code->version : *version_api;
    reglage.empreintes = empreintes;
    reglage.nom = code->nom;
    if (auto ecrit = ecrire_serveur(etat.chemins.donnees_app, reglage); !ecrit) {
        fermer_lien(*tunnel);
        return std::unexpected(std::move(ecrit).error());
    }

    // A refused write leaves the in-memory copy, so the link works; the snapshot tells it.
    bool trousseau = enregistrer_secret(nom_secret_api(reglage), code->cle);
    // The call stands left of `&&` so that the secret is stored even after an earlier refusal; one
    // refusal is enough to leave the flag false.
    if (params.mot_de_passe)
        trousseau = enregistrer_secret(nom_secret_mot_de_passe(*cible), *params.mot_de_passe) && trousseau;
    // The secret's name derives from `cle_phrase`, so a passphrase that came without it is not
    // stored.
    if (params.phrase && params.cle_phrase)
        trousseau = enregistrer_secret(nom_secret_phrase(*params.cle_phrase), *params.phrase) && trousseau;

    installer_lien(etat, NouveauLien { .url = url_base, .cle = code->cle, .version = reglage.version,
                             .ssh = std::move(*tunnel), .trousseau = trousseau });
    // The snapshot is taken after the link is installed, so the answer already describes the new
    // connection.
    return json { { "etape", "connecte" }, { "etat", annoncer_etat(etat) } };
}

}
