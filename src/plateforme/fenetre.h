#pragma once
#include "commun/erreur.h"
#include "commun/pont.h"
#include "page/actifs.h"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelo::plateforme {

struct OptionsFenetre {
    std::string libelle;
    std::string titre;
    int largeur = 0;
    int hauteur = 0;
    int largeur_min = 0;
    int hauteur_min = 0;
    bool centree = true;
    std::uint8_t fond_rouge = 0;
    std::uint8_t fond_vert = 0;
    std::uint8_t fond_bleu = 0;
    bool redimensionnable = true;
    bool decorations = true;
    bool visible = true;
    // The page's address, and the origin from which navigation and messages are accepted.
    std::string adresse_page;
    std::string origine_page;
    // The served page (the custom scheme) and the configured policy for its HTML.
    TableActifs actifs;
    std::string csp;
    // The shell commands the page may call, by name without the "kelo:" prefix.
    std::vector<std::string> commandes_shell;
    // .window-state.json, and the web view's persistent data folder.
    std::filesystem::path fichier_etat;
    std::filesystem::path dossier_donnees_vue;
    // The view is built for WebDriver and handed to the automation session.
    bool automatisation = false;
    // An application command from the page; false when no command has that name.
    std::function<bool(MessagePage const& message, Repondeur const& repondeur)> sur_commande;
    // The window was closed (or, under automation, the view asked to close).
    std::function<void()> sur_fermeture;
};

// The main window and its web view. Every member is called on the GTK main thread.
class FenetrePrincipale {
public:
    virtual ~FenetrePrincipale() = default;
    // Un-minimises, shows and gives the focus, in this order.
    virtual void ramener() = 0;
    // Delivers an event to the page: window.__kelo_evenement(nom, charge), the payload
    // passed as a JSON text argument. Dropped while the page has no such function.
    virtual void emettre(std::string const& nom, std::string const& charge) = 0;
    // Writes the six properties to the window-state file.
    virtual Resultat<void> enregistrer_etat() = 0;
};

// Builds the window from `options`, restores its saved state (else centres it at its
// configured size) and loads the page. Main thread, after gtk_init.
Resultat<std::shared_ptr<FenetrePrincipale>> creer_fenetre_principale(OptionsFenetre options);

}
