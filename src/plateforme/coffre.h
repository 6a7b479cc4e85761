#pragma once
#include "commun/erreur.h"
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::plateforme {

// The system's credential store; every entry belongs to one service, the application's identifier.
// Every call may block on D-Bus: call it from a task, never from the GTK thread.
class Coffre {
public:
    virtual ~Coffre() = default;
    // An entry that does not exist reads as std::nullopt, not as an error.
    virtual Resultat<std::optional<std::string>> lire(std::string_view cle) = 0;
    virtual Resultat<void> ecrire(std::string_view cle, std::string_view secret) = 0;
    // Removing an entry that does not exist succeeds.
    virtual Resultat<void> effacer(std::string_view cle) = 0;
};

// The Secret Service (through libsecret) under `service`. Without a session bus or an unlocked
// keyring every call fails; none waits longer than its time limit.
std::unique_ptr<Coffre> coffre_systeme(std::string service);

}
