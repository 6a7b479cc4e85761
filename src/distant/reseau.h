#pragma once
#include "commun/incidents.h"
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kelo {

// A short French phrase for three families of network errors (refused, name not found,
// unreachable), found by words in the lower-cased text; any other text comes back unchanged.
std::string traduire_erreur_reseau(std::string_view texte);

// Runs `travail` on a thread of its own and waits for its result until `limite`: a name
// look-up has no time limit of its own. Past the limit nothing is given; the thread, left to
// end alone, drops what it finds.
template<typename T>
std::optional<T> attendre_au_plus(std::function<T()> travail, std::chrono::steady_clock::time_point limite)
{
    struct Partage {
        std::mutex mutex;
        std::condition_variable fini;
        std::optional<T> resultat;
    };
    auto partage = std::make_shared<Partage>();
    std::thread([partage, travail = std::move(travail)] {
        executer_protege("résolution de nom", [&] {
            T valeur = travail();
            std::lock_guard verrou(partage->mutex);
            partage->resultat = std::move(valeur);
            partage->fini.notify_all();
        });
    }).detach();
    std::unique_lock verrou(partage->mutex);
    if (!partage->fini.wait_until(verrou, limite, [&] { return partage->resultat.has_value(); }))
        return std::nullopt;
    return std::move(partage->resultat);
}

}
