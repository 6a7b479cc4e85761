/*
 * Starts child processes with posix_spawn, then waits for them, kills them or collects their
 * output. Processus holds a pidfd for the child and the read ends of its output pipes; the exit
 * code is stored once the child is reaped, and later calls rely on that stored value. The
 * collecting loop watches pipes and pidfd together, so a talkative child does not block on a full
 * pipe. FichierOuvert owns one descriptor, which can also serve as a child's output.
 */
#include "plateforme/processus.h"
#include "commun/utf8.h"
#include "commun/fichier.h"
#include "plateforme/linux/reglages_moteur.h"
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36's <sys/pidfd.h> lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace kelo::plateforme {

namespace {

// Resetting to -1 makes a second call harmless and marks the descriptor as gone for code that
// tests its sign.
void fermer(int& descripteur)
{
    if (descripteur >= 0)
        ::close(descripteur);
    descripteur = -1;
}

// The exit status from waitid's answer: a death by signal n reads as 128 + n, as shells say it.
int code_de(siginfo_t const& info)
{
    // An exit with status 3 gives 3. For a death by signal, si_status holds the signal number, so
    // SIGKILL (9) gives 137.
    if (info.si_code == CLD_EXITED)
        return info.si_status;
    return 128 + info.si_status;
}

// Milliseconds left before `echeance` for poll(): -1 without a deadline, 0 once it passed.
int attente_poll(std::optional<std::chrono::steady_clock::time_point> echeance)
{
    if (!echeance)
        return -1;
    // Rounded up: with 0.4 ms left, poll waits 1 ms. Rounding down would give 0, which callers
    // take for an expired deadline.
    auto reste = std::chrono::ceil<std::chrono::milliseconds>(*echeance - std::chrono::steady_clock::now());
    if (reste.count() <= 0)
        return 0;
    // The cap, about eleven and a half days, keeps the value within an int. Callers loop and
    // compute the rest again, so a longer deadline still holds.
    return static_cast<int>(std::min<std::int64_t>(reste.count(), 1'000'000'000));
}

// Frees the spawn actions on every return path of lancer; Attributs does the same for the
// attributes.
class ActionsFichiers {
public:
    ActionsFichiers() { posix_spawn_file_actions_init(&m_actions); }
    ~ActionsFichiers() { posix_spawn_file_actions_destroy(&m_actions); }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

class Attributs {
public:
    Attributs() { posix_spawnattr_init(&m_attributs); }
    ~Attributs() { posix_spawnattr_destroy(&m_attributs); }
    posix_spawnattr_t* get() { return &m_attributs; }

private:
    posix_spawnattr_t m_attributs;
};

// Points `cible` (1 or 2) of the child at what `sortie` asks; `tube` receives our read end.
Resultat<void> preparer_sortie(ActionsFichiers& actions, SortieEnfant const& sortie, int cible, int& tube,
    int& extremite_ecriture)
{
    switch (sortie.genre) {
    case GenreSortie::Nulle:
        posix_spawn_file_actions_addopen(actions.get(), cible, "/dev/null", O_WRONLY, 0);
        return {};
    case GenreSortie::Fichier:
        if (sortie.fichier == nullptr || !sortie.fichier->ouvert())
            return echec(texte_erreur_os(EBADF));
        // dup2 leaves the new descriptor without close-on-exec, so the child keeps this copy while
        // the original closes at exec.
        posix_spawn_file_actions_adddup2(actions.get(), sortie.fichier->descripteur(), cible);
        return {};
    case GenreSortie::Tube: {
        int bouts[2];
        if (::pipe2(bouts, O_CLOEXEC) != 0)
            return echec(erreur_os());
        tube = bouts[0];
        // The caller must close this end once the child is started, or the read end never reports
        // its end.
        extremite_ecriture = bouts[1];
        posix_spawn_file_actions_adddup2(actions.get(), bouts[1], cible);
        return {};
    }
    }
    return {};
}

}

FichierOuvert::~FichierOuvert() { fermer(m_descripteur); }

FichierOuvert::FichierOuvert(FichierOuvert&& autre) noexcept
    : m_descripteur(std::exchange(autre.m_descripteur, -1))
{
}

FichierOuvert& FichierOuvert::operator=(FichierOuvert&& autre) noexcept
{
    if (this != &autre) {
        fermer(m_descripteur);
        m_descripteur = std::exchange(autre.m_descripteur, -1);
    }
    return *this;
}

// With O_APPEND each write lands at the current end of the file, even when several descriptors
// write to it.
Resultat<FichierOuvert> FichierOuvert::ouvrir_en_ajout(std::filesystem::path const& chemin)
{
    int descripteur = ::open(chemin.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (descripteur < 0)
        return echec(erreur_os());
    return FichierOuvert(descripteur);
}

Resultat<FichierOuvert> FichierOuvert::creer_prive(std::filesystem::path const& chemin)
{
    int descripteur = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descripteur < 0)
        return echec(erreur_os());
    FichierOuvert fichier(descripteur);
    // The mode given to open applies only to a file it creates; this also narrows one that already
    // existed.
    if (::fchmod(descripteur, 0600) != 0)
        return echec(erreur_os());
    return fichier;
}

// The copy closes independently but shares the file offset and status flags with the original.
Resultat<FichierOuvert> FichierOuvert::dupliquer() const
{
    int copie = ::fcntl(m_descripteur, F_DUPFD_CLOEXEC, 0);
    if (copie < 0)
        return echec(erreur_os());
    return FichierOuvert(copie);
}

// A write may take only part of the data: if 4 bytes of 10 go out, the loop continues with the
// other 6. On an error, the part already written stays in the file.
Resultat<void> FichierOuvert::ecrire(std::string_view octets)
{
    while (!octets.empty()) {
        ssize_t n = ::write(m_descripteur, octets.data(), octets.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return echec(erreur_os());
        }
        octets.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Resultat<Processus> Processus::lancer(OptionsLancement const& options)
{
    // posix_spawn reads C strings: a NUL would run something other than what was asked.
    if (auto admis = refuser_caractere_nul(options.programme, "Le programme à lancer"); !admis)
        return std::unexpected(std::move(admis).error());
    for (auto const& argument : options.arguments)
        if (auto admis = refuser_caractere_nul(argument, "Un argument du programme"); !admis)
            return std::unexpected(std::move(admis).error());
    for (auto const& variable : options.environnement)
        if (auto admis = refuser_caractere_nul(variable, "Une variable d’environnement"); !admis)
            return std::unexpected(std::move(admis).error());
    Processus processus;
    processus.m_fin = options.fin;
    int ecriture_sortie = -1;
    int ecriture_erreur = -1;
    // Closes only the write ends. The read ends already belong to processus, whose destructor
    // closes them on an early return.
    auto fermer_ecritures = [&] {
        fermer(ecriture_sortie);
        fermer(ecriture_erreur);
    };

    ActionsFichiers actions;
    // Standard input reads as empty, so a child that asks for input gets end of file instead of
    // waiting.
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (auto r = preparer_sortie(actions, options.sortie, 1, processus.m_tube_sortie, ecriture_sortie); !r) {
        fermer_ecritures();
        return std::unexpected(std::move(r).error());
    }
    if (auto r = preparer_sortie(actions, options.erreur, 2, processus.m_tube_erreur, ecriture_erreur); !r) {
        fermer_ecritures();
        return std::unexpected(std::move(r).error());
    }
    // Our descriptors are close-on-exec already; this also covers any that a library
    // opened without the flag, since a leaked pipe end would keep a finished run "running".
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    Attributs attributs;
    sigset_t tous;
    sigfillset(&tous);
    sigset_t aucun;
    sigemptyset(&aucun);
    // Ignored signals and the signal mask survive exec, so without these two settings the child
    // would inherit ours.
    posix_spawnattr_setsigdefault(attributs.get(), &tous);
    posix_spawnattr_setsigmask(attributs.get(), &aucun);
    // SETSID makes the child leader of a new session and group whose id is its pid; tuer_groupe
    // depends on that.
    posix_spawnattr_setflags(attributs.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // These pointers borrow the strings in options, which must stay unchanged until the spawn
    // returns. Both arrays end with a null pointer, as the call requires.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.programme.c_str()));
    for (auto const& argument : options.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& variable : options.environnement)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // A name holding a slash is used as a path; a bare name is searched for in PATH.
    bool avec_dossier = options.programme.find('/') != std::string::npos;
    int code = avec_dossier
        ? ::posix_spawn(&pid, options.programme.c_str(), actions.get(), attributs.get(), argv.data(), envp.data())
        : ::posix_spawnp(&pid, options.programme.c_str(), actions.get(), attributs.get(), argv.data(), envp.data());
    // The child has its own copies by now. If ours stayed open, the pipes would never reach end of
    // file and collecter would not see the run finish.
    fermer_ecritures();
    // posix_spawn returns the error number instead of setting errno.
    if (code != 0)
        return echec(texte_erreur_os(code));

    processus.m_pid = pid;
    // The child is ours and unreaped, so its id cannot have been reused yet.
    processus.m_pidfd = ::pidfd_open(pid, 0);
    if (processus.m_pidfd < 0) {
        // Taken before the kill and the wait, which may change errno. Without a pidfd the child
        // could not be followed, so it is killed and reaped here.
        Erreur erreur = erreur_os();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        processus.m_code = 128 + SIGKILL;
        return echec(std::move(erreur));
    }
    return processus;
}

Processus::~Processus() { liberer(); }

// The source is left with no descriptor and no code, so its destructor neither closes nor kills
// anything.
Processus::Processus(Processus&& autre) noexcept
    : m_pid(std::exchange(autre.m_pid, -1))
    , m_pidfd(std::exchange(autre.m_pidfd, -1))
    , m_tube_sortie(std::exchange(autre.m_tube_sortie, -1))
    , m_tube_erreur(std::exchange(autre.m_tube_erreur, -1))
    , m_code(std::exchange(autre.m_code, std::nullopt))
    , m_fin(autre.m_fin)
{
}

Processus& Processus::operator=(Processus&& autre) noexcept
{
    if (this != &autre) {
        // What this object held is released first, which may kill and reap its own child.
        liberer();
        m_pid = std::exchange(autre.m_pid, -1);
        m_pidfd = std::exchange(autre.m_pidfd, -1);
        m_tube_sortie = std::exchange(autre.m_tube_sortie, -1);
        m_tube_erreur = std::exchange(autre.m_tube_erreur, -1);
        m_code = std::exchange(autre.m_code, std::nullopt);
        m_fin = autre.m_fin;
    }
    return *this;
}

// Kills only a child that is not yet reaped and whose options asked for it; otherwise the child
// runs on. The kill is aimed at the child alone, not at its group.
void Processus::liberer()
{
    fermer(m_tube_sortie);
    fermer(m_tube_erreur);
    if (m_pidfd >= 0 && !m_code && m_fin == FinALaLiberation::Tuer) {
        ::pidfd_send_signal(m_pidfd, SIGKILL, nullptr, 0);
        siginfo_t info {};
        // Reaps the killed child so that no zombie remains, retrying when a signal interrupts the
        // wait.
        while (::waitid(P_PIDFD, static_cast<id_t>(m_pidfd), &info, WEXITED) != 0 && errno == EINTR) {
        }
    }
    fermer(m_pidfd);
}

Resultat<std::optional<int>> Processus::essayer_attendre()
{
    // A child can be reaped only once, so the stored code answers later calls; another waitid
    // would fail.
    if (m_code)
        return m_code;
    siginfo_t info {};
    if (::waitid(P_PIDFD, static_cast<id_t>(m_pidfd), &info, WEXITED | WNOHANG) != 0)
        return echec(erreur_os());
    // With WNOHANG, a child still running also returns success but leaves si_pid at the zero set
    // above.
    if (info.si_pid == 0)
        return std::optional<int>();
    m_code = code_de(info);
    return m_code;
}

// An empty value means the limit passed. The child is checked before the time, so a zero limit
// still notices one that has ended. Pipes are not read here: a child blocked on a full pipe stays
// blocked, and collecter is the call for that case.
Resultat<std::optional<int>> Processus::attendre(std::chrono::milliseconds limite)
{
    auto echeance = std::chrono::steady_clock::now() + limite;
    for (;;) {
        auto code = essayer_attendre();
        if (!code || *code)
            return code;
        int reste = attente_poll(echeance);
        if (reste == 0)
            return std::optional<int>();
        // A pidfd becomes readable when its process ends, so this sleeps without polling at
        // intervals.
        pollfd attente { m_pidfd, POLLIN, 0 };
        if (::poll(&attente, 1, reste) < 0 && errno != EINTR)
            return echec(erreur_os());
    }
}

// Sends the signal without waiting for the death. A child already reaped or gone counts as
// success.
Resultat<void> Processus::terminer()
{
    if (m_code || m_pidfd < 0)
        return {};
    if (::pidfd_send_signal(m_pidfd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
        return echec(erreur_os());
    return {};
}

Resultat<void> Processus::tuer(std::chrono::milliseconds limite)
{
    if (auto r = terminer(); !r)
        return r;
    // Only a failed wait is an error: if the limit passes first, the call still succeeds, so
    // success does not prove the child has been reaped.
    auto code = attendre(limite);
    if (!code)
        return std::unexpected(std::move(code).error());
    return {};
}

Resultat<std::optional<FinProcessus>> Processus::collecter(
    std::optional<std::chrono::steady_clock::time_point> echeance)
{
    return collecter(echeance, {}, std::chrono::milliseconds(0));
}

// Reaches the child's descendants too, as long as they stayed in its group. Once the child is
// reaped nothing is sent, even if descendants remain.
Resultat<void> Processus::tuer_groupe(std::chrono::milliseconds limite)
{
    if (m_code || m_pidfd < 0)
        return {};
    // While the leader is unreaped its id cannot name another group.
    if (::kill(-static_cast<pid_t>(m_pid), SIGKILL) != 0 && errno != ESRCH)
        return echec(erreur_os());
    return tuer(limite);
}

// Returns a value only when the run is complete. If the deadline passes or arreter says stop, the
// result is empty, the output read so far is lost and the child is left running.
Resultat<std::optional<FinProcessus>> Processus::collecter(std::optional<std::chrono::steady_clock::time_point> echeance,
    std::function<bool()> const& arreter, std::chrono::milliseconds pas)
{
    FinProcessus fin;
    std::array<char, 65536> tampon;
    for (;;) {
        if (!m_code) {
            auto code = essayer_attendre();
            if (!code)
                return std::unexpected(std::move(code).error());
        }
        // Both conditions are needed: output may remain in the pipes after the exit, and a
        // descendant that inherited a pipe can keep it open longer than the child lives.
        if (m_code && m_tube_sortie < 0 && m_tube_erreur < 0) {
            fin.code = *m_code;
            return std::optional<FinProcessus>(std::move(fin));
        }
        if (arreter && arreter())
            return std::optional<FinProcessus>();
        int reste = attente_poll(echeance);
        if (reste == 0)
            return std::optional<FinProcessus>();
        // Shortens the sleep so that arreter is asked again in time: with 5000 ms left and a step
        // of 100, poll waits 100. The minimum of 1 keeps a zero step from spinning.
        if (arreter && (reste < 0 || reste > pas.count()))
            reste = static_cast<int>(std::max<std::int64_t>(pas.count(), 1));

        std::array<pollfd, 3> attentes {};
        // The three arrays share one index. The pidfd's slot keeps a null tube, which is how the
        // reading loop below skips it.
        std::array<int*, 3> tubes {};
        std::array<std::string*, 3> cibles {};
        nfds_t nombre = 0;
        if (m_tube_sortie >= 0) {
            attentes[nombre] = { m_tube_sortie, POLLIN, 0 };
            tubes[nombre] = &m_tube_sortie;
            cibles[nombre++] = &fin.sortie;
        }
        if (m_tube_erreur >= 0) {
            attentes[nombre] = { m_tube_erreur, POLLIN, 0 };
            tubes[nombre] = &m_tube_erreur;
            cibles[nombre++] = &fin.erreur;
        }
        // Left out once the child is reaped: its pidfd would stay readable and make every poll
        // return at once while the pipes are still open.
        if (!m_code)
            attentes[nombre++] = { m_pidfd, POLLIN, 0 };
        if (::poll(attentes.data(), nombre, reste) < 0) {
            if (errno == EINTR)
                continue;
            return echec(erreur_os());
        }
        for (nfds_t i = 0; i < nombre; ++i) {
            // Any event leads to a read, a hang-up included: read first hands over the remaining
            // bytes, then returns 0.
            if (tubes[i] == nullptr || attentes[i].revents == 0)
                continue;
            ssize_t lu = ::read(*tubes[i], tampon.data(), tampon.size());
            if (lu < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return echec(erreur_os());
            }
            if (lu == 0)
                fermer(*tubes[i]);
            else
                cibles[i]->append(tampon.data(), static_cast<std::size_t>(lu));
        }
    }
}

// Copies the environment without the variables set for the engine, so children started with it do
// not inherit them.
std::vector<std::string> environnement_actuel()
{
    std::vector<std::string> variables;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        variables.emplace_back(*e);
    return sans_reglages_du_moteur(std::move(variables));
}

std::int64_t pid_courant() { return ::getpid(); }

}
