/*
 * Starts a private D-Bus bus and a gnome-keyring as child processes, with their home and data
 * folders moved into a temporary one. The constructor works in a fixed order, because each child
 * inherits the environment as it stands when it is forked: folders first, then the bus, then its
 * address, then the keyring. A step that fails returns early with its reason in m_raison and
 * m_pret still false. The destructor stops whatever had been started by then.
 */
#include "outils/trousseau.h"
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo::tests {

namespace {

// Starts `argv` with its stdout on a pipe (returned) and `entree` written to its stdin.
pid_t lancer(char const* const argv[], int* sortie, std::string const& entree)
{
    int tube_sortie[2], tube_entree[2];
    // O_CLOEXEC keeps these descriptors out of the executed program. The copies dup2 makes on 0
    // and 1 do not carry the flag, so they stay open there.
    if (::pipe2(tube_sortie, O_CLOEXEC) != 0 || ::pipe2(tube_entree, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    // The child leads its own process group, so the destructor can signal its descendants too.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(tube_entree[0], 0);
        ::dup2(tube_sortie[1], 1);
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(tube_entree[0]);
    ::close(tube_sortie[1]);
    // Closing the write end after the text gives the child an end of file, which ends its read of
    // stdin.
    if (!entree.empty())
        (void)!::write(tube_entree[1], entree.data(), entree.size());
    ::close(tube_entree[1]);
    *sortie = tube_sortie[0];
    // A valid pid proves the fork, not the exec: a program that cannot be run exits with 127 and
    // shows up as an empty first line.
    return pid;
}

// Reads one byte at a time so nothing past the newline is consumed. End of file or an error
// returns what was read so far, possibly nothing.
std::string lire_ligne(int fd)
{
    std::string ligne;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        ligne.push_back(c);
    return ligne;
}

}

TrousseauPrive::TrousseauPrive()
{
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
        m_raison = "dbus-daemon or gnome-keyring-daemon missing";
        return;
    }
    m_home.emplace("HOME", m_dossier.chemin().string());
    m_donnees.emplace("XDG_DATA_HOME", (m_dossier / "donnees").string());

    char const* bus[] = { "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr };
    int sortie_bus = -1;
    m_pid_bus = lancer(bus, &sortie_bus, "");
    if (m_pid_bus < 0) {
        m_raison = "dbus-daemon did not start";
        return;
    }
    std::string adresse = lire_ligne(sortie_bus);
    ::close(sortie_bus);
    if (adresse.empty()) {
        m_raison = "dbus-daemon gave no address";
        return;
    }
    // Has to be set before the keyring is launched, since that is how it finds this bus.
    m_bus.emplace("DBUS_SESSION_BUS_ADDRESS", adresse);

    char const* trousseau[] = { "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr };
    int sortie_trousseau = -1;
    m_pid_trousseau = lancer(trousseau, &sortie_trousseau, "mot-de-passe-de-test");
    if (m_pid_trousseau < 0) {
        m_raison = "gnome-keyring-daemon did not start";
        return;
    }
    // It prints its environment lines once it serves the bus.
    std::string premiere = lire_ligne(sortie_trousseau);
    ::close(sortie_trousseau);
    (void)premiere;
    // A call made before the keyring owns its name would have the bus start a second one
    // (through its activation file), which then waits for a prompt: wait for the name first.
    char const* question = "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                           "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'";
    m_pret = attendre_que([&] { return std::system(question) == 0; }, std::chrono::seconds(10));
    if (!m_pret)
        m_raison = "gnome-keyring-daemon never took its name on the bus";
}

TrousseauPrive::~TrousseauPrive()
{
    for (pid_t pid : { m_pid_trousseau, m_pid_bus }) {
        // The test matters: kill with -1 would signal every process the user may signal.
        if (pid > 0) {
            ::kill(-pid, SIGTERM);
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

}
