/*
 * Builds the text of the two launcher scripts, for sh and for Windows, and writes the sh one to
 * disk. Both scripts look up the active version in current.txt when they run, so their text
 * depends on the install folder alone.
 */
#include "installation/lanceur.h"
#include "commun/fichier.h"
#include <fmt/format.h>
#include <system_error>

namespace kelo {

// Nothing is expanded inside single quotes, so only the quote itself needs care: it closes the
// word, adds an escaped quote and reopens. An empty text gives '', still one word.
std::string citer_sh(std::string_view texte)
{
    std::string resultat = "'";
    for (char c : texte) {
        if (c == '\'')
            resultat += "'\\''";
        else
            resultat += c;
    }
    return resultat + "'";
}

// Doubled braces are fmt's escape for one. They group the read so that the shell's own complaint
// about a missing current.txt is silenced too; version then stays empty and the message is shown.
// exec hands the program's exit status straight to the caller.
std::string texte_lanceur_posix(std::string_view dossier_installation)
{
    // The folder is written in, not found from $0: the launcher may be reached through a link.
    return fmt::format("#!/bin/sh\n"
                       "# Lanceur Kelo, écrit par l'installeur Kelo. Ne pas modifier : il est régénéré à chaque mise à jour.\n"
                       "# kelo-prefixe: {}\n"
                       "dossier={}\n"
                       "version=\n"
                       "{{ read -r version < \"$dossier/current.txt\"; }} 2>/dev/null\n"
                       "if [ -z \"$version\" ]; then\n"
                       "  echo \"Kelo : version active introuvable. Relancez l'installeur Kelo.\" >&2\n"
                       "  exit 1\n"
                       "fi\n"
                       "exec \"$dossier/versions/$version/venv/bin/kelo\" \"$@\"\n",
        dossier_installation, citer_sh(dossier_installation));
}

// %~dp0 is the script's own folder, so the install folder appears only in the marker line. The
// variable is cleared first, or an inherited value would hide a missing current.txt.
std::string texte_lanceur_windows(std::string_view dossier_installation)
{
    std::string_view const lignes[] = {
        "@echo off",
        "rem Lanceur Kelo, ecrit par l'installeur Kelo. Ne pas modifier : il est regenere a chaque mise a jour.",
        "",
        "setlocal",
        "set \"KELO_VERSION_ACTIVE=\"",
        "set /p KELO_VERSION_ACTIVE=<\"%~dp0..\\current.txt\"",
        "if not defined KELO_VERSION_ACTIVE (",
        "  echo Kelo : version active introuvable. Relancez l'installeur Kelo. 1>&2",
        "  exit /b 1",
        ")",
        "\"%~dp0..\\versions\\%KELO_VERSION_ACTIVE%\\venv\\Scripts\\kelo.exe\" %*",
        "exit /b %ERRORLEVEL%",
    };
    std::string texte;
    for (std::size_t i = 0; i < std::size(lignes); ++i) {
        // Index 2 is the empty entry in the table, kept for the marker; inserting a line above it
        // means changing this number.
        if (i == 2)
            texte += fmt::format("rem kelo-prefixe: {}", dossier_installation);
        else
            texte += lignes[i];
        texte += "\r\n";
    }
    return texte;
}

Resultat<void> ecrire_lanceur(std::filesystem::path const& chemin_lanceur, std::string_view dossier_installation)
{
    std::filesystem::path provisoire = chemin_lanceur;
    provisoire += ".tmp";
    if (auto ecrit = ecrire_fichier(provisoire, texte_lanceur_posix(dossier_installation)); !ecrit)
        return ecrit;
    // The mode is set before the rename, so the launcher never appears under its final name
    // without its execute bits.
    std::error_code code;
    std::filesystem::permissions(provisoire, std::filesystem::perms(0755), code);
    if (code)
        return echec(texte_erreur_os(code.value()));
    return ecrire_fichier_atomique(provisoire, chemin_lanceur);
}

}
