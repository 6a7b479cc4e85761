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

// The engine's processes keep glibc's first threshold for giving a large block a mapping of its own.
// glibc raises it to the size of each such block given back, so that the page's canvas buffers
// (hundreds of KB each, taken and given back at each visit of a page) then come from the main
// heap and stay there, freed between live blocks: 60 visits of the Lentille page left
// 9 MB more in the web process's main heap (bench/endurance.sh --lentille 60). With the threshold
// fixed they are mapped and given back to the system when freed. Call with
// regler_pour_le_moteur's constraints.
void regler_allocation_du_moteur();

// `environnement` ("NOM=valeur" each) without the variables regler_pour_le_moteur set.
std::vector<std::string> sans_reglages_du_moteur(std::vector<std::string> environnement);

// A context for launching the user's applications that leaves those variables out. The caller
// owns it (g_object_unref).
GAppLaunchContext* contexte_de_lancement();

// Opens `uri` with the user's default application for it, through that context. On failure,
// false and `erreur` set as GIO sets it.
bool lancer_application_par_defaut(char const* uri, GError** erreur);

}
