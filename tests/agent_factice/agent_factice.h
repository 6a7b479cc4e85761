#pragma once
#include "commun/json.h"
#include "etat/etat.h"
#include "outils/dossier_temporaire.h"
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelo::tests {

// A throwaway agent home, install folder and data folder with the stand-in agent installed
// as version 0.4.2 (its program, its Python and pyvenv.cfg). Any gateway it left running is
// killed when the value goes.
class AgentFactice {
public:
    explicit AgentFactice(bool installer = true);
    ~AgentFactice();
    AgentFactice(AgentFactice const&) = delete;
    AgentFactice& operator=(AgentFactice const&) = delete;

    Chemins const& chemins() const { return m_chemins; }
    std::filesystem::path programme() const;

    // Writes factice-scenario.json (what the stand-in does differently).
    void scenario(json const& valeur) const;
    // Every call and HTTP request the stand-in noted, in order.
    std::vector<json> appels() const;
    // The calls of the command line whose arguments are `argv`.
    std::vector<json> appels_de(std::vector<std::string> const& argv) const;
    // A `.env` enabling the API on 127.0.0.1 with a valid key and `port`.
    void env_valide(std::uint16_t port) const;
    static constexpr char const* cle = "0123456789abcdef0123456789abcdef";

private:
    DossierTemporaire m_racine;
    Chemins m_chemins;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t port_libre();

}
