#include "plateforme/boucle.h"
#include "commun/fichier.h"
#include "plateforme/linux/reglages_moteur.h"
#include <EGL/egl.h>
#include <csignal>
#include <filesystem>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <optional>
#include <pthread.h>
#include <string>

namespace kelo::plateforme {

namespace {

std::string variable(char const* nom)
{
    char const* valeur = g_getenv(nom);
    return valeur ? valeur : "";
}

AccesAffichage acces_affichage()
{
    AccesAffichage acces{
        .gdk_backend = variable("GDK_BACKEND"),
        .wayland_display = variable("WAYLAND_DISPLAY"),
        .wayland_socket = variable("WAYLAND_SOCKET"),
        .display = variable("DISPLAY"),
    };
    if (auto dossier = variable("XDG_RUNTIME_DIR"); !dossier.empty()) {
        std::error_code erreur;
        acces.socket_wayland_par_defaut = std::filesystem::exists(std::filesystem::path(dossier) / "wayland-0", erreur);
    }
    return acces;
}

// The view paints in software (vue.cpp), so this process draws nothing with OpenGL; yet on
// X11, GDK probes GLX when the display opens and WebKit's side of the view opens an EGL
// display, each loading Mesa's driver and LLVM with it: about 20 MB and their loading time.
// GDK is told to leave GL alone, and the EGL library is made to find no driver here: it reads
// its list once, at its first call, so the list is emptied for that call only and the web
// process, which needs its EGL display, starts later with the environment the user gave.
// Under Wayland nothing is changed: the view's side there was not measured without EGL.
void ecarter_gl_du_shell()
{
    if (!affichage_x11_certain(acces_affichage()))
        return;
    regler_pour_le_moteur("GDK_GL", "disable");
    char const* nom = "__EGL_VENDOR_LIBRARY_FILENAMES";
    char const* valeur = g_getenv(nom);
    std::optional<std::string> avant = valeur ? std::optional<std::string>(valeur) : std::nullopt;
    g_setenv(nom, "", TRUE);
    eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (avant)
        g_setenv(nom, avant->c_str(), TRUE);
    else
        g_unsetenv(nom);
}

}

Resultat<void> initialiser_interface(int& argc, char**& argv)
{
    // The view never composites on the GPU, yet the DMA-BUF renderer brings up EGL and Mesa
    // in the shell while the web context is made: without it the page paints about 50 ms
    // sooner (bench/demarrage). Set before any thread reads the environment; a value the
    // user gave is kept.
    regler_pour_le_moteur("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    // The page is an interface, not a computation: without JavaScriptCore's optimising tiers the
    // program holds 12 MB less 5 s after its first paint (bench/demarrage); the mark costs the
    // same (bench/marque) and a long thread's first frame, the one heavy render, takes a few
    // milliseconds more (bench/fil-long). The web process inherits this; a value the user gave
    // is kept.
    regler_pour_le_moteur("JSC_useDFGJIT", "0");
    regler_allocation_du_moteur();
    ecarter_gl_du_shell();
    // GLib deadlocks when a pool thread registers one of these types (the desktop portal's
    // bus connection does) while the GTK thread is in a class initialiser that needs it (the
    // web view's data manager does): registered here, before any thread uses them.
    for (GType type : { G_TYPE_SOCKET_ADDRESS, G_TYPE_INET_ADDRESS, G_TYPE_INET_SOCKET_ADDRESS, G_TYPE_PROXY_ADDRESS,
             G_TYPE_NETWORK_ADDRESS, G_TYPE_SOCKET, G_TYPE_SOCKET_CLIENT, G_TYPE_SOCKET_CONNECTION })
        g_type_ensure(type);
    if (!gtk_init_check(&argc, &argv))
        return echec("cannot open the display");
    return {};
}

void executer_boucle(std::function<void()> travail)
{
    auto* tache = new std::function<void()>(std::move(travail));
    g_idle_add_full(G_PRIORITY_HIGH, [](gpointer donnees) -> gboolean {
        auto* tache = static_cast<std::function<void()>*>(donnees);
        (*tache)();
        delete tache;
        return G_SOURCE_REMOVE;
    }, tache, nullptr);
    gtk_main();
}

void quitter_boucle()
{
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

void sur_demande_de_fin(std::function<void()> rappel)
{
    static auto* rappel_fin = new std::function<void()>;
    *rappel_fin = std::move(rappel);
    for (int signal : { SIGTERM, SIGINT, SIGHUP })
        g_unix_signal_add(signal, [](gpointer) -> gboolean {
            if (*rappel_fin)
                (*rappel_fin)();
            return G_SOURCE_CONTINUE;
        }, nullptr);
}

Resultat<void> executer_sur_fil(std::size_t taille_pile, std::function<void()> travail)
{
    pthread_attr_t attributs;
    pthread_attr_init(&attributs);
    pthread_attr_setstacksize(&attributs, taille_pile);
    pthread_t fil;
    int erreur = pthread_create(&fil, &attributs, [](void* donnees) -> void* {
        (*static_cast<std::function<void()>*>(donnees))();
        return nullptr;
    }, &travail);
    pthread_attr_destroy(&attributs);
    if (erreur != 0)
        return echec(texte_erreur_os(erreur));
    pthread_join(fil, nullptr);
    return {};
}

}
