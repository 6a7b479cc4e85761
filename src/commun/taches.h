#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kelo {

// Starts `travail` on a detached thread of its own. The tasks are counted so the exit
// handler can wait for them with a limit. An exception that escapes `travail` ends that task
// only: it is reported through `signaler_exception` (commun/incidents).
void lancer_tache(std::function<void()> travail);

// The number of tasks started by `lancer_tache` that have not returned yet.
std::size_t taches_en_cours();

// Waits until no task runs or `limite` has passed; true when none runs.
bool attendre_fin_taches(std::chrono::milliseconds limite);

// A one-shot signal: once fired it stays fired. Shared between threads by shared_ptr.
class Signal {
public:
    void declencher();
    bool declenche() const;
    // Waits until fired or `limite` has passed; true when fired.
    bool attendre(std::chrono::milliseconds limite) const;
    // Waits until fired, with no limit.
    void attendre() const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_condition;
    bool m_declenche = false;
};

// A wake-up that can be rung many times; a wait consumes the rings made before it.
class Reveil {
public:
    void sonner();
    // Waits until rung or `limite` has passed; true when rung (and the ring is consumed).
    bool attendre(std::chrono::milliseconds limite);

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_sonne = false;
};

// Sleeps `duree` unless `annulation` fires first; true when the whole time passed.
bool dormir_sauf_annulation(std::chrono::milliseconds duree, Signal const* annulation);

// Runs `travail` on a detached thread of its own and waits until it returns or `limite` has
// passed, for a call that has no time limit of its own (a name look-up); true when it returned
// in time. Past the limit the thread is left to end alone: `travail` owns what it touches. It
// is not counted among the tasks, so the exit handler never waits for it. An exception that
// escapes `travail` is reported (commun/incidents) and ends the wait at once, as false.
bool finir_au_plus_tard(std::function<void()> travail, std::chrono::steady_clock::time_point limite);

// The same, for a result: absent past the limit, what the thread finds later being dropped.
template<typename T>
std::optional<T> attendre_au_plus(std::function<T()> travail, std::chrono::steady_clock::time_point limite)
{
    auto resultat = std::make_shared<std::optional<T>>();
    if (!finir_au_plus_tard([resultat, travail = std::move(travail)] { *resultat = travail(); }, limite))
        return std::nullopt;
    return std::move(*resultat);
}

}
