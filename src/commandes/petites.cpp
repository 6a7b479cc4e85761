/*
 * Serves the small commands that reach the desktop: opening things, showing a notification and
 * restarting the application. Opening goes through an Ouvreur passed as a value, so the rules on
 * what may be opened stay apart from the system calls that open it. Restarting relies on a
 * process-wide record which preparer_redemarrage must fill beforehand; until then the command
 * answers an error.
 */
#include "commandes/petites.h"
#include "application/sortie.h"
#include "commun/utf8.h"
#include "commun/fichier.h"
#include "conversations/export.h"
#include "etat/etat.h"
#include "installation/telechargement.h"
#include "plateforme/explorateur.h"
#include "plateforme/notifications.h"
#include "plateforme/ouvreur.h"
#include "plateforme/processus.h"
#include <fmt/format.h>
#include <memory>
#include <system_error>

namespace kelo {

namespace {

// Shared by a missing target, one outside the exports folder and one that is not a regular file,
// so the reply does not tell them apart.
constexpr char const* fichier_absent = "Ce fichier n’est plus là.";

std::filesystem::path chemin_resolu(std::filesystem::path const& chemin)
{
    std::error_code ignore;
    std::filesystem::path absolu = std::filesystem::absolute(chemin, ignore);
    // On failure the error_code overload answers an empty path; the path as given is then used.
    if (absolu.empty())
        absolu = chemin;
    // Works on the text of the path: "/a/b/../c" becomes "/a/c".
    absolu = absolu.lexically_normal();
    // "/a/b/" and "/a/b" name the same folder; the empty last component would not compare.
    if (!absolu.has_filename() && absolu.has_relative_path())
        absolu = absolu.parent_path();
    return absolu;
}

Resultat<json> nul_ou_erreur(Resultat<void> const& resultat)
{
    if (!resultat)
        return std::unexpected(resultat.error());
    return json(nullptr);
}

// Kept for the life of the process once the shell has given it.
Redemarrage*& redemarrage_prepare()
{
    static Redemarrage* valeur = nullptr;
    return valeur;
}

}

// Each member forwards to one platform call; ouvrir_avec accepts any other set of functions in its
// place.
Ouvreur ouvreur_systeme()
{
    return Ouvreur {
        .adresse = [](std::string const& adresse) { return plateforme::ouvrir_adresse(adresse); },
        .dossier = [](std::filesystem::path const& dossier) { return plateforme::ouvrir_dossier(dossier); },
        .reveler = [](std::filesystem::path const& fichier) { return plateforme::reveler_fichier(fichier); },
    };
}

bool fichier_dans_dossier(std::filesystem::path const& cible, std::filesystem::path const& dossier)
{
    std::filesystem::path fichier = chemin_resolu(cible);
    std::filesystem::path parent = chemin_resolu(dossier);
    auto f = fichier.begin();
    // Walks both paths component by component. With "/x/exports" as the folder, "/x/exports/a.md"
    // passes, while "/x/exports2/a.md" stops at the third component, which a plain text prefix
    // would have let through.
    for (auto d = parent.begin(); d != parent.end(); ++d, ++f)
        if (f == fichier.end() || *f != *d)
            return false;
    // The target has run out together with the folder: it is the folder itself, not something
    // inside it.
    if (f == fichier.end())
        return false;
    // With an error_code, a missing or unreadable file answers false instead of throwing.
    std::error_code erreur;
    return std::filesystem::is_regular_file(fichier, erreur);
}

Resultat<json> ouvrir_avec(Ouvreur const& ouvreur, Chemins const& chemins, std::filesystem::path const& exports,
    std::string const& quoi, std::optional<std::string> const& cible)
{
    // Checked ahead of every kind, even those that ignore the target; an absent target counts as
    // empty text.
    if (auto admise = refuser_caractere_nul(cible.value_or(""), "Ce qui est à ouvrir"); !admise)
        return std::unexpected(std::move(admise).error());
    if (quoi == "site")
        return nul_ou_erreur(ouvreur.adresse(fmt::format("https://{}", hote_site_editeur)));
    if (quoi == "lien") {
        if (!cible || !(cible->starts_with("https://") || cible->starts_with("http://")))
            return echec("Seuls les liens web peuvent être ouverts.");
        return nul_ou_erreur(ouvreur.adresse(*cible));
    }
    if (quoi == "journaux" || quoi == "donnees") {
        std::filesystem::path const& dossier = quoi == "journaux" ? chemins.donnees_app : chemins.kelo_home;
        // A folder that cannot be made is left for the file manager to report.
        (void)creer_dossiers(dossier);
        return nul_ou_erreur(ouvreur.dossier(dossier));
    }
    if (quoi == "fichier") {
        if (!cible || !fichier_dans_dossier(*cible, exports))
            return echec(fichier_absent);
        // The path shown is resolved the same way as the one just checked, so a relative target
        // means the same file in both places.
        return nul_ou_erreur(ouvreur.reveler(chemin_resolu(*cible)));
    }
    return echec(fmt::format("Ouverture inconnue : {}", quoi));
}

Resultat<json> ouvrir(Etat& etat, std::string const& quoi, std::optional<std::string> const& cible)
{
    return ouvrir_avec(ouvreur_systeme(), etat.chemins, dossier_exports(), quoi, cible);
}

Resultat<json> notifier(std::string const& titre, std::string const& corps)
{
    // Both texts are checked before anything is shown, and the first refusal names the text at
    // fault.
    for (auto [texte, sujet] : { std::pair { &titre, "Le titre de la notification" }, std::pair { &corps, "Le texte de la notification" } })
        if (auto admis = refuser_caractere_nul(*texte, sujet); !admis)
            return std::unexpected(std::move(admis).error());
    return nul_ou_erreur(plateforme::afficher_notification(titre, corps));
}

void preparer_redemarrage(Redemarrage redemarrage)
{
    // A second call replaces the first record; deleting the initial null pointer does nothing.
    delete redemarrage_prepare();
    redemarrage_prepare() = new Redemarrage(std::move(redemarrage));
}

Resultat<SansReponse> redemarrer_app() { return redemarrer_app_avec({}); }

Resultat<SansReponse> redemarrer_app_avec(std::vector<std::string> const& variables_en_plus)
{
    Redemarrage const* redemarrage = redemarrage_prepare();
    if (!redemarrage)
        return echec("Le redémarrage n’est pas disponible.");
    // The guard goes first, so the new instance does not hand over to this one.
    if (redemarrage->liberer)
        redemarrage->liberer();
    plateforme::OptionsLancement options;
    options.programme = redemarrage->executable.string();
    options.arguments = redemarrage->arguments;
    options.environnement = plateforme::environnement_actuel();
    for (auto const& variable : variables_en_plus) {
        // A name already set would otherwise keep its old value: the first entry wins.
        std::string prefixe = variable.substr(0, variable.find('=') + 1);
        std::erase_if(options.environnement, [&](std::string const& v) { return v.starts_with(prefixe); });
        options.environnement.push_back(variable);
    }
    options.fin = plateforme::FinALaLiberation::Laisser;
    auto nouvelle = plateforme::Processus::lancer(options);
    if (!nouvelle) {
        // This instance goes on: it must guard the single instance again, and say why it stayed.
        if (redemarrage->reprendre)
            redemarrage->reprendre();
        std::fprintf(stderr, "kelo-desktop: redémarrage impossible : %s\n", nouvelle.error().pour_journal().c_str());
        return std::unexpected(std::move(nouvelle).error());
    }
    // Reached once the new process exists, so a failed launch never costs the user the running
    // instance.
    terminer_processus(0);
}

}
