#pragma once
#include "commandes/dispatcheur.h"
#include "commun/erreur.h"
#include "commun/json.h"
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

struct Chemins;
struct Etat;

// What `ouvrir` asks of the system: the default browser for an address, the file manager for
// a folder, and a file shown selected in its folder. Each answers the system's own error text.
struct Ouvreur {
    std::function<Resultat<void>(std::string const& adresse)> adresse;
    std::function<Resultat<void>(std::filesystem::path const& dossier)> dossier;
    std::function<Resultat<void>(std::filesystem::path const& fichier)> reveler;
};

// The desktop's own opener (GIO and the file manager's D-Bus call; never a command line).
Ouvreur ouvreur_systeme();

// True when `cible`, made absolute and with its "." and ".." resolved, lies strictly inside
// `dossier` (whole components compared) and is an existing file, not a folder.
bool fichier_dans_dossier(std::filesystem::path const& cible, std::filesystem::path const& dossier);

// `ouvrir` on an explicit opener and exports folder: "site", "lien", "journaux", "donnees",
// "fichier" (compared exactly). Answers null once the system accepted, or the error text.
Resultat<json> ouvrir_avec(Ouvreur const& ouvreur, Chemins const& chemins, std::filesystem::path const& exports,
    std::string const& quoi, std::optional<std::string> const& cible);

// Command (task): opens the publisher's site, a web link, the data folder, the agent home or
// an exported file, through the system; does not wait for the opened program.
Resultat<json> ouvrir(Etat& etat, std::string const& quoi, std::optional<std::string> const& cible);

// Command (task): one desktop notification; null, or the notification service's error text.
// Does not look at the `notifications` setting: the page decides.
Resultat<json> notifier(std::string const& titre, std::string const& corps);

// What a restart needs of the shell, captured at start: the executable's path (an update may
// replace the file, the path stays), the command-line arguments after the program's name, and
// the shell's clean-up, which releases the single-instance guard.
struct Redemarrage {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    std::function<void()> liberer;
    // Takes the guard back when the new instance could not be started.
    std::function<void()> reprendre;
};

// Given once by the shell at start, on the event-loop thread.
void preparer_redemarrage(Redemarrage redemarrage);

// Command (at once, on the event-loop thread): runs the shell's clean-up, starts a new instance
// of the executable with the same arguments and ends this process with status 0, without the
// exit handler. Never answers, except with the system's error when the new instance cannot start.
Resultat<SansReponse> redemarrer_app();

// The same restart, with more "NAME=value" variables in the new instance's environment
// (the update trial marks the run that follows it).
Resultat<SansReponse> redemarrer_app_avec(std::vector<std::string> const& variables_en_plus);

}
