#pragma once
#include "commun/erreur.h"
#include <filesystem>
#include <string>
#include <string_view>

namespace kelo {

// The launcher "bin/kelo": a POSIX sh script that reads the active version from current.txt
// at every run (so a switch never rewrites it) and runs that version's program with the
// caller's arguments; without an active version it says so in French and exits 1. It carries
// "# kelo-prefixe: {folder}" so the discovery knows it for the installer's. Pure.
std::string texte_lanceur_posix(std::string_view dossier_installation);

// The Windows launcher "kelo.cmd": twelve lines, each ended by CR LF. Pure.
std::string texte_lanceur_windows(std::string_view dossier_installation);

// Writes the launcher through "{launcher}.tmp" then a rename, mode 0755.
Resultat<void> ecrire_lanceur(std::filesystem::path const& chemin_lanceur, std::string_view dossier_installation);

// `texte` as one sh word: single-quoted, each single quote written '\''.
std::string citer_sh(std::string_view texte);

}
