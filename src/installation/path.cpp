#include "installation/path.h"
#include "commun/fichier.h"
#include "installation/lanceur.h"
#include "plateforme/processus.h"
#include <system_error>
#include <fmt/format.h>

namespace kelo {

std::string ligne_profil_path(std::string_view dossier)
{
    std::string cite = citer_sh(dossier);
    return fmt::format("case \":$PATH:\" in *:{0}:*) ;; *) PATH={0}:\"$PATH\"; export PATH ;; esac # kelo-desktop", cite);
}

std::string profil_avec_path(std::string_view profil, std::string_view dossier)
{
    std::string ligne = ligne_profil_path(dossier);
    std::size_t debut = 0;
    while (debut < profil.size()) {
        std::size_t fin = profil.find('\n', debut);
        std::string_view courante = profil.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut);
        if (courante == ligne)
            return std::string(profil);
        if (fin == std::string_view::npos)
            break;
        debut = fin + 1;
    }
    std::string resultat(profil);
    if (!resultat.empty() && resultat.back() != '\n')
        resultat += '\n';
    return resultat + ligne + "\n";
}

bool ajouter_bin_au_path(std::filesystem::path const& profil, std::filesystem::path const& dossier)
{
    std::filesystem::path fichier = profil / ".profile";
    std::string ancien;
    std::error_code code;
    if (std::filesystem::exists(fichier, code)) {
        auto lu = lire_fichier(fichier);
        if (!lu)
            return false; // a profile we cannot read is never rewritten
        ancien = std::move(*lu);
    }
    std::string nouveau = profil_avec_path(ancien, dossier.string());
    if (nouveau == ancien)
        return true;
    // Only the addition is appended: the user's lines are never rewritten.
    auto ouvert = plateforme::FichierOuvert::ouvrir_en_ajout(fichier);
    return ouvert && ouvert->ecrire(std::string_view(nouveau).substr(ancien.size()));
}

}
