#pragma once
#include "commun/erreur.h"
#include <cstddef>
#include <functional>
#include <string>

namespace kelo::plateforme {

// What decides the display GDK opens, read from the environment before GTK starts.
struct AccesAffichage {
    std::string gdk_backend;      // GDK_BACKEND
    std::string wayland_display;  // WAYLAND_DISPLAY
    std::string wayland_socket;   // WAYLAND_SOCKET
    std::string display;          // DISPLAY
    bool socket_wayland_par_defaut = false;  // $XDG_RUNTIME_DIR/wayland-0 exists
};

// True only when GDK is sure to open an X11 display: X11 is named first, or no Wayland
// compositor can be reached and an X11 display is named. Any doubt answers false.
bool affichage_x11_certain(AccesAffichage const& acces);

// Opens the display and initialises GTK. Fails when there is no display to open.
Resultat<void> initialiser_interface(int& argc, char**& argv);

// Runs `travail` once the event loop runs, then runs the loop until quitter_boucle.
void executer_boucle(std::function<void()> travail);

// Ends the event loop; callable on the main thread only.
void quitter_boucle();

// Calls `rappel` on the main thread when the process is asked to end (SIGTERM, SIGINT, SIGHUP).
void sur_demande_de_fin(std::function<void()> rappel);

// Runs `travail` on a new thread with a stack of `taille_pile` bytes and waits for it.
// Fails only when the thread cannot be created.
Resultat<void> executer_sur_fil(std::size_t taille_pile, std::function<void()> travail);

}
