#pragma once
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelo::tests {

// A throwaway certificate authority and one server certificate it signed, made by the
// `openssl` command in a fresh folder. The certificate names every host in `noms` (and
// 127.0.0.1) so one server can stand for several.
class CertificatsTest {
public:
    // Throws std::runtime_error when openssl fails.
    explicit CertificatsTest(std::vector<std::string> const& noms);

    std::filesystem::path racine() const { return m_dossier / "ca.pem"; }
    std::filesystem::path certificat() const { return m_dossier / "serveur.pem"; }
    std::filesystem::path cle() const { return m_dossier / "serveur.key"; }

private:
    DossierTemporaire m_dossier;
};

// An HTTPS/1.1 server on 127.0.0.1 and a free port, one thread per connection, one request
// per connection, recording every request (with its Host header). Same handler contract as
// ServeurHttp; `morceaux`, `sans_longueur` and `avant_envoi` are honoured too.
class ServeurHttps {
public:
    using Gestionnaire = ServeurHttp::Gestionnaire;

    ServeurHttps(CertificatsTest const& certificats, Gestionnaire gestionnaire);
    ~ServeurHttps();
    ServeurHttps(ServeurHttps const&) = delete;
    ServeurHttps& operator=(ServeurHttps const&) = delete;

    std::uint16_t port() const { return m_port; }
    std::vector<RequeteRecue> requetes() const;
    std::size_t nombre_requetes() const;

private:
    struct Contexte;
    void boucle();
    void servir(int client);

    Gestionnaire m_gestionnaire;
    std::unique_ptr<Contexte> m_contexte;
    int m_ecoute = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_arret { false };
    std::thread m_fil;
    mutable std::mutex m_mutex;
    std::vector<RequeteRecue> m_requetes;
    std::vector<std::thread> m_clients;
};

}
