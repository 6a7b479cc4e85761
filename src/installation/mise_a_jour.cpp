/*
 * Compares the agent version in use with the latest published one and reports the result as JSON.
 * The installed version comes from the install folder in local mode and from the remote link
 * otherwise. Small text helpers order versions and recognise the setting that turns updates off.
 */
#include "installation/mise_a_jour.h"
#include "agent/version.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include "distant/serveur.h"
#include "installation/telechargement.h"
#include "plateforme/dossiers.h"
#include <fmt/format.h>

namespace kelo {

// An absent text is written as null, so each key is there in every answer.
json en_json(ResultatMiseAJour const& resultat)
{
    auto texte_ou_nul = [](std::optional<std::string> const& valeur) { return valeur ? json(*valeur) : json(nullptr); };
    json charge = json::object();
    charge["installee"] = texte_ou_nul(resultat.installee);
    charge["disponible"] = texte_ou_nul(resultat.disponible);
    charge["aJour"] = resultat.a_jour;
    charge["message"] = texte_ou_nul(resultat.message);
    charge["distant"] = resultat.distant;
    charge["bloquee"] = resultat.bloquee;
    return charge;
}

// "12rc1" gives 12 and "rc1" gives 0.
std::uint64_t partie_version(std::string_view partie)
{
    std::uint64_t valeur = 0;
    for (char c : partie) {
        if (c < '0' || c > '9')
            break;
        std::uint64_t chiffre = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently: valeur * 10
        // + chiffre fits exactly when valeur is at most this quotient.
        if (valeur > (UINT64_MAX - chiffre) / 10)
            return 0;
        valeur = valeur * 10 + chiffre;
    }
    return valeur;
}

// "1.10.2" gives {1, 10, 2}. The result is never empty: "" gives {0}, and "1." gives {1, 0}.
std::vector<std::uint64_t> parties_version(std::string_view version)
{
    std::vector<std::uint64_t> parties;
    for (;;) {
        std::size_t point = version.find('.');
        parties.push_back(partie_version(version.substr(0, point)));
        if (point == std::string_view::npos)
            return parties;
        version.remove_prefix(point + 1);
    }
}

// Vectors compare number by number, so 1.9 is older than 1.10, and 1.2 older than 1.2.0. Suffixes
// do not count: 1.2.0rc1 and 1.2.0 are equal here.
bool plus_ancienne(std::string_view a, std::string_view b) { return parties_version(a) < parties_version(b); }

bool valeur_vraie(std::string_view texte)
{
    // Trimming comes before the quotes are removed, so blanks inside them stay and "' 1 '" is not
    // true. The quotes need not match.
    std::string_view reste = rogner(texte);
    while (!reste.empty() && (reste.front() == '"' || reste.front() == '\''))
        reste.remove_prefix(1);
    while (!reste.empty() && (reste.back() == '"' || reste.back() == '\''))
        reste.remove_suffix(1);
    // The accepted words are ASCII, so no other letter's lower case can make one of them.
    std::string mot = minuscules_ascii(reste);
    return mot == "1" || mot == "on" || mot == "yes" || mot == "oui" || mot == "true";
}

// A variable that is set but not true does not settle the matter: the .env text is still searched.
// There too, a false line does not stop a later true one.
bool mises_a_jour_bloquees(std::optional<std::string> const& variable, std::optional<std::string> const& env)
{
    if (variable && valeur_vraie(*variable))
        return true;
    if (!env)
        return false;
    std::string_view reste = *env;
    while (!reste.empty()) {
        std::size_t fin = reste.find('\n');
        std::string_view ligne = rogner(reste.substr(0, fin));
        // The missing newline needs its own case: npos + 1 wraps to 0, and the loop would start
        // again on the same text forever.
        reste = fin == std::string_view::npos ? std::string_view() : reste.substr(fin + 1);
        if (ligne.starts_with("export "))
            ligne.remove_prefix(7);
        std::size_t egal = ligne.find('=');
        if (egal == std::string_view::npos)
            continue;
        // The name must match exactly, so a line starting with "#" is not taken for the setting.
        if (rogner(ligne.substr(0, egal)) == "KELO_NO_UPDATE" && valeur_vraie(ligne.substr(egal + 1)))
            return true;
    }
    return false;
}

Resultat<json> verifier_mise_a_jour(Etat& etat)
{
    ResultatMiseAJour resultat;
    Reglage serveur = lire_serveur(etat.chemins.donnees_app);
    resultat.distant = serveur.mode != ModeConnexion::Local;
    // The switch is read in local mode only; for a remote agent bloquee stays false.
    if (!resultat.distant) {
        resultat.installee = lire_version_active(etat.chemins.dossier_installation);
        auto variable = plateforme::variable_environnement("KELO_NO_UPDATE");
        // A value that is not valid UTF-8 counts as unset, and the .env text below is treated
        // likewise.
        if (variable && !est_utf8(*variable))
            variable.reset();
        auto env = lire_fichier_si_present(etat.chemins.kelo_home / ".env");
        if (env && !est_utf8(*env))
            env.reset();
        resultat.bloquee = mises_a_jour_bloquees(variable, env);
    } else {
        resultat.installee = etat.lien_distant.avec([&](LienDistant& lien) {
            // The version known to the link comes first, then the one saved in the settings.
            return lien.version ? lien.version : lire_serveur(etat.chemins.donnees_app).version;
        });
    }

    auto publiee = lire_derniere_version();
    // Still a successful answer: disponible stays null, aJour false, and the reason goes into
    // message.
    if (!publiee) {
        resultat.message = fmt::format("Vérification impossible : {}", publiee.error().message());
        return en_json(resultat);
    }
    resultat.disponible = *publiee;
    // An unknown installed version is never up to date, while one newer than the published version
    // is.
    resultat.a_jour = resultat.installee && !plus_ancienne(*resultat.installee, *publiee);
    if (resultat.bloquee)
        resultat.message = "Mises à jour de Kelo désactivées sur cet ordinateur (KELO_NO_UPDATE).";
    return en_json(resultat);
}

}
