/*
 * Turns the connection settings into JSON text and back, and derives from them the identity that
 * names a server's secrets. Reading checks the encoding, then the JSON, then passes each key to
 * `lire_champ`; the first bad field fails the whole text, and `lire_serveur` answers such a
 * failure with default settings. Writing replaces the whole file under a file lock. The device
 * name sent to the API is also built here.
 */
#include "distant/serveur.h"
#include "commun/fichier.h"
#include "commun/json.h"
#include "commun/utf8.h"
#include "plateforme/dossiers.h"
#include <fmt/format.h>

namespace kelo {

namespace {

constexpr char const* nom_fichier = "serveur.json";

// Null is a success with no text; any other value that is not a string fails. `cle` serves only to
// name the field in the message.
Resultat<std::optional<std::string>> texte_optionnel(json const& valeur, char const* cle)
{
    if (valeur.is_null())
        return std::optional<std::string>();
    if (!valeur.is_string())
        return echec(fmt::format("{} : texte attendu", cle));
    return std::optional<std::string>(valeur.get<std::string>());
}

// The JSON library keeps unsigned and signed integers apart, hence two tests. 65536 fails both, -1
// fails the second, and 80.0 is refused because it is not an integer. 0 is accepted.
Resultat<std::uint16_t> port(json const& valeur, char const* cle)
{
    if (valeur.is_number_unsigned() && valeur.get<std::uint64_t>() <= 65535)
        return static_cast<std::uint16_t>(valeur.get<std::uint64_t>());
    if (valeur.is_number_integer() && valeur.get<std::int64_t>() >= 0 && valeur.get<std::int64_t>() <= 65535)
        return static_cast<std::uint16_t>(valeur.get<std::int64_t>());
    return echec(fmt::format("{} : entier de 0 à 65535 attendu", cle));
}

Resultat<ModeConnexion> mode(json const& valeur)
{
    if (valeur == "local")
        return ModeConnexion::Local;
    if (valeur == "ssh")
        return ModeConnexion::Ssh;
    if (valeur == "direct")
        return ModeConnexion::Direct;
    return echec("mode inconnu");
}

// All three keys are required: a missing port is an error, not 22.
Resultat<CibleSsh> cible(json const& valeur)
{
    if (!valeur.is_object())
        return echec("ssh : objet attendu");
    auto utilisateur = valeur.find("utilisateur");
    auto hote = valeur.find("hote");
    auto numero = valeur.find("port");
    if (utilisateur == valeur.end() || hote == valeur.end() || numero == valeur.end())
        return echec("ssh : utilisateur, hote et port sont requis");
    if (!utilisateur->is_string() || !hote->is_string())
        return echec("ssh : texte attendu");
    auto port_ssh = port(*numero, "ssh.port");
    if (!port_ssh)
        return std::unexpected(port_ssh.error());
    return CibleSsh { utilisateur->get<std::string>(), hote->get<std::string>(), *port_ssh };
}

// Applies one key to `reglage`. Null clears "ssh", "port_api" and the text fields, but fails for
// "mode" and "empreintes". A key absent from the file leaves the default value.
Resultat<void> lire_champ(Reglage& reglage, std::string const& cle, json const& valeur)
{
    if (cle == "mode") {
        auto lu = mode(valeur);
        if (!lu)
            return std::unexpected(lu.error());
        reglage.mode = *lu;
    } else if (cle == "ssh") {
        if (valeur.is_null()) {
            reglage.ssh.reset();
            return {};
        }
        auto lu = cible(valeur);
        if (!lu)
            return std::unexpected(lu.error());
        reglage.ssh = *lu;
    } else if (cle == "port_api") {
        if (valeur.is_null()) {
            reglage.port_api.reset();
            return {};
        }
        auto lu = port(valeur, "port_api");
        if (!lu)
            return std::unexpected(lu.error());
        reglage.port_api = *lu;
    } else if (cle == "url" || cle == "version" || cle == "nom") {
        // The three text keys share this check, and the expression below picks the field to fill,
        // with `nom` as the last resort: a key added to the condition alone would overwrite `nom`.
        auto lu = texte_optionnel(valeur, cle.c_str());
        if (!lu)
            return std::unexpected(lu.error());
        (cle == "url" ? reglage.url : cle == "version" ? reglage.version : reglage.nom) = *lu;
    } else if (cle == "empreintes") {
        if (!valeur.is_array())
            return echec("empreintes : liste attendue");
        // Filled aside and moved in only when each element has passed, so a list such as ["a", 3]
        // leaves `reglage.empreintes` as it was.
        std::vector<std::string> empreintes;
        for (auto const& element : valeur) {
            if (!element.is_string())
                return echec("empreintes : texte attendu");
            empreintes.push_back(element.get<std::string>());
        }
        reglage.empreintes = std::move(empreintes);
    }
    // Unknown keys are left for other versions of the program.
    return {};
}

json texte_ou_nul(std::optional<std::string> const& texte)
{
    return texte ? json(*texte) : json(nullptr);
}

}

// These words must stay the ones `mode` accepts; otherwise a file written here would be read back
// as damaged and fall back to the local agent.
std::string_view texte_mode(ModeConnexion mode)
{
    switch (mode) {
    case ModeConnexion::Ssh:
        return "ssh";
    case ModeConnexion::Direct:
        return "direct";
    case ModeConnexion::Local:
        break;
    }
    return "local";
}

// An empty object is valid and gives the default settings.
Resultat<Reglage> analyser_serveur(std::string_view texte)
{
    if (!est_utf8(texte))
        return echec("serveur.json n’est pas en UTF-8");
    auto document = analyser_json_strict(texte);
    if (!document)
        return std::unexpected(document.error());
    if (!document->is_object())
        return echec("serveur.json : objet attendu");
    Reglage reglage;
    for (auto const& [cle, valeur] : document->items()) {
        auto lu = lire_champ(reglage, cle, valeur);
        if (!lu)
            return std::unexpected(lu.error());
    }
    return reglage;
}

Reglage lire_serveur(std::filesystem::path const& donnees_app)
{
    auto texte = lire_fichier_si_present(donnees_app / nom_fichier);
    // No file is the normal state before a first connection, and gives the same default settings
    // as a damaged one.
    if (!texte)
        return {};
    auto reglage = analyser_serveur(*texte);
    // A damaged file means the local agent until the user connects again.
    return reglage ? *reglage : Reglage {};
}

// Empty optionals are written as null, which `lire_champ` reads back as empty, so the settings
// survive a round trip.
std::string texte_serveur(Reglage const& reglage)
{
    json document = json::object();
    document["mode"] = texte_mode(reglage.mode);
    if (reglage.ssh) {
        json cible = json::object();
        cible["utilisateur"] = reglage.ssh->utilisateur;
        cible["hote"] = reglage.ssh->hote;
        cible["port"] = reglage.ssh->port;
        document["ssh"] = std::move(cible);
    } else {
        document["ssh"] = nullptr;
    }
    document["port_api"] = reglage.port_api ? json(*reglage.port_api) : json(nullptr);
    document["url"] = texte_ou_nul(reglage.url);
    document["version"] = texte_ou_nul(reglage.version);
    document["empreintes"] = reglage.empreintes;
    document["nom"] = texte_ou_nul(reglage.nom);
    return json_joli(document) + "\n";
}

Resultat<void> ecrire_serveur(std::filesystem::path const& donnees_app, Reglage const& reglage)
{
    // The folder comes first, since neither the lock nor the file could be created in a missing
    // one.
    auto dossier = creer_dossiers(donnees_app);
    if (!dossier)
        return dossier;
    auto cible = donnees_app / nom_fichier;
    // Kept in a named variable so that it lives until the replacement has returned.
    auto verrou = verrouiller_fichier(cible);
    return remplacer_fichier(cible, texte_serveur(reglage));
}

// A ':' in the host means an IPv6 address, which is bracketed to keep it apart from the port: user
// u, host ::1 and port 2222 give u@[::1]:2222, and port 22 gives u@[::1]. The result is also part
// of the secrets' names, so a change of format would leave stored secrets unfound.
std::string afficher_cible(CibleSsh const& cible)
{
    std::string hote = cible.hote.find(':') != std::string::npos ? fmt::format("[{}]", cible.hote) : cible.hote;
    if (cible.port == 22)
        return fmt::format("{}@{}", cible.utilisateur, hote);
    return fmt::format("{}@{}:{}", cible.utilisateur, hote, cible.port);
}

// The mode decides which field counts: an SSH target left in direct settings is ignored, and a
// mode whose own field is empty has no identity.
std::optional<std::string> identite_serveur(Reglage const& reglage)
{
    if (reglage.mode == ModeConnexion::Ssh && reglage.ssh)
        return afficher_cible(*reglage.ssh);
    if (reglage.mode == ModeConnexion::Direct && reglage.url)
        return reglage.url;
    return std::nullopt;
}

// Reduces the computer's name to lower-case ASCII letters, digits, '-' and '.', so it can travel
// in an HTTP header. "Été PC_1" becomes "desktop:-t--pc-1". A name that is empty or not UTF-8
// gives "desktop:poste".
std::string nom_appareil(std::string_view nom_ordinateur)
{
    std::string nom;
    if (est_utf8(nom_ordinateur)) {
        std::string_view debut = premiers_scalaires(nom_ordinateur, 48);
        for (std::size_t i = 0; i < debut.size(); ++i) {
            auto octet = static_cast<unsigned char>(debut[i]);
            if (octet >= 0x80) {
                // One hyphen per character: skip the continuation bytes.
                nom.push_back('-');
                // Continuation bytes have 10 as their top bits: for É (C3 89), C3 writes the
                // hyphen and 89 is skipped because 89 & C0 is 80.
                while (i + 1 < debut.size() && (static_cast<unsigned char>(debut[i + 1]) & 0xC0) == 0x80)
                    ++i;
            } else if (octet >= 'A' && octet <= 'Z') {
                nom.push_back(static_cast<char>(octet - 'A' + 'a'));
            } else if ((octet >= 'a' && octet <= 'z') || (octet >= '0' && octet <= '9') || octet == '-' || octet == '.') {
                nom.push_back(static_cast<char>(octet));
            } else {
                nom.push_back('-');
            }
        }
    }
    return "desktop:" + (nom.empty() ? std::string("poste") : nom);
}

std::string nom_appareil()
{
    return nom_appareil(plateforme::nom_ordinateur());
}

}
