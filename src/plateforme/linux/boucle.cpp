#include "plateforme/boucle.h"
#include "commun/fichier.h"
#include <csignal>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

namespace kelo::plateforme {

Resultat<void> initialiser_interface(int& argc, char**& argv)
{
    // The view never composites on the GPU, yet the DMA-BUF renderer brings up EGL and Mesa
    // in the shell while the web context is made: without it the page paints about 50 ms
    // sooner (bench/demarrage). Set before any thread reads the environment; a value the
    // user gave is kept.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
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
