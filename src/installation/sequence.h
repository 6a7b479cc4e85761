#pragma once
#include "commun/erreur.h"
#include "commun/taches.h"
#include "etat/etat.h"
#include "installation/outils.h"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// What the installation works with besides the paths: the pinned tools, the machine whose uv
// is fetched and the system's tar.
struct ReglagesInstallation {
    ReglagesOutils outils = reglages_outils();
    std::string machine = machine_courante();
    std::filesystem::path tar = "/usr/bin/tar";
};

// The settings the installation command reads when it starts one; tests point them at loopback.
ReglagesInstallation& reglages_installation();

struct OptionsSequence {
    Chemins chemins;
    // The version asked for, as received (untrimmed); none: the latest published one.
    std::optional<std::string> version;
    Signal const* annulation = nullptr;
    ReglagesInstallation reglages = reglages_installation();
};

// Installs, repairs or updates the agent: on a machine that uv is published for (else its
// refusal before anything is fetched or made), folders, version, checked archive, uv, the system's
// git and bash, the version folder, two "uv sync" runs at most, the start check, the markers,
// the switch of current.txt, the launcher, PATH, the clean-up and, when the agent runs its
// gateway as a task, its restart. Progress goes through `signaler_etape`. A cancel ends a
// download or a uv run at once (uv's whole process group is killed) with `erreur_annulation`.
// Blocks the calling task for minutes.
Resultat<void> installer_linux(OptionsSequence const& options);

// "3.14" when the release's pyproject.toml asks for python_version >= '3.14' (either quote),
// else "3.12", also when it cannot be read.
std::string version_python(std::filesystem::path const& dossier_version);

// The last line of a text, without its line end.
std::string sans_fin_de_ligne(std::string_view texte);

// A child's error output as lines (each without "\n" or "\r\n"), at most the last `n`.
std::vector<std::string> dernieres_lignes(std::string_view texte, std::size_t n);

// The last line that is not blank, as it stands; empty when none.
std::string derniere_ligne_non_vide(std::string_view texte);

// The arguments of one "uv sync" run; the first run also asks for the optional modules.
std::vector<std::string> arguments_uv_sync(std::filesystem::path const& dossier_version, std::string_view python,
    bool avec_optionnels);

// uv's environment: `herite` with VIRTUAL_ENV, PYTHONHOME and PYTHONPATH removed and uv's own
// variables set for the install folder and the version folder. Pure.
std::vector<std::string> environnement_uv(std::vector<std::string> herite, std::filesystem::path const& dossier_installation,
    std::filesystem::path const& dossier_version);

// ".kelo-installation" of a version.
std::string texte_marque_installation(std::string_view version, std::string_view source);

}
