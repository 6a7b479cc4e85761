/*
 * Starts real OpenSSH programs as child processes for tests. Both the short commands, whose output
 * is collected, and the long-lived server and agent go through one fork-and-exec helper. The
 * server's constructor writes its key, an empty list of accepted keys and its config into a
 * temporary directory before launching, then keeps the pid only once the process is seen running;
 * that pid drives readiness and shutdown.
 */
#include <cstdlib>
#include "sshd_factice/sshd.h"
#include "agent_factice/agent_factice.h"
#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <arpa/inet.h>

namespace kelo::tests {

namespace {

pid_t lancer(std::vector<std::string> const& argv, int sortie)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Makes the child leader of a group whose id is its own pid, so a signal sent to -pid also
        // reaches processes it forks.
        setpgid(0, 0);
        if (sortie >= 0)
            dup2(sortie, 1);
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // If exec fails, 127 becomes the exit status, which executer turns into an exception.
        _exit(127);
    }
    return pid;
}

}

bool accepte_connexion(std::uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

std::string executer(std::vector<std::string> const& argv)
{
    int tube[2];
    if (pipe(tube) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = lancer(argv, tube[1]);
    // The parent must drop its write end, or read would never see end of file. Draining the pipe
    // before waitpid also keeps a child with much output from blocking on a full pipe.
    close(tube[1]);
    std::string sortie;
    char tampon[4096];
    ssize_t n;
    while ((n = read(tube[0], tampon, sizeof tampon)) > 0)
        sortie.append(tampon, static_cast<std::size_t>(n));
    close(tube[0]);
    int statut = 0;
    waitpid(pid, &statut, 0);
    if (!WIFEXITED(statut) || WEXITSTATUS(statut) != 0)
        throw std::runtime_error("échec de " + argv[0]);
    return sortie;
}

void creer_cle(std::filesystem::path const& chemin, std::string const& type, std::string const& phrase)
{
    std::filesystem::create_directories(chemin.parent_path());
    executer({ "ssh-keygen", "-q", "-t", type, "-N", phrase, "-C", "essai", "-f", chemin.string() });
}

pid_t lancer_agent_ssh(std::filesystem::path const& prise)
{
    pid_t pid = lancer({ "ssh-agent", "-D", "-a", prise.string() }, open("/dev/null", O_WRONLY | O_CLOEXEC));
    attendre_que([&] { return std::filesystem::exists(prise); });
    return pid;
}

bool compte_essai_present() { return getpwnam(compte_essai) != nullptr && !mot_de_passe_essai().empty(); }

std::string mot_de_passe_essai()
{
    char const* valeur = std::getenv("KELO_ESSAI_MOT_DE_PASSE");
    return valeur ? valeur : "";
}

SshdFactice::SshdFactice(Options options)
{
    std::filesystem::create_directories("/run/sshd");
    creer_cle(m_dossier / "hote_ed25519", "ed25519", "");
    std::string ligne = executer({ "ssh-keygen", "-lf", (m_dossier / "hote_ed25519.pub").string() });
    // Keeps the second word: "256 SHA256:abc essai (ED25519)" becomes "SHA256:abc essai
    // (ED25519)", then "SHA256:abc".
    m_empreinte = ligne.substr(ligne.find(' ') + 1);
    m_empreinte = m_empreinte.substr(0, m_empreinte.find(' '));
    std::ofstream(m_dossier / "authorized_keys").close();
    {
        std::ofstream config(m_dossier / "sshd_config");
        config << "HostKey " << (m_dossier / "hote_ed25519").string() << "\n"
               << "ListenAddress 127.0.0.1\n"
               << "AuthorizedKeysFile " << (m_dossier / "authorized_keys").string() << "\n"
               << "PidFile " << (m_dossier / "sshd.pid").string() << "\n"
               << "StrictModes no\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication yes\n"
               << "KbdInteractiveAuthentication no\nAllowTcpForwarding yes\nLogLevel ERROR\n";
        // For most keywords sshd keeps the first value it reads, so these lines add settings
        // rather than override those above.
        for (auto const& l : options.autres)
            config << l << "\n";
    }
    // A port that was free a moment ago may be taken by the time sshd binds it: a few tries.
    for (int essai = 0; essai < 5 && m_pid < 0; ++essai) {
        m_port = port_libre();
        pid_t pid = lancer({ "/usr/sbin/sshd", "-D", "-e", "-f", (m_dossier / "sshd_config").string(), "-p",
                               std::to_string(m_port) },
            -1);
        bool vivant = attendre_que([&] {
            int statut;
            // An early exit also ends the wait, so a failed bind moves on to the next try at once.
            if (waitpid(pid, &statut, WNOHANG) == pid)
                return true;
            return accepte_connexion(m_port);
        });
        int statut;
        // Zero means the child is still running; one already reaped above gives -1. This rejects a
        // port answered by some other process. After five failures m_pid stays -1 and pret() is
        // false.
        if (vivant && waitpid(pid, &statut, WNOHANG) == 0)
            m_pid = pid;
    }
}

SshdFactice::~SshdFactice() { arreter(); }

void SshdFactice::arreter()
{
    // Makes a second call harmless and keeps -1 away from kill, where it would address every
    // process that may be signalled.
    if (m_pid <= 0)
        return;
    kill(-m_pid, SIGTERM);
    kill(m_pid, SIGTERM);
    int statut;
    waitpid(m_pid, &statut, 0);
    m_pid = -1;
}

void SshdFactice::autoriser(std::filesystem::path const& cle_publique) const
{
    std::ifstream entree(cle_publique);
    // Appending keeps keys authorised earlier; sshd reads the file at each login, so no restart is
    // needed.
    std::ofstream sortie(m_dossier / "authorized_keys", std::ios::app);
    sortie << entree.rdbuf();
}

}
