#pragma once
#include "agent_factice/agent_factice.h"
#include "api/client.h"
#include "commun/json.h"
#include "plateforme/processus.h"
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo::tests {

// The stand-in agent's gateway ("kelo gateway run") for the home of `agent`, on a free
// 127.0.0.1 port written into a valid .env; ready when built, killed when the value goes.
class PasserelleFactice {
public:
    explicit PasserelleFactice(AgentFactice const& agent);
    PasserelleFactice(PasserelleFactice const&) = delete;
    PasserelleFactice& operator=(PasserelleFactice const&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    ConnexionApi connexion() const;
    // Kills the gateway now: the agent is gone.
    void arreter();
    // The requests of the runs part, in order, those whose path starts with `debut`.
    std::vector<json> requetes(std::string const& debut = "") const;

private:
    AgentFactice const& m_agent;
    std::uint16_t m_port = 0;
    std::optional<plateforme::Processus> m_processus;
};

}
