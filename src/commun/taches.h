#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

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

}
