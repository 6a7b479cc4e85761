/*
 * Serves scripted HTTP answers to clients under test over loopback. One thread accepts connections
 * and starts a thread for each; that thread parses a request, records it, asks the handler for an
 * answer and sends it, then reads the next request or closes. The request log and the list of
 * client threads are shared under one mutex, while an atomic flag tells all loops to stop.
 * Destruction ends the accepting thread first, then waits for the clients.
 */
#include "outils/serveur_http.h"
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kelo::tests {

namespace {

std::string minuscules(std::string texte)
{
    for (char& c : texte)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return texte;
}

bool tout_envoyer(int fd, std::string_view donnees)
{
    while (!donnees.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return rather than a SIGPIPE that would
        // end the test process. A send may take only part of the data, hence the loop.
        ssize_t n = ::send(fd, donnees.data(), donnees.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        donnees.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits `pas` unless the client closes or sends something first (it then has left).
bool client_parti(int client, std::chrono::milliseconds pas)
{
    pollfd attente { client, POLLIN | POLLRDHUP, 0 };
    // Zero means the whole pause passed quietly; data, a hang-up and a poll error all count as the
    // client having left.
    return ::poll(&attente, 1, static_cast<int>(pas.count())) != 0;
}

char const* raison(int statut)
{
    switch (statut) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

}

std::string RequeteRecue::entete(std::string const& nom) const
{
    // Names were lower-cased on reception, so lowering the asked name makes the lookup
    // case-insensitive. A missing header gives an empty string.
    auto trouve = entetes.find(minuscules(nom));
    return trouve == entetes.end() ? std::string() : trouve->second;
}

int ecoute_locale(std::uint16_t& port, int attente)
{
    port = 0;
    return ecoute_sur("127.0.0.1", port, attente);
}

int ecoute_sur(std::string const& texte, std::uint16_t& port, int attente)
{
    sockaddr_in adresse {};
    adresse.sin_family = AF_INET;
    adresse.sin_port = htons(port);
    if (inet_pton(AF_INET, texte.c_str(), &adresse.sin_addr) != 1)
        return -1;
    int ecoute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ecoute < 0)
        return -1;
    // Lets a fixed port be bound again while old connections on it linger in TIME_WAIT.
    int oui = 1;
    ::setsockopt(ecoute, SOL_SOCKET, SO_REUSEADDR, &oui, sizeof oui);
    socklen_t longueur = sizeof adresse;
    if (::bind(ecoute, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0 || ::listen(ecoute, attente) != 0
        || ::getsockname(ecoute, reinterpret_cast<sockaddr*>(&adresse), &longueur) != 0) {
        ::close(ecoute);
        return -1;
    }
    // With port 0 the system chooses at bind, so the real number is only known from getsockname;
    // it is handed back in host byte order.
    port = ntohs(adresse.sin_port);
    return ecoute;
}

ServeurHttp::ServeurHttp(Gestionnaire gestionnaire)
    : m_gestionnaire(std::move(gestionnaire))
{
    m_ecoute = ecoute_locale(m_port);
    if (m_ecoute < 0)
        throw std::runtime_error("ecoute");
    // Started last, once the socket and port are set, since the loop uses them at once.
    m_fil = std::thread([this] { boucle(); });
}

ServeurHttp::ServeurHttp(Gestionnaire gestionnaire, std::string adresse, std::uint16_t port)
    : m_gestionnaire(std::move(gestionnaire))
    , m_adresse(std::move(adresse))
    , m_port(port)
{
    m_ecoute = ecoute_sur(m_adresse, m_port);
    if (m_ecoute < 0)
        throw std::runtime_error("ecoute");
    m_fil = std::thread([this] { boucle(); });
}

ServeurHttp::~ServeurHttp()
{
    // The flag is set before the shutdown so that the loop, once woken, sees it and leaves. The
    // socket is closed only after the join, which keeps its number from being reused while the
    // loop still polls it.
    m_arret = true;
    ::shutdown(m_ecoute, SHUT_RDWR);
    if (m_fil.joinable())
        m_fil.join();
    ::close(m_ecoute);
    // No client can be added once the accepting thread is joined. The list is moved out under the
    // lock but joined without it, because a client thread may still need the mutex to record its
    // request.
    std::vector<std::thread> clients;
    {
        std::lock_guard verrou(m_mutex);
        clients.swap(m_clients);
    }
    for (auto& client : clients)
        if (client.joinable())
            client.join();
}

std::string ServeurHttp::url() const { return "http://" + m_adresse + ":" + std::to_string(m_port); }

std::vector<RequeteRecue> ServeurHttp::requetes() const
{
    std::lock_guard verrou(m_mutex);
    return m_requetes;
}

std::size_t ServeurHttp::nombre_requetes() const
{
    std::lock_guard verrou(m_mutex);
    return m_requetes.size();
}

void ServeurHttp::boucle()
{
    while (!m_arret) {
        pollfd attente { m_ecoute, POLLIN, 0 };
        // The 100 ms limit bounds how long a stop can go unnoticed when nobody connects.
        if (::poll(&attente, 1, 100) <= 0)
            continue;
        int client = ::accept4(m_ecoute, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard verrou(m_mutex);
        m_clients.emplace_back([this, client] { servir(client); });
    }
}

void ServeurHttp::servir(int client)
{
    // Lives across requests: bytes received beyond one request stay here and begin the next.
    std::string tampon;
    char morceau[65536];
    // One connection may carry several requests (keep-alive).
    while (!m_arret) {
        std::size_t fin_entetes;
        while ((fin_entetes = tampon.find("\r\n\r\n")) == std::string::npos) {
            pollfd attente { client, POLLIN, 0 };
            // Waiting in short steps lets an idle keep-alive connection notice the stop, instead
            // of blocking the destructor's join in recv.
            int pret = ::poll(&attente, 1, 100);
            if (m_arret) {
                ::close(client);
                return;
            }
            if (pret <= 0)
                continue;
            ssize_t lu = ::recv(client, morceau, sizeof morceau, 0);
            if (lu <= 0) {
                ::close(client);
                return;
            }
            tampon.append(morceau, static_cast<std::size_t>(lu));
        }
        RequeteRecue requete;
        std::string tete = tampon.substr(0, fin_entetes);
        // The four extra bytes are the blank line's separator; what remains is the start of the
        // body.
        tampon.erase(0, fin_entetes + 4);
        std::size_t debut_ligne = 0;
        bool premiere = true;
        while (debut_ligne <= tete.size()) {
            std::size_t fin = tete.find("\r\n", debut_ligne);
            std::string ligne = tete.substr(debut_ligne, fin == std::string::npos ? std::string::npos : fin - debut_ligne);
            if (premiere) {
                auto espace1 = ligne.find(' ');
                auto espace2 = ligne.find(' ', espace1 + 1);
                requete.methode = ligne.substr(0, espace1);
                // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2
                // characters from position 4, "/x".
                requete.cible = ligne.substr(espace1 + 1, espace2 - espace1 - 1);
                premiere = false;
            } else if (auto deux_points = ligne.find(':'); deux_points != std::string::npos) {
                std::string valeur = ligne.substr(deux_points + 1);
                while (!valeur.empty() && valeur.front() == ' ')
                    valeur.erase(0, 1);
                requete.entetes.emplace(minuscules(ligne.substr(0, deux_points)), valeur);
            }
            if (fin == std::string::npos)
                break;
            debut_ligne = fin + 2;
        }
        std::size_t longueur = 0;
        if (auto cl = requete.entetes.find("content-length"); cl != requete.entetes.end())
            longueur = std::stoul(cl->second);
        while (tampon.size() < longueur) {
            ssize_t lu = ::recv(client, morceau, sizeof morceau, 0);
            if (lu <= 0) {
                ::close(client);
                return;
            }
            tampon.append(morceau, static_cast<std::size_t>(lu));
        }
        // Only the announced length is taken, so a following request already in the buffer is
        // kept. Without Content-Length the body is empty.
        requete.corps = tampon.substr(0, longueur);
        tampon.erase(0, longueur);
        {
            // Recorded before the handler runs, so a test can see the request arrive while its
            // answer is being held back.
            std::lock_guard verrou(m_mutex);
            m_requetes.push_back(requete);
        }

        // Called on the connection's thread and outside the lock, so a handler may read the
        // server's log, but two connections can run it at the same time.
        ReponsePreparee reponse = m_gestionnaire(requete);
        if (reponse.avant_envoi)
            reponse.avant_envoi();
        if (reponse.fermer_sans_reponse) {
            ::close(client);
            return;
        }
        std::string entetes = "HTTP/1.1 " + std::to_string(reponse.statut) + " " + raison(reponse.statut) + "\r\n";
        for (auto const& [nom, valeur] : reponse.entetes)
            entetes += nom + ": " + valeur + "\r\n";
        // In these cases the total length is not announced, so the end of the connection marks the
        // end of the body, and it cannot be reused for another request.
        bool continu = reponse.sans_longueur || !reponse.morceaux.empty() || reponse.suite;
        if (continu)
            entetes += "Connection: close\r\n";
        else
            entetes += "Content-Length: " + std::to_string(reponse.corps.size()) + "\r\n";
        entetes += "\r\n";
        if (!tout_envoyer(client, entetes)) {
            ::close(client);
            return;
        }
        if (!continu) {
            if (!tout_envoyer(client, reponse.corps)) {
                ::close(client);
                return;
            }
            // The length was announced, so the client knows where the answer ends and the
            // connection can take another request.
            continue;
        }
        bool ok = tout_envoyer(client, reponse.corps);
        for (auto const& piece : reponse.morceaux) {
            if (!ok || m_arret)
                break;
            ok = tout_envoyer(client, piece);
        }
        while (ok && reponse.suite && !m_arret) {
            // The pause comes before each piece, the first included; without one, a departed
            // client is noticed only when a send fails.
            if (reponse.pas.count() > 0 && client_parti(client, reponse.pas))
                break;
            auto piece = reponse.suite();
            if (!piece)
                break;
            ok = tout_envoyer(client, *piece);
        }
        ::shutdown(client, SHUT_WR);
        ::close(client);
        return;
    }
    ::close(client);
}

PaireSurUnPort paire_sur_un_port(ServeurHttp::Gestionnaire vise, ServeurHttp::Gestionnaire leurre)
{
    // The port the system gives on 127.0.0.2 is seldom taken on 127.0.0.1; a few tries suffice.
    for (int essai = 0; essai < 20; ++essai) {
        // The handlers are copied, not moved, since a later try needs them again. This first
        // server takes a free port that the second must then obtain on the other address.
        auto premier = std::make_unique<ServeurHttp>(vise, "127.0.0.2", 0);
        try {
            auto second = std::make_unique<ServeurHttp>(leurre, "127.0.0.1", premier->port());
            // When the second server cannot bind, its exception is swallowed and the first is
            // destroyed at the end of the turn, so the next try gets a newly picked port.
            return { std::move(premier), std::move(second) };
        } catch (std::runtime_error const&) {
        }
    }
    throw std::runtime_error("aucun port libre sur 127.0.0.1 et 127.0.0.2 à la fois");
}

}
