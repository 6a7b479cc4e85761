#pragma once
#include "outils/dossier_temporaire.h"
#include <optional>
#include <string>
#include <sys/types.h>

namespace kelo::tests {

// A private D-Bus session bus with an unlocked gnome-keyring on it, for the life of the guard.
// It points DBUS_SESSION_BUS_ADDRESS at that bus; the process must not have used the session
// bus before. `pret()` is false when the tools are missing (the test then skips).
class TrousseauPrive {
public:
    TrousseauPrive();
    ~TrousseauPrive();
    TrousseauPrive(TrousseauPrive const&) = delete;
    TrousseauPrive& operator=(TrousseauPrive const&) = delete;

    bool pret() const { return m_pret; }
    std::string const& raison() const { return m_raison; }

private:
    DossierTemporaire m_dossier;
    std::optional<VariableTemporaire> m_bus;
    std::optional<VariableTemporaire> m_home;
    std::optional<VariableTemporaire> m_donnees;
    pid_t m_pid_bus = -1;
    pid_t m_pid_trousseau = -1;
    bool m_pret = false;
    std::string m_raison;
};

}
