#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include "etat/maj_en_attente.h"
#include "maj/flux.h"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct Etat;

// What the self-updater needs of the application configuration.
struct ReglagesMaj {
    std::string version_actuelle;
    std::vector<std::string> flux; // feed addresses, tried in order
    std::string cle_publique;      // Base64 of the minisign public-key file
    std::string plateforme;        // the feed's key for this machine ("linux-x86_64")
    std::filesystem::path executable; // the program file to replace
};

// The settings of this build (configuration, this machine's platform key, the program's path).
ReglagesMaj reglages_maj_application();

// The test feed of KELO_DESKTOP_MAJ_URL when it is https on 127.0.0.1 or localhost, else nothing.
std::optional<std::string> url_mise_a_jour();

// The platform key of this machine in the feed ("linux-x86_64", "linux-aarch64").
std::string plateforme_maj();

// Sends "kelo://maj-app" with {etape, recu, total}.
void emettre_maj_app(std::string_view etape, std::uint64_t recu, std::optional<std::uint64_t> total);

// Asks the feed; gives InfoMajApp and, when an update is found, keeps it in `maj_en_attente`.
// Never fails: a failed check is told in `message`.
json chercher_mise_a_jour_app(Etat& etat, ReglagesMaj const& reglages);

// Downloads, verifies and installs the pending update (consumed whatever happens), with progress.
Resultat<void> installer_mise_a_jour_app(Etat& etat, ReglagesMaj const& reglages);

// The update trial at start: check, install, write maj-essai.json, then `relancer`.
void essayer_maj_app(Etat& etat, ReglagesMaj const& reglages, std::function<void()> const& relancer);

// The exact content of maj-essai.json for one outcome: compact, keys in alphabetical order.
std::string texte_essai_maj(std::optional<std::string> const& erreur, std::string_view etape,
    std::optional<std::string> const& version);

// Whether set-up starts the trial: KELO_DESKTOP_MAJ_ESSAI is exactly "installer", an accepted
// test feed is given, and this run is not the restart that followed a trial.
bool essai_maj_demande();

// The installation command with explicit settings: refused while the agent is being installed;
// a failure answers its whole chain of messages.
Resultat<json> installer_maj_app_selon(Etat& etat, ReglagesMaj const& reglages);

// Commands, with this build's settings.
Resultat<json> verifier_maj_app(Etat& etat);
Resultat<json> installer_maj_app(Etat& etat);

}
