/*
 * Keeps a single running instance per folder and name, with a lock file deciding who runs and a
 * Unix socket beside it carrying wake-ups. The launch that gets the lock binds the socket and
 * hands both descriptors to an object whose thread waits for clients. A launch that finds the lock
 * taken sends one fixed line to that socket and returns an empty result. The wake-up callback runs
 * on the listening thread, not on the thread that started the instance.
 */
#include "plateforme/instance_unique.h"
#include "commun/incidents.h"
#include "commun/delais.h"
#include "commun/fichier.h"
#include "plateforme/dossiers.h"
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kelo::plateforme {

namespace {

// Sender and reader share this constant, so its 8 bytes are also the exact amount the reader waits
// for.
constexpr std::string_view ligne_relance = "montrer\n";

Resultat<sockaddr_un> adresse(std::filesystem::path const& chemin)
{
    sockaddr_un adresse {};
    adresse.sun_family = AF_UNIX;
    // The path must fit with its final NUL: Linux gives sun_path 108 bytes, so a path of 107 bytes
    // passes and one of 108 is refused.
    if (chemin.native().size() >= sizeof adresse.sun_path)
        return echec(fmt::format("socket path too long: {}", chemin.native()));
    std::memcpy(adresse.sun_path, chemin.c_str(), chemin.native().size() + 1);
    return adresse;
}

// Reads the one line of a wake-up, within the limit; anything else is dropped.
bool lire_relance(int client)
{
    std::string recu;
    // One deadline covers the whole line, so a client sending a byte at a time cannot hold the
    // listening thread longer.
    auto fin = std::chrono::steady_clock::now() + delais().instance_unique_lecture;
    while (recu.size() < ligne_relance.size()) {
        auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
        if (reste.count() <= 0)
            return false;
        pollfd attente { client, POLLIN, 0 };
        if (::poll(&attente, 1, static_cast<int>(reste.count())) <= 0)
            return false;
        char tampon[16];
        // Asks only for the bytes still missing: after "mon" the next read takes at most 5.
        // Whatever follows the line stays unread and does not spoil the comparison.
        auto lu = ::read(client, tampon, std::min(sizeof tampon, ligne_relance.size() - recu.size()));
        if (lu <= 0)
            return false;
        recu.append(tampon, static_cast<std::size_t>(lu));
    }
    return recu == ligne_relance;
}

// The kernel supplies the peer's identity, so the client has no say in it. A failed query counts
// as another user.
bool meme_utilisateur(int client)
{
    ucred pair {};
    socklen_t taille = sizeof pair;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &pair, &taille) != 0)
        return false;
    return pair.uid == ::geteuid();
}

class InstanceLinux final : public InstanceUnique {
public:
    // Takes ownership of both descriptors. The thread starts last because ecouter reads the other
    // members, the stop pipe included.
    InstanceLinux(int verrou, int ecoute, std::filesystem::path socket, std::function<void()> sur_relance)
        : m_verrou(verrou)
        , m_ecoute(ecoute)
        , m_socket(std::move(socket))
        , m_sur_relance(std::move(sur_relance))
    {
        int tube[2];
        if (::pipe2(tube, O_CLOEXEC) == 0) {
            m_arret_lecture = tube[0];
            m_arret_ecriture = tube[1];
        }
        m_fil = std::thread([this] { executer_protege("instance unique", [this] { ecouter(); }); });
    }

    ~InstanceLinux() override
    {
        // The byte makes the pipe readable and ends the poll in ecouter. The join then waits for a
        // callback in progress, so this destructor must not run on the listening thread.
        if (m_arret_ecriture >= 0)
            (void)!::write(m_arret_ecriture, "x", 1);
        if (m_fil.joinable())
            m_fil.join();
        std::error_code ignore;
        // The socket goes while the lock is still held, and the lock is closed last. Otherwise a
        // new instance could bind its own socket just before this line removed it.
        std::filesystem::remove(m_socket, ignore);
        for (int fd : { m_ecoute, m_arret_lecture, m_arret_ecriture, m_verrou })
            if (fd >= 0)
                ::close(fd);
    }

private:
    void ecouter()
    {
        for (;;) {
            pollfd attentes[2] = { { m_ecoute, POLLIN, 0 }, { m_arret_lecture, POLLIN, 0 } };
            if (::poll(attentes, m_arret_lecture >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Checked before accepting, so a client that arrives together with the stop request is
            // not served.
            if (attentes[1].revents)
                return;
            int client = ::accept4(m_ecoute, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // The callback runs before the close: a launch that waits for the close knows
            // its wake-up was taken.
            if (meme_utilisateur(client) && lire_relance(client) && m_sur_relance)
                m_sur_relance();
            ::close(client);
        }
    }

    int m_verrou;
    int m_ecoute;
    int m_arret_lecture = -1;
    int m_arret_ecriture = -1;
    std::filesystem::path m_socket;
    std::function<void()> m_sur_relance;
    std::thread m_fil;
};

// Runs in the launch that lost the lock. Success means the whole line was sent, not that the
// callback has run.
Resultat<void> transmettre_relance(std::filesystem::path const& socket)
{
    auto cible = adresse(socket);
    if (!cible)
        return echec(cible.error());
    auto fin = std::chrono::steady_clock::now() + delais().instance_unique_connexion;
    // The running instance takes its lock before it binds its socket: right after its start
    // the socket may not exist yet, hence the retries.
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return echec(erreur_os());
        if (::connect(fd, reinterpret_cast<sockaddr const*>(&*cible), sizeof *cible) == 0) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
            // could end this process.
            auto ecrit = ::send(fd, ligne_relance.data(), ligne_relance.size(), MSG_NOSIGNAL);
            ::close(fd);
            if (ecrit == static_cast<ssize_t>(ligne_relance.size()))
                return {};
            return echec("the running instance closed the connection");
        }
        // Saved at once, since close may overwrite errno.
        int erreur = errno;
        ::close(fd);
        // Tested after the attempt, so even a zero delay gives one try.
        if (std::chrono::steady_clock::now() >= fin)
            return echec(Erreur(texte_erreur_os(erreur)).contexte("the running instance does not answer"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}

Resultat<Lancement> lancer_instance_unique(OptionsInstanceUnique options)
{
    auto chemin_verrou = options.dossier / (options.nom + ".lock");
    auto chemin_socket = options.dossier / (options.nom + ".sock");
    // The lock file is left in place on exit: if it were deleted, two processes could each lock a
    // different file under the same name.
    int verrou = ::open(chemin_verrou.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (verrou < 0)
        return echec(erreur_os().contexte(fmt::format("cannot open {}", chemin_verrou.native())));
    // The kernel drops this lock when the last descriptor for it closes, crash included, and
    // O_CLOEXEC keeps programs started later from holding it.
    if (::flock(verrou, LOCK_EX | LOCK_NB) != 0) {
        int erreur = errno;
        ::close(verrou);
        if (erreur != EWOULDBLOCK)
            return echec(Erreur(texte_erreur_os(erreur)).contexte("cannot lock the instance file"));
        auto transmise = transmettre_relance(chemin_socket);
        if (!transmise)
            return echec(transmise.error());
        return Lancement {};
    }
    // The lock is ours: a socket left by an instance that died is stale.
    ::unlink(chemin_socket.c_str());
    auto cible = adresse(chemin_socket);
    if (!cible) {
        ::close(verrou);
        return echec(cible.error());
    }
    int ecoute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ecoute < 0 || ::bind(ecoute, reinterpret_cast<sockaddr const*>(&*cible), sizeof *cible) != 0 || ::listen(ecoute, 8) != 0) {
        // Built before the closes below, which may change errno.
        Erreur erreur = erreur_os().contexte("cannot listen for other launches");
        if (ecoute >= 0)
            ::close(ecoute);
        ::close(verrou);
        return echec(std::move(erreur));
    }
    ::chmod(chemin_socket.c_str(), 0600);
    return Lancement { std::make_unique<InstanceLinux>(verrou, ecoute, chemin_socket, std::move(options.sur_relance)) };
}

namespace {

bool dossier_runtime_utilisable(std::string const& dossier)
{
    if (dossier.empty() || dossier.front() != '/')
        return false;
    struct stat etat {};
    return ::stat(dossier.c_str(), &etat) == 0 && S_ISDIR(etat.st_mode) && etat.st_uid == ::geteuid()
        && ::access(dossier.c_str(), W_OK | X_OK) == 0;
}

}

Resultat<std::filesystem::path> dossier_instance_unique()
{
    // Used only when it is a usable folder of this user; anything else (relative, missing,
    // another user's, read-only) counts as unset rather than failing the start.
    if (auto dossier = variable_environnement("XDG_RUNTIME_DIR"); dossier && dossier_runtime_utilisable(*dossier))
        return std::filesystem::path(*dossier);
    // The user id in the name keeps users sharing the temporary folder apart.
    auto dossier = dossier_temporaire() / fmt::format("kelo-desktop-{}", ::geteuid());
    // An existing folder is accepted here; the checks below decide whether it can be used.
    if (::mkdir(dossier.c_str(), 0700) != 0 && errno != EEXIST)
        return echec(erreur_os());
    struct stat etat {};
    // lstat does not follow a symbolic link, so a link standing in for the folder fails the
    // directory test.
    if (::lstat(dossier.c_str(), &etat) != 0)
        return echec(erreur_os());
    // The mask covers the group and other bits: mode 0700 passes, while 0750 leaves 0050 and is
    // refused.
    if (!S_ISDIR(etat.st_mode) || etat.st_uid != ::geteuid() || (etat.st_mode & 0077) != 0)
        return echec(fmt::format("{} is not a private folder of this user", dossier.native()));
    return dossier;
}

}
