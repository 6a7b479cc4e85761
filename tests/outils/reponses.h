#pragma once
#include "commandes/dispatcheur.h"
#include <mutex>
#include <string>
#include <vector>

namespace kelo::tests {

// Records every answer of one call through the dispatcher, from whichever thread gives it.
struct Reponses {
    std::mutex mutex;
    std::vector<std::string> recues;

    Repondeur repondeur()
    {
        return Repondeur([this](std::string const& enveloppe) {
            std::lock_guard verrou(mutex);
            recues.push_back(enveloppe);
        });
    }
    std::size_t nombre()
    {
        std::lock_guard verrou(mutex);
        return recues.size();
    }
};

}
