#pragma once
#include "commun/protege.h"
#include "commun/taches.h"
#include "etat/lien_distant.h"
#include "etat/maj_en_attente.h"
#include "etat/suivi_passerelle.h"
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kelo {

// The five fixed paths, computed once at set-up and never changed.
struct Chemins {
    std::filesystem::path profil;
    std::filesystem::path kelo_home;
    std::filesystem::path dossier_installation;
    std::filesystem::path chemin_lanceur;
    std::filesystem::path donnees_app;
};

// What the machine tells about its folders; each absent lookup falls back as the paths' rules say.
struct SourcesChemins {
    std::optional<std::filesystem::path> profil;
    std::optional<std::filesystem::path> donnees_locales;
    std::optional<std::filesystem::path> donnees_itinerantes;
    std::optional<std::string> kelo_home; // the KELO_HOME variable as set
    std::filesystem::path temporaire;
};

// The application's identifier, which names its data folder and its credential entries.
inline constexpr char const* identifiant_application = "fr.kelo.desktop";

// The sources as this machine gives them.
SourcesChemins sources_chemins_systeme();

// Computes the five paths from `sources`. Pure: creates nothing, never fails.
Chemins calculer_chemins(SourcesChemins const& sources);

// Computes the paths from the machine and creates the data folder (a failure is ignored).
Chemins preparer_chemins();

// The running installation's control, shared by the installation task and Etat.
struct ControleInstallation {
    // Present while an installation runs; whoever takes it out and fires it asks it to stop.
    std::shared_ptr<Signal> annulation;
    bool en_cours = false;
};

// The one application state, built once at set-up and lent to every command.
// Each record is reached under its own lock, held for one short step, never two at once.
struct Etat {
    Chemins chemins;
    Protege<SuiviPasserelle> suivi_passerelle;
    std::shared_ptr<Protege<ControleInstallation>> controle_installation = std::make_shared<Protege<ControleInstallation>>();
    Protege<LienDistant> lien_distant;
    Protege<std::optional<MajEnAttente>> maj_en_attente;

    explicit Etat(Chemins c)
        : chemins(std::move(c))
    {
    }
};

}
