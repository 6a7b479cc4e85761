#pragma once
#include <gio/gio.h>
#include <string>
#include <vector>

namespace kelo::plateforme {

// Settings the program gives itself, through its environment, for the web engine it embeds: the
// engine's processes inherit them. Programs started for the user (the agent, the browser a link
// opens, a file manager) get the environment the user gave instead.

// Sets `nom` to `valeur` unless the user gave it a value, and notes that the program set it. Call
// before any thread reads the environment.
void regler_pour_le_moteur(char const* nom, char const* valeur);

// `environnement` ("NOM=valeur" each) without the variables regler_pour_le_moteur set.
std::vector<std::string> sans_reglages_du_moteur(std::vector<std::string> environnement);

// A context for launching the user's applications that leaves those variables out. The caller
// owns it (g_object_unref).
GAppLaunchContext* contexte_de_lancement();

// Opens `uri` with the user's default application for it, through that context. On failure,
// false and `erreur` set as GIO sets it.
bool lancer_application_par_defaut(char const* uri, GError** erreur);

}
