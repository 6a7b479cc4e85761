#pragma once
#include "commun/erreur.h"
#include "etat/etat.h"
#include "plateforme/processus.h"
#include "plateforme/style_chemins.h"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

// A run of the agent's command line, prepared and not started: the program, its arguments,
// the variables set over the application's own environment, standard input on the null device.
struct CommandeKelo {
    // What the system starts: "cmd.exe" for a ".cmd" program in the Windows style.
    std::string programme;
    std::vector<std::string> arguments;
    // Set or replaced over the inherited environment, in this order.
    std::vector<std::pair<std::string, std::string>> variables;
    // The agent's program as the caller named it, for error sentences.
    std::filesystem::path programme_kelo;
    // Whether dropping the started child ends it; the gateway clears it.
    plateforme::FinALaLiberation fin = plateforme::FinALaLiberation::Tuer;
};

// Prepares a run of `programme` with the fixed child environment (KELO_HOME, PATH, NO_COLOR,
// TERM, PYTHONIOENCODING, PYTHONUTF8, KELO_DESKTOP). Starts nothing, never fails.
CommandeKelo commande_kelo(std::filesystem::path const& programme, Chemins const& chemins,
    std::vector<std::string> arguments);
// The same in an explicit style, with an explicit PATH for the child.
CommandeKelo commande_kelo(std::filesystem::path const& programme, Chemins const& chemins,
    std::vector<std::string> arguments, StyleChemins style, std::string path);

// Sets or replaces one variable of the command.
void definir_variable(CommandeKelo& commande, std::string nom, std::string valeur);

// The child's whole environment: `herite` ("NOM=valeur" each) with the command's variables
// replacing an inherited value in place or appended in their order. Pure.
std::vector<std::string> environnement_enfant(CommandeKelo const& commande, std::vector<std::string> herite);

// The launch options of the command over the application's current environment.
plateforme::OptionsLancement options_lancement(CommandeKelo const& commande);

// How a one-shot run that ended by itself went. A non-zero exit is not an error of the runner.
struct SortieCommande {
    bool succes = false;
    std::string sortie_standard; // decoded as UTF-8, each invalid sequence as U+FFFD
    std::string sortie_erreur;
};

// Runs the agent's command line once (with KELO_NO_UPDATE_CHECK=1) under a limit in whole
// seconds, reading both outputs while waiting. Blocks the calling task; holds no lock.
// Fails with `erreur_lancement_kelo`, `erreur_delai_kelo` (the child is ended), or the
// system's text when reading or waiting fails.
Resultat<SortieCommande> executer_kelo(std::filesystem::path const& programme, Chemins const& chemins,
    std::vector<std::string> const& arguments, std::uint64_t limite_secondes);

// "Impossible de lancer Kelo ({programme}) : {system text}".
Erreur erreur_lancement_kelo(std::filesystem::path const& programme, Erreur systeme);

// "Kelo n’a pas répondu en {limit} s ({arguments})."; the value of a secret setting is left out.
Erreur erreur_delai_kelo(std::uint64_t limite_secondes, std::vector<std::string> const& arguments);

// Writes one agent setting through "config set": nothing when the agent accepted it, else the
// sentence of `exiger_kelo`, of the runner, or "Kelo a refusé le réglage {key} : {summary}".
// A secret value echoed by the agent, and `secret` when given (a key written earlier that the
// agent may quote), are masked in the agent's output only: the program's own sentences stay
// whole. Blocks the calling task.
Resultat<void> ecrire_config_kelo(Chemins const& chemins, std::string const& cle, std::string const& valeur,
    std::optional<std::string_view> secret = std::nullopt);

// One line from the output: the last four non-blank lines of standard error (else standard
// output) joined by " · ", at most 400 characters.
std::string resumer_sortie(SortieCommande const& sortie);

// The PATH of child processes: the application's PATH with the install folder's "bin" added
// once. Computed by the first caller and kept for the life of the process. Thread-safe.
std::string const& path_augmente(Chemins const& chemins);

// The rule behind it, pure: entries split by the style, the launcher's folder appended, empty
// entries and repeats (compared as paths) dropped, joined by the style. None: PATH unset.
std::string augmenter_path(std::optional<std::string> const& path, std::string const& dossier_lanceur, StyleChemins style);

// True when the path's extension is exactly three characters and equals `extension`
// (three letters, no dot) with ASCII case ignored.
bool extension_est(std::filesystem::path const& chemin, std::string_view extension);

}
