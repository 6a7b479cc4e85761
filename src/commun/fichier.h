#pragma once
#include "commun/erreur.h"
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

namespace fs = std::filesystem;

// The operating system's own wording of an error number: "{description} (os error {n})".
std::string texte_erreur_os(int numero);
// The same for the current errno.
Erreur erreur_os();

// The whole file as bytes; the system's error when it cannot be opened or read.
Resultat<std::string> lire_fichier(fs::path const& chemin);

// The whole file when it exists and can be read, else std::nullopt. Never fails.
std::optional<std::string> lire_fichier_si_present(fs::path const& chemin);

// The same for a file that must stay small: std::nullopt as well when it holds more than
// `taille_max` bytes, read no further than one byte past the limit. Never fails.
std::optional<std::string> lire_fichier_borne(fs::path const& chemin, std::size_t taille_max);

// Writes all of `contenu` to the open descriptor, retrying short writes and interruptions.
Resultat<void> ecrire_tout(int fd, std::string_view contenu);

// Creates (or truncates) `chemin` and writes `contenu` in one piece.
Resultat<void> ecrire_fichier(fs::path const& chemin, std::string_view contenu);

// Renames `temporaire` onto `cible`, replacing it. Writes nothing itself; on failure the
// temporary file stays where it is and the target keeps its content.
Resultat<void> ecrire_fichier_atomique(fs::path temporaire, fs::path cible);

// The usual temporary name: the target's file name with ".tmp" appended, in the same folder.
fs::path nom_temporaire(fs::path const& cible);

// Writes `contenu` to `nom_temporaire(cible)` then renames it onto `cible`.
// The caller creates the folder and serialises writers of the same target.
Resultat<void> remplacer_fichier(fs::path const& cible, std::string_view contenu);

// Creates a folder with its missing parents; an existing folder succeeds.
Resultat<void> creer_dossiers(fs::path const& dossier);

// A process-wide lock for one file, keyed by its path text, so the writers of one file
// (two settings writes, a journal append and its cut) never overlap.
std::unique_lock<std::mutex> verrouiller_fichier(fs::path const& chemin);

// The path as UTF-8 text (paths hold bytes on Linux; invalid bytes become U+FFFD).
std::string texte_chemin(fs::path const& chemin);

// Adds one to an eventfd's counter, which wakes whoever polls it (a full counter still does).
void reveiller(int eventfd);

}
