#include "plateforme/collecte.h"
#include <csignal>
#include <glib-unix.h>
#include <malloc.h>

namespace kelo::plateforme {

static_assert(signal_collecte == SIGUSR2);

bool rendre_memoire_sur_signal()
{
    // Taking a signal a library already handles would silently break it.
    struct sigaction actuelle {};
    if (sigaction(signal_collecte, nullptr, &actuelle) != 0)
        return false;
    bool const libre = !(actuelle.sa_flags & SA_SIGINFO) && actuelle.sa_handler == SIG_DFL;
    if (!libre)
        return false;
    g_unix_signal_add(signal_collecte, +[](gpointer) -> gboolean {
        malloc_trim(0);
        return G_SOURCE_CONTINUE;
    }, nullptr);
    return true;
}

}
