#include "plateforme/collecte.h"
#include <csignal>
#include <glib-unix.h>
#include <malloc.h>

namespace kelo::plateforme {

void rendre_memoire_sur_signal()
{
    g_unix_signal_add(SIGUSR1, +[](gpointer) -> gboolean {
        malloc_trim(0);
        return G_SOURCE_CONTINUE;
    }, nullptr);
}

}
