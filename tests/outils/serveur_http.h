#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelo::tests {

// One request as the test server received it. Header names are lower-cased.
struct RequeteRecue {
    std::string methode;
    std::string cible; // path and query as sent
    std::multimap<std::string, std::string> entetes;
    std::string corps;

    std::string entete(std::string const& nom) const;
};

// What the handler answers. With `fermer_sans_reponse` the connection is dropped at once.
// `morceaux` are sent one after another (flushed each) after the headers; when
// `sans_longueur` is set no Content-Length is sent and the connection closes at the end.
struct ReponsePreparee {
    int statut = 200;
    std::vector<std::pair<std::string, std::string>> entetes;
    std::string corps;
    std::vector<std::string> morceaux;
    bool sans_longueur = false;
    bool fermer_sans_reponse = false;
    std::function<void()> avant_envoi; // runs on the server thread before answering (to stall)
    // Asked for one more piece after `morceaux`, again and again, until it gives none, the
    // client leaves or the server stops: an endless body when it always gives one.
    std::function<std::optional<std::string>()> suite;
    // The pause before each piece of `suite` (a trickle); it ends as soon as the client leaves.
    std::chrono::milliseconds pas {};
};

// A TCP listener on 127.0.0.1, on a port the system picks (given in `port`); -1 on failure.
int ecoute_locale(std::uint16_t& port, int attente = 64);

// The same on another loopback IPv4 address (127.0.0.2…) and on `port`, or on a port the
// system picks when it is 0 (given back in `port`); -1 on failure.
int ecoute_sur(std::string const& adresse, std::uint16_t& port, int attente = 64);

// A plain HTTP/1.1 server on 127.0.0.1 and a free port, one thread per connection,
// recording every request. Stops and joins in its destructor.
class ServeurHttp {
public:
    using Gestionnaire = std::function<ReponsePreparee(RequeteRecue const&)>;

    explicit ServeurHttp(Gestionnaire gestionnaire);
    // On `adresse` (a loopback IPv4 address) and `port` (0: one the system picks); throws when
    // that address and port cannot be had.
    ServeurHttp(Gestionnaire gestionnaire, std::string adresse, std::uint16_t port);
    ~ServeurHttp();
    ServeurHttp(ServeurHttp const&) = delete;
    ServeurHttp& operator=(ServeurHttp const&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string url() const; // "http://ADDRESS:PORT", 127.0.0.1 unless another address was given
    std::vector<RequeteRecue> requetes() const;
    std::size_t nombre_requetes() const;

private:
    void boucle();
    void servir(int client);

    Gestionnaire m_gestionnaire;
    int m_ecoute = -1;
    std::string m_adresse = "127.0.0.1";
    std::uint16_t m_port = 0;
    std::atomic<bool> m_arret { false };
    std::thread m_fil;
    mutable std::mutex m_mutex;
    std::vector<RequeteRecue> m_requetes;
    std::vector<std::thread> m_clients;
};

// Two servers on one port: `vise` on 127.0.0.2, and `leurre` on 127.0.0.1, where a client that
// looks "localhost" up connects. For the tests of fixed resolutions; throws when no port could
// be had on both addresses.
struct PaireSurUnPort {
    std::unique_ptr<ServeurHttp> vise;
    std::unique_ptr<ServeurHttp> leurre;
    std::uint16_t port() const { return vise->port(); }
};
PaireSurUnPort paire_sur_un_port(ServeurHttp::Gestionnaire vise, ServeurHttp::Gestionnaire leurre);

}
