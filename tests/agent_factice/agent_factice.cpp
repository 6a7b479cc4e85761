#include "agent_factice/agent_factice.h"
#include "commun/fichier.h"
#include <csignal>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kelo::tests {

AgentFactice::AgentFactice(bool installer)
{
    m_chemins.profil = m_racine / "profil";
    m_chemins.kelo_home = m_racine / "kelo";
    m_chemins.dossier_installation = m_racine / "Programs" / "Kelo";
    m_chemins.chemin_lanceur = m_chemins.dossier_installation / "bin" / "kelo";
    m_chemins.donnees_app = m_racine / "donnees";
    std::filesystem::create_directories(m_chemins.kelo_home);
    std::filesystem::create_directories(m_chemins.donnees_app);
    if (!installer)
        return;
    auto venv = m_chemins.dossier_installation / "versions" / "0.4.2" / "venv";
    std::filesystem::create_directories(venv / "bin");
    // The environment's own Python runs it, as in a real installation (a shim found through
    // env would also rewrite the PATH that the tests check).
    std::string source = lire(dossier_sources_tests() / "agent_factice" / "kelo.py");
    // The substring starts at the newline that ends the script's first line, so the new
    // interpreter line takes its place and needs no newline of its own. A source without any
    // newline would make substr throw.
    ecrire(venv / "bin" / "kelo", "#!/usr/bin/python3" + source.substr(source.find('\n')));
    std::filesystem::permissions(venv / "bin" / "kelo", std::filesystem::perms(0755));
    std::filesystem::copy_file(dossier_sources_tests() / "agent_factice" / "executions.py", venv / "bin" / "executions.py");
    std::filesystem::copy_file(dossier_sources_tests() / "agent_factice" / "sessions.py", venv / "bin" / "sessions.py");
    std::filesystem::create_symlink("/usr/bin/python3", venv / "bin" / "python");
    ecrire(venv / "pyvenv.cfg", "home = /usr/bin\ninclude-system-site-packages = false\n");
    ecrire(m_chemins.dossier_installation / "current.txt", "0.4.2\n");
}

AgentFactice::~AgentFactice()
{
    // This body runs before m_racine is destroyed, so the pid file can still be read here.
    for (auto nom : { "factice-passerelle.pid" }) {
        auto pid = lire(m_chemins.kelo_home / nom);
        if (!pid.empty())
            ::kill(std::stoi(pid), SIGKILL);
    }
}

std::filesystem::path AgentFactice::programme() const
{
    return m_chemins.dossier_installation / "versions" / "0.4.2" / "venv" / "bin" / "kelo";
}

void AgentFactice::scenario(json const& valeur) const
{
    ecrire(m_chemins.kelo_home / "factice-scenario.json", valeur.dump());
}

std::vector<json> AgentFactice::appels() const
{
    std::vector<json> resultat;
    std::string texte = lire(m_chemins.kelo_home / "factice-appels.jsonl");
    std::size_t debut = 0;
    while (debut < texte.size()) {
        std::size_t fin = texte.find('\n', debut);
        // A last line without its newline may still be being written, so it is left out: two ended
        // lines and a half one give two entries.
        if (fin == std::string::npos)
            break;
        resultat.push_back(json::parse(texte.substr(debut, fin - debut)));
        debut = fin + 1;
    }
    return resultat;
}

std::vector<json> AgentFactice::appels_de(std::vector<std::string> const& argv) const
{
    std::vector<json> resultat;
    // HTTP requests carry no argv and are skipped; the others must match in number, order and
    // text.
    for (auto& appel : appels())
        if (appel.contains("argv") && appel["argv"].get<std::vector<std::string>>() == argv)
            resultat.push_back(appel);
    return resultat;
}

void AgentFactice::env_valide(std::uint16_t port) const
{
    ecrire(m_chemins.kelo_home / ".env",
        std::string("API_SERVER_ENABLED=true\nAPI_SERVER_HOST=127.0.0.1\nAPI_SERVER_KEY=") + cle
            + "\nAPI_SERVER_PORT=" + std::to_string(port) + "\n");
}

std::uint16_t port_libre()
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adresse {};
    // sin_port stays 0, which lets the kernel pick a free port; getsockname then reads back its
    // choice.
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t longueur = sizeof adresse;
    if (::bind(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&adresse), &longueur) != 0) {
        ::close(s);
        throw std::runtime_error("port_libre");
    }
    ::close(s);
    return ntohs(adresse.sin_port);
}

}
