#include "plateforme/fil_principal.h"
#include <deque>
#include <glib.h>
#include <mutex>

namespace kelo::plateforme {

namespace {

// One queue in front of GLib: a job run at once on the main thread must not overtake jobs
// that other threads handed over before it.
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
    // Not g_main_context_invoke alone: from a worker thread, while no loop holds the default
    // context (before the loop starts, after it ends), it would run the job on that worker.
    GMainContext* contexte = g_main_context_default();
    if (g_main_context_is_owner(contexte)) {
        vider(nullptr);
        return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, vider, nullptr, nullptr);
    g_source_attach(source, contexte);
    g_source_unref(source);
}

}
