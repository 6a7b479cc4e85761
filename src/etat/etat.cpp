/*
 * Turns what the machine reports about its folders into the paths the application works with.
 * Querying the machine, choosing the paths and creating the data folder are separate steps, so the
 * choice depends on its argument alone.
 */
#include "etat/etat.h"
#include "commun/fichier.h"
#include "plateforme/dossiers.h"

namespace kelo {

SourcesChemins sources_chemins_systeme()
{
    return SourcesChemins {
        .profil = plateforme::dossier_profil(),
        .donnees_locales = plateforme::dossier_donnees_locales(),
        .donnees_itinerantes = plateforme::dossier_donnees_itinerantes(),
        .kelo_home = plateforme::variable_environnement("KELO_HOME"),
        .temporaire = plateforme::dossier_temporaire(),
    };
}

Chemins calculer_chemins(SourcesChemins const& sources)
{
    Chemins chemins;
    chemins.donnees_app = sources.donnees_itinerantes ? *sources.donnees_itinerantes / identifiant_application
                                                      : sources.temporaire / "kelo-desktop";
    chemins.profil = sources.profil.value_or(".");
    // Needs the profile set just above: with neither folder reported, this gives ./AppData/Local,
    // relative to the working directory.
    std::filesystem::path locales = sources.donnees_locales.value_or(chemins.profil / "AppData" / "Local");
    // An empty KELO_HOME counts as unset. A set one moves this path alone: the installation folder
    // and launcher below still follow the local data folder.
    if (sources.kelo_home && !sources.kelo_home->empty())
        chemins.kelo_home = *sources.kelo_home;
    else
        chemins.kelo_home = locales / "kelo";
    chemins.dossier_installation = locales / "Programs" / "Kelo";
    chemins.chemin_lanceur = chemins.dossier_installation / "bin" / "kelo";
    return chemins;
}

Chemins preparer_chemins()
{
    Chemins chemins = calculer_chemins(sources_chemins_systeme());
    // The data folder is made at start even if nothing is written; a failure shows later, at the first write.
    (void)creer_dossiers(chemins.donnees_app);
    return chemins;
}

}
