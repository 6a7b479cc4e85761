/*
 * Runs work on detached threads and lets callers wait for it, with or without a time limit. Work
 * started by lancer_tache is counted in one process-wide counter, which attendre_fin_taches
 * watches until it reaches zero. Signal and Reveil both pair a flag with a condition variable, but
 * a fired Signal stays fired while a wait on Reveil clears its flag. finir_au_plus_tard stays
 * outside the counter and gives each call its own shared state.
 */
#include "commun/taches.h"
#include "commun/incidents.h"
#include <atomic>
#include <thread>

namespace kelo {

namespace {

struct Compteur {
    std::mutex mutex;
    std::condition_variable condition;
    std::size_t en_cours = 0;
};

Compteur& compteur()
{
    // Never destroyed: detached tasks may still finish while static objects are torn down.
    static Compteur* valeur = new Compteur;
    return *valeur;
}

}

void lancer_tache(std::function<void()> travail)
{
    {
        // Counted before the thread exists, so a wait that begins right after lancer_tache returns
        // already sees this task.
        std::lock_guard verrou(compteur().mutex);
        ++compteur().en_cours;
    }
    std::thread([travail = std::move(travail)]() mutable {
        // The destructor lowers the count once executer_protege is done, whichever way the work
        // ended.
        struct Fin {
            ~Fin()
            {
                std::lock_guard verrou(compteur().mutex);
                --compteur().en_cours;
                compteur().condition.notify_all();
            }
        } fin;
        // Only this task ends on an exception: it is reported and the count stays right.
        executer_protege("tâche", travail);
    }).detach();
}

std::size_t taches_en_cours()
{
    std::lock_guard verrou(compteur().mutex);
    return compteur().en_cours;
}

bool attendre_fin_taches(std::chrono::milliseconds limite)
{
    std::unique_lock verrou(compteur().mutex);
    return compteur().condition.wait_for(verrou, limite, [] { return compteur().en_cours == 0; });
}

void Signal::declencher()
{
    {
        std::lock_guard verrou(m_mutex);
        m_declenche = true;
    }
    m_condition.notify_all();
}

bool Signal::declenche() const
{
    std::lock_guard verrou(m_mutex);
    return m_declenche;
}

bool Signal::attendre(std::chrono::milliseconds limite) const
{
    std::unique_lock verrou(m_mutex);
    return m_condition.wait_for(verrou, limite, [this] { return m_declenche; });
}

void Signal::attendre() const
{
    std::unique_lock verrou(m_mutex);
    m_condition.wait(verrou, [this] { return m_declenche; });
}

void Reveil::sonner()
{
    {
        std::lock_guard verrou(m_mutex);
        m_sonne = true;
    }
    m_condition.notify_all();
}

bool Reveil::attendre(std::chrono::milliseconds limite)
{
    std::unique_lock verrou(m_mutex);
    bool sonne = m_condition.wait_for(verrou, limite, [this] { return m_sonne; });
    // Cleared under the same lock as the wait, so no ring is lost between the two. Three rings
    // before one wait wake it once, not three times.
    m_sonne = false;
    return sonne;
}

bool dormir_sauf_annulation(std::chrono::milliseconds duree, Signal const* annulation)
{
    if (!annulation) {
        std::this_thread::sleep_for(duree);
        return true;
    }
    // attendre gives true when the signal fired, which here means the sleep was cut short.
    return !annulation->attendre(duree);
}

bool finir_au_plus_tard(std::function<void()> travail, std::chrono::steady_clock::time_point limite)
{
    struct Partage {
        std::mutex mutex;
        std::condition_variable condition;
        bool fini = false;
        bool reussi = false;
    };
    // Held by both sides because the thread may still write here after the caller has timed out
    // and left.
    auto partage = std::make_shared<Partage>();
    std::thread([partage, travail = std::move(travail)] {
        bool reussi = executer_protege("travail borné", travail);
        std::lock_guard verrou(partage->mutex);
        partage->fini = true;
        partage->reussi = reussi;
        partage->condition.notify_all();
    }).detach();
    std::unique_lock verrou(partage->mutex);
    return partage->condition.wait_until(verrou, limite, [&] { return partage->fini; }) && partage->reussi;
}

}
