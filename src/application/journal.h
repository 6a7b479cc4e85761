#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include <cstdint>
#include <filesystem>

namespace kelo {

struct Etat;

// Past this size after an append the journal is cut back to its last lines.
inline constexpr std::uintmax_t taille_max_journal = 4'000'000;
inline constexpr std::size_t lignes_gardees_journal = 5000;

// Appends one entry (compact JSON, keys in byte order) to journal.jsonl in `dossier`, then cuts
// the file when it grew past the limit. Appends and cuts of one file never overlap.
// Fails with the system's own text.
Resultat<void> ajouter_au_journal(std::filesystem::path const& dossier, json const& entree);

// The last min(limite, 5000) non-blank lines that parse, oldest first. Never fails.
json lire_entrees_journal(std::filesystem::path const& dossier, std::uint64_t limite);

// Commands.
Resultat<json> ajouter_journal(Etat& etat, json const& entree);
Resultat<json> lire_journal(Etat& etat, std::uint64_t limite);

}
