#include "plateforme/fil_principal.h"
#include <deque>
#include <glib.h>
#include <mutex>

namespace kelo::plateforme {

namespace {

// One queue in front of GLib: g_main_context_invoke runs at once when called on the main
// thread but queues otherwise, which alone would let a main-thread job overtake earlier ones.
struct File {
    std::mutex mutex;
    std::deque<std::function<void()>> travaux;
    bool vidange_prevue = false;
};

File& file()
{
    static auto* valeur = new File; // never destroyed: tasks may still post while the process ends
    return *valeur;
}

gboolean vider(gpointer)
{
    for (;;) {
        std::function<void()> travail;
        {
            std::lock_guard verrou(file().mutex);
            if (file().travaux.empty()) {
                file().vidange_prevue = false;
                return G_SOURCE_REMOVE;
            }
            travail = std::move(file().travaux.front());
            file().travaux.pop_front();
        }
        travail();
    }
}

}

void sur_fil_principal(std::function<void()> travail)
{
    {
        std::lock_guard verrou(file().mutex);
        file().travaux.push_back(std::move(travail));
        if (file().vidange_prevue)
            return;
        file().vidange_prevue = true;
    }
    g_main_context_invoke(nullptr, vider, nullptr);
}

}
