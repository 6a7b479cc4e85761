#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// The name of the configuration file at the root of the sources; messages about the
// configuration name it.
inline constexpr std::string_view nom_fichier_configuration = "kelo-desktop.conf.json";

struct CouleurRvb {
    std::uint8_t rouge = 0;
    std::uint8_t vert = 0;
    std::uint8_t bleu = 0;
};

// One window entry of the configuration.
struct ConfigurationFenetre {
    std::string libelle;
    bool ouverte_au_demarrage = false;
    std::string page;
    std::string titre;
    int largeur = 0;
    int hauteur = 0;
    int largeur_min = 0;
    int hauteur_min = 0;
    bool centree = true;
    CouleurRvb fond;
    bool redimensionnable = true;
    bool decorations = true;
    bool visible = true;
    bool plein_ecran = false;
    bool agrandie = false;
};

struct VersionSemantique {
    std::uint64_t majeure = 0;
    std::uint64_t mineure = 0;
    std::uint64_t correctif = 0;
};

// The application's fixed description, compiled into the program.
struct Configuration {
    std::string nom_produit;
    std::string nom_programme;
    std::string version;
    VersionSemantique version_analysee;
    std::string description;
    std::string identifiant;
    std::vector<ConfigurationFenetre> fenetres;
    std::string csp;
    // Present only in development builds: the page then comes from the development server.
    std::optional<std::string> url_developpement;
    // The shell's own commands granted to the main window's page ("glisser", …).
    std::vector<std::string> commandes_shell;
    std::vector<std::string> flux_mise_a_jour;
    std::string cle_publique_mise_a_jour;
};

// Reads "x.y.z" with three decimal numbers and nothing else.
Resultat<VersionSemantique> analyser_version(std::string_view texte);

// Checks a minisign public key as the updater takes it: Base64 of the two-line key file
// (an "untrusted comment:" line, then the Ed25519 key line).
Resultat<void> verifier_cle_publique(std::string_view base64);

// Builds and checks the record from the configuration file's JSON. Every refusal names
// the offending key. The window list must hold exactly one entry, labelled "principale".
Resultat<Configuration> analyser_configuration(json const& source);

// The window with exactly that label, or nullptr.
ConfigurationFenetre const* trouver_fenetre(Configuration const& configuration, std::string_view libelle);

}
