/*
 * Makes the launcher callable by its name, through a link in the user's ".local/bin" or through a
 * line in ".profile". rendre_lanceur_accessible leads: it examines PATH and the present "kelo"
 * entry, lets a pure function choose, then acts, falling back to the profile when the link fails.
 * The profile's new text is computed whole first, and only what was added at its end is written.
 */
#include "installation/path.h"
#include "agent/decouverte.h"
#include "commun/fichier.h"
#include "installation/lanceur.h"
#include "plateforme/processus.h"
#include "plateforme/style_chemins.h"
#include <fmt/format.h>
#include <system_error>

namespace kelo {

std::string ligne_profil_path(std::string_view dossier)
{
    std::string cite = citer_sh(dossier);
    // The colons around $PATH let its first and last entries match like the middle ones, and keep
    // "/a/b" from matching inside "/a/bc".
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
        // A last line without a newline has been compared by now, so the search can end.
        if (fin == std::string_view::npos)
            break;
        debut = fin + 1;
    }
    std::string resultat(profil);
    // Without this the addition would be glued to an unfinished last line: "a" becomes "a", a
    // newline, then the new line.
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
    // profil_avec_path returns the old text as an exact prefix, so cutting `ancien.size()` bytes
    // leaves just the addition, including the newline that may come first.
    return ouvert && ouvert->ecrire(std::string_view(nouveau).substr(ancien.size()));
}

namespace {

namespace fs = std::filesystem;

fs::path lien_local_bin(fs::path const& profil) { return profil / ".local" / "bin" / "kelo"; }

}

bool local_bin_sur_path(std::optional<std::string> const& path, fs::path const& profil)
{
    if (!path)
        return false;
    // The comparison is on normalised text: links are not resolved and "~" is not expanded.
    fs::path attendu = (profil / ".local" / "bin").lexically_normal();
    for (auto const& entree : decouper_liste_chemins(*path, StyleChemins::Posix)) {
        if (entree.empty())
            continue; // an empty entry is the working folder, never the user's own
        fs::path chemin = fs::path(entree).lexically_normal();
        // "/home/a/.local/bin/" keeps its final slash when normalised and so has an empty file
        // name; its parent is the same folder without the slash.
        if (!chemin.has_filename())
            chemin = chemin.parent_path();
        if (chemin == attendu)
            return true;
    }
    return false;
}

AccesLanceur choisir_acces_lanceur(bool sur_path, EntreeLocalBin entree)
{
    return sur_path && entree != EntreeLocalBin::Etrangere ? AccesLanceur::LienLocalBin : AccesLanceur::LigneProfil;
}

EntreeLocalBin examiner_local_bin(fs::path const& profil, fs::path const& chemin_lanceur)
{
    fs::path lien = lien_local_bin(profil);
    std::error_code code;
    // Does not follow the link, so one whose target is gone is still seen as a link, not as a free
    // place.
    auto etat = fs::symlink_status(lien, code);
    // "No such file" may come with the code set and still means free. Any other error counts as
    // foreign, so an entry that could not be examined is not replaced.
    if (code || etat.type() == fs::file_type::not_found)
        return code && code != std::errc::no_such_file_or_directory ? EntreeLocalBin::Etrangere : EntreeLocalBin::Absente;
    if (etat.type() == fs::file_type::symlink) {
        fs::path cible = fs::read_symlink(lien, code);
        if (code)
            return EntreeLocalBin::Etrangere;
        // A relative target starts from the link's folder, not from the working folder.
        if (cible.is_relative())
            cible = lien.parent_path() / cible;
        // A link to a launcher of an earlier install folder is ours too.
        bool notre = cible.lexically_normal() == chemin_lanceur.lexically_normal() || est_lanceur_prefixe(lien);
        return notre ? EntreeLocalBin::Notre : EntreeLocalBin::Etrangere;
    }
    if (etat.type() == fs::file_type::regular && est_lanceur_prefixe(lien))
        return EntreeLocalBin::Notre;
    return EntreeLocalBin::Etrangere;
}

AccesLanceur rendre_lanceur_accessible(fs::path const& profil, fs::path const& chemin_lanceur,
    std::optional<std::string> const& path)
{
    auto choix = choisir_acces_lanceur(local_bin_sur_path(path, profil), examiner_local_bin(profil, chemin_lanceur));
    if (choix == AccesLanceur::LienLocalBin) {
        fs::path lien = lien_local_bin(profil);
        fs::path provisoire = lien;
        provisoire += ".tmp";
        std::error_code code;
        fs::create_directories(lien.parent_path(), code);
        // create_symlink refuses a name already taken, so a leftover must go first. Errors here
        // and from the folder's creation go unread: the link's creation sets the code anew and
        // fails by itself if either matters.
        fs::remove(provisoire, code);
        fs::create_symlink(chemin_lanceur, provisoire, code);
        if (!code) {
            // rename(2) replaces a link or a file of ours in one step; the launcher stays reachable.
            fs::rename(provisoire, lien, code);
            if (!code)
                return AccesLanceur::LienLocalBin;
            fs::remove(provisoire, code);
        }
    }
    return ajouter_bin_au_path(profil, chemin_lanceur.parent_path()) ? AccesLanceur::LigneProfil : AccesLanceur::Aucun;
}

}
