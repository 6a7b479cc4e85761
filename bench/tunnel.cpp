// The local tunnel against OpenSSH's own forwarding, in the same run and to the same sshd:
// 100 MB down and 100 MB up through each, six rounds alternated, then the latency of a small
// HTTP request on a fresh connection each time, up to its whole answer (median, 99th
// percentile). Arguments: the sshd port, its host-key fingerprint, the client's private key and
// a known_hosts file naming the server (for ssh -L); HOME must hold that key as
// ~/.ssh/id_ed25519. Fails when the median ratio of throughput is under 0.9 either way.
// A fifth argument --rapide moves 5 MB once each way and times 20 requests: only a transfer or
// a request that fails makes it fail.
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
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kelo;
using Horloge = std::chrono::steady_clock;

namespace {

// Set once by main before any transfer.
std::size_t taille_transfert = 100u * 1000u * 1000u;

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
    std::vector<double> mesures; // ms
    int echecs = 0;
};

// Of a sorted list; 0 when empty.
double mediane(std::vector<double> const& v) { return v.empty() ? 0 : v[v.size() / 2]; }
double centile_99(std::vector<double> const& v) { return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)]; }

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
        l.mesures.push_back(std::chrono::duration<double, std::milli>(Horloge::now() - debut).count());
    }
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
    bool const rapide = argc == 6 && std::string_view(argv[5]) == "--rapide";
    if (argc != 5 && !rapide) {
        std::fprintf(stderr, "usage: %s port-sshd empreinte cle-privee known_hosts [--rapide]\n", argv[0]);
        return 2;
    }
    if (rapide)
        taille_transfert = 5u * 1000u * 1000u;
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

    // Alternated run by run, so that neither side profits from a quieter moment; each round's
    // ratio compares two transfers made one after the other.
    struct Tour {
        double tunnel_bas, ssh_bas, tunnel_haut, ssh_haut;
    };
    std::vector<Tour> tours;
    for (int tour = 0; tour < (rapide ? 1 : 6); ++tour) {
        Tour t {};
        t.tunnel_bas = debit(lien->port_local, true);
        t.ssh_bas = debit(local_ssh, true);
        t.tunnel_haut = debit(lien->port_local, false);
        t.ssh_haut = debit(local_ssh, false);
        tours.push_back(t);
    }
    latences(lien->port_local, 20); // warm-up
    latences(local_ssh, 20);
    // Small requests in alternated batches too.
    std::vector<double> tunnel_ms, ssh_ms, direct_ms;
    int echecs_tunnel = 0, echecs_ssh = 0;
    for (int lot = 0; lot < (rapide ? 1 : 5); ++lot) {
        auto lt = latences(lien->port_local, rapide ? 20 : 100);
        auto ls = latences(local_ssh, rapide ? 20 : 100);
        auto ld = latences(api, rapide ? 20 : 100);
        tunnel_ms.insert(tunnel_ms.end(), lt.mesures.begin(), lt.mesures.end());
        ssh_ms.insert(ssh_ms.end(), ls.mesures.begin(), ls.mesures.end());
        direct_ms.insert(direct_ms.end(), ld.mesures.begin(), ld.mesures.end());
        echecs_tunnel += lt.echecs;
        echecs_ssh += ls.echecs;
    }

    kill(ssh_l, SIGTERM);
    waitpid(ssh_l, nullptr, 0);
    lien->tache_tunnel->declencher();
    lien->session->avec([](std::unique_ptr<SessionSsh>& s) {
        if (s)
            deconnecter_ssh(*s->poignee);
    });

    auto const mo = static_cast<double>(taille_transfert) / 1e6;
    std::vector<double> rapports_bas, rapports_haut;
    for (std::size_t i = 0; i < tours.size(); ++i) {
        auto const& t = tours[i];
        rapports_bas.push_back(t.ssh_bas > 0 ? t.tunnel_bas / t.ssh_bas : 0);
        rapports_haut.push_back(t.ssh_haut > 0 ? t.tunnel_haut / t.ssh_haut : 0);
        std::printf("tour %zu : vers le poste tunnel %.0f / ssh -L %.0f MB/s (%.2f) ; vers le serveur tunnel %.0f / ssh -L %.0f MB/s (%.2f)\n",
            i + 1, t.tunnel_bas, t.ssh_bas, rapports_bas.back(), t.tunnel_haut, t.ssh_haut, rapports_haut.back());
    }
    auto resume = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return fmt::format("médiane {:.2f} ({:.2f}–{:.2f})", mediane(v), v.front(), v.back());
    };
    std::printf("%.0f MB vers le poste, rapport tunnel / ssh -L : %s\n", mo, resume(rapports_bas).c_str());
    std::printf("%.0f MB vers le serveur, rapport tunnel / ssh -L : %s\n", mo, resume(rapports_haut).c_str());
    std::sort(tunnel_ms.begin(), tunnel_ms.end());
    std::sort(ssh_ms.begin(), ssh_ms.end());
    std::sort(direct_ms.begin(), direct_ms.end());
    std::printf("petite requête, connexion neuve : tunnel médiane %.2f ms, p99 %.2f ms (%d échecs) ; ssh -L médiane %.2f ms, p99 %.2f ms (%d échecs)\n",
        mediane(tunnel_ms), centile_99(tunnel_ms), echecs_tunnel, mediane(ssh_ms), centile_99(ssh_ms), echecs_ssh);
    std::printf("même requête sans SSH : médiane %.2f ms, p99 %.2f ms\n", mediane(direct_ms), centile_99(direct_ms));
    if (rapide) {
        bool marche = !tunnel_ms.empty() && !ssh_ms.empty() && echecs_tunnel == 0 && echecs_ssh == 0
            && std::ranges::all_of(tours, [](Tour const& t) { return t.tunnel_bas > 0 && t.ssh_bas > 0 && t.tunnel_haut > 0 && t.ssh_haut > 0; });
        std::printf("%s\n", marche ? "mode rapide : transferts et requêtes passés" : "MODE RAPIDE : ÉCHEC D’UN TRANSFERT OU D’UNE REQUÊTE");
        return marche ? 0 : 1;
    }
    std::sort(rapports_bas.begin(), rapports_bas.end());
    std::sort(rapports_haut.begin(), rapports_haut.end());
    bool ok = mediane(rapports_bas) >= 0.9 && mediane(rapports_haut) >= 0.9 && echecs_tunnel == 0;
    std::printf("%s (médiane des rapports visée ≥ 0.9 dans les deux sens)\n", ok ? "OK" : "ÉCHEC");
    return ok ? 0 : 1;
}
