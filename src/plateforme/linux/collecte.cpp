#include "plateforme/collecte.h"
#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <glib-unix.h>
#include <malloc.h>

namespace kelo::plateforme {

static_assert(signal_collecte == SIGUSR2);

void une_seule_arene_c() { mallopt(M_ARENA_MAX, 1); }

TasC lire_tas_c()
{
    // Summed over every arena; blocks taken straight from the system (hblkhd) are in use too.
    struct mallinfo2 info = mallinfo2();
    return { .en_usage = info.uordblks + info.hblkhd, .libre = info.fordblks };
}

std::string ligne_tas_c(TasC const& tas) { return fmt::format("kelo-desktop: tas C {} {}\n", tas.en_usage, tas.libre); }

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
        std::fputs(ligne_tas_c(lire_tas_c()).c_str(), stderr);
        return G_SOURCE_CONTINUE;
    }, nullptr);
    return true;
}

}
