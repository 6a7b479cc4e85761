// The local tunnel against OpenSSH's own forwarding, in the same run and to the same sshd:
// 100 MB down and 100 MB up through each, then the latency of a small HTTP request on a fresh
// connection each time, up to its whole answer (median, 99th percentile). Arguments: the sshd port, its host-key
// fingerprint, the client's private key and a known_hosts file naming the server (for ssh -L).
// HOME must hold that key as ~/.ssh/id_ed25519. Fails when a ratio of throughput is under 0.8.
#include "distant/ssh/tunnel.h"
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kelo;
using Horloge = std::chrono::steady_clock;

namespace {

constexpr std::size_t taille_transfert = 100u * 1000u * 1000u;

bool tout_envoyer(int fd, char const* donnees, std::size_t taille)
{
    while (taille > 0) {
        ssize_t n = send(fd, donnees, taille, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        donnees += n;
        taille -= static_cast<std::size_t>(n);
    }
    return true;
}

// 127.0.0.1 at `port` (0: any free one).
sockaddr_in locale(std::uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binds `s` to a free 127.0.0.1 port and gives that port.
std::uint16_t lier_port_libre(int s)
{
    sockaddr_in a = locale(0);
    socklen_t n = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

int connecter(std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = locale(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int un = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
    return fd;
}

// Reads the request head; false when the peer went first.
bool lire_entete(int fd, std::string& tete)
{
    char c;
    while (!tete.ends_with("\r\n\r\n")) {
        if (read(fd, &c, 1) != 1)
            return false;
        tete += c;
    }
    return true;
}

// The API's stand-in on the server's loopback: "GET /source" sends 100 MB, "POST /puits"
// swallows 100 MB, anything else answers "ok" and closes.
void servir(int fd)
{
    static std::vector<char> const bloc(65536, 'k');
    std::string tete;
    if (lire_entete(fd, tete)) {
        if (tete.starts_with("GET /source")) {
            std::string r = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", taille_transfert);
            tout_envoyer(fd, r.data(), r.size());
            for (std::size_t reste = taille_transfert; reste > 0;) {
                std::size_t n = std::min(reste, bloc.size());
                if (!tout_envoyer(fd, bloc.data(), n))
                    break;
                reste -= n;
            }
        } else if (tete.starts_with("POST /puits")) {
            std::vector<char> tampon(65536);
            std::size_t recu = 0;
            while (recu < taille_transfert) {
                ssize_t n = read(fd, tampon.data(), tampon.size());
                if (n <= 0)
                    break;
                recu += static_cast<std::size_t>(n);
            }
            std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            tout_envoyer(fd, r.data(), r.size());
        } else {
            // Head and body in two writes, as the agent's HTTP server does.
            std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n";
            tout_envoyer(fd, r.data(), r.size());
            tout_envoyer(fd, "ok", 2);
        }
    }
    close(fd);
}

std::uint16_t lancer_serveur()
{
    int ecoute = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = lier_port_libre(ecoute);
    listen(ecoute, 128);
    std::thread([ecoute] {
        for (;;) {
            int fd = accept4(ecoute, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                std::thread(servir, fd).detach();
        }
    }).detach();
    return port;
}

// Reads until the peer closes; the bytes received.
std::size_t lire_tout(int fd)
{
    std::vector<char> tampon(65536);
    std::size_t total = 0;
    for (ssize_t n; (n = read(fd, tampon.data(), tampon.size())) > 0;)
        total += static_cast<std::size_t>(n);
    return total;
}

// MB/s of one 100 MB transfer through `port`, down (the server sends) or up.
double debit(std::uint16_t port, bool descente)
{
    int fd = connecter(port);
    if (fd < 0)
        return 0;
    auto debut = Horloge::now();
    std::size_t octets = 0;
    if (descente) {
        std::string r = "GET /source HTTP/1.1\r\nHost: b\r\n\r\n";
        tout_envoyer(fd, r.data(), r.size());
        octets = lire_tout(fd);
        if (octets < taille_transfert)
            octets = 0;
    } else {
        std::string r = fmt::format("POST /puits HTTP/1.1\r\nHost: b\r\nContent-Length: {}\r\n\r\n", taille_transfert);
        tout_envoyer(fd, r.data(), r.size());
        std::vector<char> bloc(65536, 'u');
        for (std::size_t reste = taille_transfert; reste > 0;) {
            std::size_t n = std::min(reste, bloc.size());
            if (!tout_envoyer(fd, bloc.data(), n))
                break;
            reste -= n;
        }
        octets = lire_tout(fd) > 0 ? taille_transfert : 0;
    }
    double secondes = std::chrono::duration<double>(Horloge::now() - debut).count();
    close(fd);
    return static_cast<double>(octets) / 1e6 / secondes;
}

struct Latences {
    double mediane_ms = 0, p99_ms = 0;
    int echecs = 0;
};

// Reads until the answer's body is in, as an HTTP client that knows the length stops there.
bool lire_reponse(int fd)
{
    std::string recu;
    char tampon[512];
    while (!recu.ends_with("\r\n\r\nok")) {
        ssize_t n = read(fd, tampon, sizeof tampon);
        if (n <= 0)
            return false;
        recu.append(tampon, static_cast<std::size_t>(n));
    }
    return true;
}

// A small request on a fresh connection each time, as each API request of the program is.
Latences latences(std::uint16_t port, int nombre)
{
    std::vector<double> mesures;
    Latences l;
    std::string r = "GET /v1/capabilities HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < nombre; ++i) {
        auto debut = Horloge::now();
        int fd = connecter(port);
        if (fd < 0 || !tout_envoyer(fd, r.data(), r.size()) || !lire_reponse(fd)) {
            ++l.echecs;
            if (fd >= 0)
                close(fd);
            continue;
        }
        close(fd);
        mesures.push_back(std::chrono::duration<double, std::milli>(Horloge::now() - debut).count());
    }
    if (mesures.empty())
        return l;
    std::sort(mesures.begin(), mesures.end());
    l.mediane_ms = mesures[mesures.size() / 2];
    l.p99_ms = mesures[std::min(mesures.size() - 1, mesures.size() * 99 / 100)];
    return l;
}

std::uint16_t port_libre()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = lier_port_libre(s);
    close(s);
    return port;
}

// OpenSSH's client forwarding a local port to the same API, for comparison.
pid_t lancer_ssh_l(std::uint16_t port_ssh, std::string const& cle, std::string const& hotes, std::uint16_t local,
    std::uint16_t api, std::string const& utilisateur)
{
    std::vector<std::string> argv = { "ssh", "-F", "/dev/null", "-N", "-T", "-o", "BatchMode=yes", "-o",
        "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + hotes, "-o",
        "ExitOnForwardFailure=yes", "-i", cle, "-p", std::to_string(port_ssh), "-L",
        fmt::format("127.0.0.1:{}:127.0.0.1:{}", local, api), utilisateur + "@127.0.0.1" };
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execvp("ssh", args.data());
        _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
        int fd = connecter(local);
        if (fd >= 0) {
            close(fd);
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGTERM);
    return -1;
}

}

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s port-sshd empreinte cle-privee known_hosts\n", argv[0]);
        return 2;
    }
    auto port_ssh = static_cast<std::uint16_t>(std::atoi(argv[1]));
    std::string empreinte = argv[2];
    std::string utilisateur = getpwuid(getuid())->pw_name;
    std::uint16_t api = lancer_serveur();

    CibleSsh cible { .utilisateur = utilisateur, .hote = "127.0.0.1", .port = port_ssh };
    auto issue = ouvrir_session_ssh(cible, { empreinte }, {});
    if (!issue || !std::holds_alternative<SessionSsh>(*issue)) {
        std::fprintf(stderr, "session SSH : %s\n", issue ? "obstacle" : issue.error().message().c_str());
        return 1;
    }
    auto lien = demarrer_tunnel(cible, { empreinte }, std::get<SessionSsh>(std::move(*issue)), {}, api);
    if (!lien) {
        std::fprintf(stderr, "tunnel : %s\n", lien.error().message().c_str());
        return 1;
    }
    std::uint16_t local_ssh = port_libre();
    pid_t ssh_l = lancer_ssh_l(port_ssh, argv[3], argv[4], local_ssh, api, utilisateur);
    if (ssh_l < 0) {
        std::fprintf(stderr, "ssh -L n’a pas démarré\n");
        return 1;
    }

    // Alternated, best of three each, so that neither side profits from a quieter moment.
    double tunnel_bas = 0, ssh_bas = 0, tunnel_haut = 0, ssh_haut = 0;
    for (int tour = 0; tour < 3; ++tour) {
        tunnel_bas = std::max(tunnel_bas, debit(lien->port_local, true));
        ssh_bas = std::max(ssh_bas, debit(local_ssh, true));
        tunnel_haut = std::max(tunnel_haut, debit(lien->port_local, false));
        ssh_haut = std::max(ssh_haut, debit(local_ssh, false));
    }
    latences(lien->port_local, 20); // warm-up
    Latences lt = latences(lien->port_local, 500);
    Latences ls = latences(local_ssh, 500);
    Latences ld = latences(api, 500);

    kill(ssh_l, SIGTERM);
    waitpid(ssh_l, nullptr, 0);
    lien->tache_tunnel->declencher();
    lien->session->avec([](std::unique_ptr<SessionSsh>& s) {
        if (s)
            deconnecter_ssh(*s->poignee);
    });

    double ratio_bas = ssh_bas > 0 ? tunnel_bas / ssh_bas : 0;
    double ratio_haut = ssh_haut > 0 ? tunnel_haut / ssh_haut : 0;
    std::printf("100 MB vers le poste  : tunnel %.1f MB/s, ssh -L %.1f MB/s, rapport %.2f\n", tunnel_bas, ssh_bas, ratio_bas);
    std::printf("100 MB vers le serveur : tunnel %.1f MB/s, ssh -L %.1f MB/s, rapport %.2f\n", tunnel_haut, ssh_haut, ratio_haut);
    std::printf("petite requête, connexion neuve : tunnel médiane %.2f ms, p99 %.2f ms (%d échecs) ; ssh -L médiane %.2f ms, p99 %.2f ms (%d échecs)\n",
        lt.mediane_ms, lt.p99_ms, lt.echecs, ls.mediane_ms, ls.p99_ms, ls.echecs);
    std::printf("même requête sans SSH : médiane %.2f ms, p99 %.2f ms\n", ld.mediane_ms, ld.p99_ms);
    bool ok = ratio_bas >= 0.8 && ratio_haut >= 0.8 && lt.echecs == 0;
    std::printf("%s (rapport visé ≥ 0.8)\n", ok ? "OK" : "ÉCHEC");
    return ok ? 0 : 1;
}
