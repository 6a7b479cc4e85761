#include "agent_factice/passerelle_factice.h"
#include "commun/http.h"
#include <stdexcept>

namespace kelo::tests {

PasserelleFactice::PasserelleFactice(AgentFactice const& agent)
    : m_agent(agent)
    , m_port(port_libre())
{
    agent.env_valide(m_port);
    plateforme::OptionsLancement options;
    options.programme = agent.programme().string();
    options.arguments = { "gateway", "run" };
    options.environnement = { "KELO_HOME=" + agent.chemins().kelo_home.string(), "PATH=/usr/bin:/bin" };
    auto processus = plateforme::Processus::lancer(options);
    if (!processus)
        throw std::runtime_error(processus.error().message());
    m_processus.emplace(std::move(*processus));
    bool prete = attendre_que([&] {
        auto reponse = envoyer_http({ .url = url() + "/health" }, { .connexion = std::chrono::milliseconds(500), .total = std::chrono::seconds(2) });
        return reponse && reponse->statut == 200;
    });
    if (!prete)
        throw std::runtime_error("the stand-in gateway did not answer /health");
}

ConnexionApi PasserelleFactice::connexion() const
{
    return ConnexionApi { url(), AgentFactice::cle, std::nullopt, false };
}

void PasserelleFactice::arreter()
{
    if (m_processus)
        (void)m_processus->tuer(std::chrono::seconds(5));
}

std::vector<json> PasserelleFactice::requetes(std::string const& debut) const
{
    std::vector<json> trouvees;
    // The test for "execution" comes first, as other entries may have no "chemin". The match is a
    // plain prefix: "/v1/runs" also returns "/v1/runs/run-1/events".
    for (auto& appel : m_agent.appels())
        if (appel.contains("execution") && appel["chemin"].get<std::string>().starts_with(debut))
            trouvees.push_back(appel);
    return trouvees;
}

}
