#pragma once
#include "commun/erreur.h"
#include <filesystem>
#include <optional>
#include <string_view>

namespace kelo::plateforme {

// The name of the window-state file in the data folder.
inline constexpr std::string_view nom_fichier_etat_fenetre = ".window-state.json";

// The six kept properties of a window: size (inner, logical pixels), position, maximised,
// visible, decorated, full screen.
struct EtatFenetre {
    int largeur = 0;
    int hauteur = 0;
    int x = 0;
    int y = 0;
    bool agrandie = false;
    bool visible = true;
    bool decoree = true;
    bool plein_ecran = false;
};

// The saved state of the window `libelle`; std::nullopt when the file is missing, broken or
// has no usable entry for it. Never fails.
std::optional<EtatFenetre> lire_etat_fenetre(std::filesystem::path const& fichier, std::string_view libelle);

// Saves the state of `libelle`, keeping other windows' entries; written atomically.
Resultat<void> enregistrer_etat_fenetre(std::filesystem::path const& fichier, std::string_view libelle, EtatFenetre const& etat);

}
