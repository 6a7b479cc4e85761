#include "plateforme/collecte.h"
#include <csignal>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

namespace kelo::plateforme {

namespace {

void collecter_dans(GtkWidget* widget, gpointer)
{
    if (WEBKIT_IS_WEB_VIEW(widget)) {
        webkit_web_context_garbage_collect_javascript_objects(webkit_web_view_get_context(WEBKIT_WEB_VIEW(widget)));
        return;
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), collecter_dans, nullptr);
}

gboolean collecter(gpointer)
{
    GList* fenetres = gtk_window_list_toplevels();
    for (GList* f = fenetres; f; f = f->next)
        collecter_dans(GTK_WIDGET(f->data), nullptr);
    g_list_free(fenetres);
    malloc_trim(0);
    return G_SOURCE_CONTINUE;
}

}

void collecter_sur_signal()
{
    g_unix_signal_add(SIGUSR1, collecter, nullptr);
}

}
