#pragma once
#include "commun/erreur.h"
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kelo::plateforme {

// Keeps one running instance per user: a lock file and a Unix socket in a folder of the user.
// The running instance listens on the socket; a later launch finds the lock taken, sends one
// line and ends. Connections from another user are refused.
class InstanceUnique {
public:
    virtual ~InstanceUnique() = default; // stops listening and removes the socket
};

struct OptionsInstanceUnique {
    std::filesystem::path dossier; // from dossier_instance_unique()
    std::string nom;               // the application's identifier: names the lock and the socket
    // Called on the listening thread for each wake-up from another launch of the same user.
    std::function<void()> sur_relance;
};

// Either this process is the running instance (`garde` holds its lock and its socket), or it
// woke the running one (`garde` is null) and should end.
struct Lancement {
    std::unique_ptr<InstanceUnique> garde;
};

// Fails when the folder is unusable, or when the lock is taken and the running instance does
// not take the wake-up within delais().instance_unique_connexion.
Resultat<Lancement> lancer_instance_unique(OptionsInstanceUnique options);

// $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user that it may write in;
// otherwise (unset or unusable), "kelo-desktop-<uid>" in the temporary folder, created with
// mode 0700 and refused unless it is a folder of this user that nobody else may enter.
Resultat<std::filesystem::path> dossier_instance_unique();

}
