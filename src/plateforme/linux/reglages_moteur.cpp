/*
 * Sets environment variables meant for the engine and keeps them away from other programs. Each
 * name set here is recorded in a list guarded by a mutex; copied environments and GIO launch
 * contexts are then cleared of those names.
 */
#include "plateforme/linux/reglages_moteur.h"
#include <algorithm>
#include <mutex>
#include <string_view>

namespace kelo::plateforme {

namespace {

// Never destroyed: a task still running at exit may start a child.
std::mutex& verrou()
{
    static auto* valeur = new std::mutex;
    return *valeur;
}

std::vector<std::string>& noms_regles()
{
    static auto* valeur = new std::vector<std::string>;
    return *valeur;
}

}

void regler_pour_le_moteur(char const* nom, char const* valeur)
{
    // A value already present wins and is not recorded, so it still reaches child programs.
    if (g_getenv(nom))
        return;
    g_setenv(nom, valeur, TRUE);
    std::lock_guard garde(verrou());
    noms_regles().emplace_back(nom);
}

void regler_allocation_du_moteur()
{
#ifdef __GLIBC__
    // The default first threshold; naming it is what stops glibc moving it.
    regler_pour_le_moteur("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072");
#endif
}

std::vector<std::string> sans_reglages_du_moteur(std::vector<std::string> environnement)
{
    std::lock_guard garde(verrou());
    auto const& noms = noms_regles();
    std::erase_if(environnement, [&](std::string const& variable) {
        // For "A=1" the name is "A"; without an equals sign the whole string is compared.
        std::string_view nom = std::string_view(variable).substr(0, variable.find('='));
        return std::ranges::find(noms, nom) != noms.end();
    });
    return environnement;
}

// The caller owns the returned context and must unref it. Only launches through it lose the names;
// this process keeps its variables.
GAppLaunchContext* contexte_de_lancement()
{
    GAppLaunchContext* contexte = g_app_launch_context_new();
    std::lock_guard garde(verrou());
    for (auto const& nom : noms_regles())
        g_app_launch_context_unsetenv(contexte, nom.c_str());
    return contexte;
}

bool lancer_application_par_defaut(char const* uri, GError** erreur)
{
    GAppLaunchContext* contexte = contexte_de_lancement();
    bool lance = g_app_info_launch_default_for_uri(uri, contexte, erreur);
    g_object_unref(contexte);
    return lance;
}

}
