/*
 * Decides whether a usable Kelo is on this computer by looking at the disk again on each call.
 * Three sources are asked in a fixed order: current.txt, which names the active version, then the
 * launcher, then the folders of PATH. The first one with something to say settles the answer, so a
 * damaged installation is reported as such and not hidden by another copy further on. trouver_kelo
 * and exiger_kelo both go through this search and differ only in what they make of an absent or
 * incomplete result.
 */
#include "agent/decouverte.h"
#include "agent/version.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include "plateforme/dossiers.h"
#include <fmt/format.h>
#include <system_error>

namespace kelo {

namespace {

constexpr std::string_view phrase_lanceur_seul = "la commande kelo existe, mais pas le programme qu’elle lance";

bool fichier_regulier(std::filesystem::path const& chemin)
{
    // With an error_code the query does not throw on a file system error; a path that cannot be
    // examined simply counts as no regular file.
    std::error_code erreur;
    return std::filesystem::is_regular_file(chemin, erreur);
}

bool dossier(std::filesystem::path const& chemin)
{
    std::error_code erreur;
    return std::filesystem::is_directory(chemin, erreur);
}

// Anything at the path counts, a dangling link included.
bool present(std::filesystem::path const& chemin)
{
    // symlink_status looks at the link itself, not its target. Any lookup error, such as a parent
    // folder that may not be read, gives false.
    std::error_code erreur;
    return std::filesystem::symlink_status(chemin, erreur).type() != std::filesystem::file_type::not_found && !erreur;
}

// The "home" line of pyvenv.cfg: the first whose key, trimmed, is exactly "home".
std::optional<std::string> base_environnement(std::filesystem::path const& pyvenv)
{
    auto contenu = lire_fichier_si_present(pyvenv);
    if (!contenu || !est_utf8(*contenu))
        return std::nullopt;
    std::string_view reste = *contenu;
    while (!reste.empty()) {
        std::size_t fin = reste.find('\n');
        std::string_view ligne = reste.substr(0, fin);
        // A last line without a newline leaves nothing to read, which ends the loop; otherwise the
        // view moves just past the newline.
        reste = fin == std::string_view::npos ? std::string_view() : reste.substr(fin + 1);
        std::size_t egal = ligne.find('=');
        if (egal == std::string_view::npos)
            continue;
        if (rogner(ligne.substr(0, egal)) == "home")
            return std::string(rogner(ligne.substr(egal + 1)));
    }
    return std::nullopt;
}

// Checks from the outside in (version folder, program, interpreter), so the phrase names the
// outermost thing missing.
InstallationKelo version_installee(Chemins const& chemins, std::string const& version, StyleChemins style)
{
    DispositionAgent const& d = disposition_agent(style);
    std::filesystem::path dossier_v = dossier_version(chemins.dossier_installation, version);
    if (!dossier(dossier_v))
        return InstallationKelo::incomplete(fmt::format("le dossier de Kelo {} a disparu", version));
    std::filesystem::path venv = dossier_v / "venv";
    std::filesystem::path programme = venv / d.dossier_programmes / d.programme;
    std::filesystem::path interprete = venv / d.dossier_programmes / d.interprete;
    if (!fichier_regulier(programme))
        return InstallationKelo::incomplete(fmt::format("l’environnement Python de Kelo {} est absent", version));
    // The interpreter may be a link that still exists after the Python behind it was removed, so
    // the folder named by "home" is checked too. Without a readable "home" line, the presence of
    // the interpreter is enough.
    auto base = base_environnement(venv / "pyvenv.cfg");
    if (!present(interprete) || (base && !dossier(*base)))
        return InstallationKelo::incomplete(fmt::format("le Python de Kelo {} est introuvable", version));
    return InstallationKelo::installee(KeloInstalle { programme });
}

}

std::filesystem::path dossier_version(std::filesystem::path const& dossier_installation, std::string_view version)
{
    return dossier_installation / "versions" / std::string(version);
}

bool est_lanceur_prefixe(std::filesystem::path const& chemin)
{
    auto contenu = lire_fichier_si_present(chemin);
    if (!contenu || !est_utf8(*contenu))
        return false;
    std::string_view reste = *contenu;
    while (true) {
        std::size_t fin = reste.find('\n');
        std::string_view ligne = reste.substr(0, fin);
        if (ligne.starts_with("# kelo-prefixe:") || ligne.starts_with("rem kelo-prefixe:"))
            return true;
        if (fin == std::string_view::npos)
            return false;
        // Steps over the line and its newline: with "#!/bin/sh" first, fin is 9 and 10 characters
        // go, so the next line starts at its first column.
        reste.remove_prefix(fin + 1);
    }
}

InstallationKelo localiser_kelo(Chemins const& chemins, std::optional<std::string> const& path, StyleChemins style)
{
    auto courant = lire_fichier_si_present(chemins.dossier_installation / "current.txt");
    if (courant && est_utf8(*courant)) {
        std::string version(rogner(*courant));
        if (!version_valide(version))
            return InstallationKelo::incomplete("le fichier current.txt de Kelo est illisible");
        return version_installee(chemins, version, style);
    }
    if (est_lanceur_prefixe(chemins.chemin_lanceur))
        return InstallationKelo::incomplete(std::string(phrase_lanceur_seul));
    if (!path)
        return InstallationKelo::absente();
    DispositionAgent const& d = disposition_agent(style);
    for (auto const& entree : decouper_liste_chemins(*path, style)) {
        // An empty entry joined to the program name would give a relative path, looked up in the
        // current folder.
        if (entree.empty())
            continue;
        std::filesystem::path candidat = std::filesystem::path(entree) / d.programme;
        if (!fichier_regulier(candidat))
            continue;
        // The first regular file with the program's name decides; later folders are not tried,
        // even when this one is only the launcher.
        if (est_lanceur_prefixe(candidat))
            return InstallationKelo::incomplete(std::string(phrase_lanceur_seul));
        return InstallationKelo::installee(KeloInstalle { candidat });
    }
    return InstallationKelo::absente();
}

InstallationKelo localiser_kelo(Chemins const& chemins)
{
    return localiser_kelo(chemins, plateforme::variable_environnement("PATH"), style_hote());
}

std::optional<KeloInstalle> trouver_kelo(Chemins const& chemins)
{
    InstallationKelo installation = localiser_kelo(chemins);
    // Only the installee factory fills this member, so absent and incomplete both come out as
    // none.
    return installation.kelo;
}

Resultat<KeloInstalle> exiger_kelo(Chemins const& chemins)
{
    InstallationKelo installation = localiser_kelo(chemins);
    if (installation.genre == InstallationKelo::Genre::Installee)
        return *installation.kelo;
    if (installation.genre == InstallationKelo::Genre::Incomplete)
        return echec(fmt::format("Kelo est installé sur cet ordinateur, mais incomplet : {}. Réparez l’installation "
                                 "(relancez Kelo Desktop, il le propose).",
            installation.phrase));
    return echec("Kelo n’est pas installé.");
}

}
