#include "distant/ssh/tunnel.h"
#include "agent_factice/agent_factice.h"
#include "commun/delais.h"
#include "commun/http.h"
#include "distant/liaison.h"
#include "distant/secrets.h"
#include "etat/etat.h"
#include "outils/coffre_factice.h"
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include "sshd_factice/sshd.h"
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kelo;
using namespace kelo::tests;

namespace {

std::string utilisateur() { return getpwuid(getuid())->pw_name; }

std::string const texte_intervention
    = "La reconnexion SSH demande votre intervention : reconnectez le serveur dans les Réglages.";
// Only the beginning of the message: the SSH library's own text follows, so tests compare with
// `starts_with`.
std::string const prefixe_refus = "Le serveur refuse le tunnel vers l’API de Kelo : ";

std::string texte_identite_changee(std::string const& empreinte)
{
    return "L’identité du serveur 127.0.0.1 a changé (" + empreinte
        + "). Par sécurité, Kelo Desktop refuse de s’y connecter. Si vous avez réinstallé le serveur, appairez-le de "
          "nouveau ; sinon, ne continuez pas.";
}

// Returns a connected descriptor that the caller must close, or -1 with errno telling why.
int connecter(std::string const& adresse, std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, adresse.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // `close` may overwrite errno, and callers check it for ECONNREFUSED, so it is saved
        // across the call.
        int erreur = errno;
        close(fd);
        errno = erreur;
        return -1;
    }
    return fd;
}

bool tout_envoyer(int fd, std::string_view donnees)
{
    while (!donnees.empty()) {
        // `send` may take only part of the data, hence the loop: of 100 bytes with 60 taken, the
        // next turn offers the last 40. MSG_NOSIGNAL turns a closed peer into an error return
        // where SIGPIPE would end the test process.
        ssize_t n = send(fd, donnees.data(), donnees.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        donnees.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads into `recu` until it ends with `fin` (or, with an empty `fin`, until the end of the
// stream); false when 10 s pass without a byte or the stream ends first.
bool lire_jusqu_a(int fd, std::string& recu, std::string const& fin)
{
    char tampon[16384];
    // Compares the end of everything received so far, so `fin` may arrive split over several
    // reads, but the sender must pause or stop right after it.
    while (fin.empty() || !recu.ends_with(fin)) {
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, 10000) <= 0)
            return false;
        ssize_t n = read(fd, tampon, sizeof tampon);
        if (n < 0)
            return false;
        // The end of the stream is the goal with an empty `fin` and a failure otherwise.
        if (n == 0)
            return fin.empty();
        recu.append(tampon, static_cast<std::size_t>(n));
    }
    return true;
}

// Sends `donnees` to 127.0.0.1:`port`, closes the sending side and reads the whole answer;
// nothing when the connection, the sending or the reading fails.
std::optional<std::string> echanger(std::uint16_t port, std::string_view donnees)
{
    int fd = connecter("127.0.0.1", port);
    if (fd < 0)
        return std::nullopt;
    std::string recu;
    // Each step runs only if the one before succeeded. Closing just the sending side gives the
    // server its end of stream while the answer can still come back. Nothing is read until all is
    // sent, so this suits servers that answer after the end of the request.
    bool ok = tout_envoyer(fd, donnees) && shutdown(fd, SHUT_WR) == 0 && lire_jusqu_a(fd, recu, "");
    close(fd);
    if (!ok)
        return std::nullopt;
    return recu;
}

// A TCP server on 127.0.0.1 whose every connection is served by `servir` on a thread of its own.
class ServeurBrut {
public:
    explicit ServeurBrut(std::function<void(int)> servir)
        : m_servir(std::move(servir))
    {
        // Listens before the thread starts, so `port()` is valid and connections are accepted by
        // the kernel as soon as the constructor returns.
        m_ecoute = ecoute_locale(m_port);
        m_fil = std::thread([this] {
            while (!m_arret) {
                pollfd p { m_ecoute, POLLIN, 0 };
                // Wakes every 100 ms at the latest to look at `m_arret`; a blocking accept would
                // keep the destructor waiting for a client.
                if (poll(&p, 1, 100) <= 0)
                    continue;
                int fd = accept4(m_ecoute, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                // Covers both lists, so `couper` sees the descriptor from the moment it is being
                // served.
                std::lock_guard verrou(m_mutex);
                m_ouverts.push_back(fd);
                m_clients.emplace_back([this, fd] {
                    m_servir(fd);
                    // Removal and close happen under one lock. Otherwise `couper` could shut down
                    // a number already closed and since given to another connection.
                    std::lock_guard v(m_mutex);
                    m_ouverts.remove(fd);
                    close(fd);
                });
            }
        });
    }
    // The order matters. The accept thread is joined first, so no client is added any more; the
    // open connections are then cut, which wakes handlers blocked in a read; only then can their
    // threads be joined.
    ~ServeurBrut()
    {
        m_arret = true;
        m_fil.join();
        close(m_ecoute);
        couper();
        for (auto& client : m_clients)
            client.join();
    }
    std::uint16_t port() const { return m_port; }
    std::size_t ouverts()
    {
        std::lock_guard verrou(m_mutex);
        return m_ouverts.size();
    }
    // Ends every open connection in both directions.
    void couper()
    {
        std::lock_guard verrou(m_mutex);
        // Shuts down without closing: the descriptor still belongs to the thread that serves it,
        // which sees the end and closes it.
        for (int fd : m_ouverts)
            shutdown(fd, SHUT_RDWR);
    }

private:
    std::function<void(int)> m_servir;
    int m_ecoute = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_arret { false };
    std::thread m_fil;
    std::mutex m_mutex;
    std::list<int> m_ouverts;
    // Finished threads stay here until the destructor joins them; destroying one unjoined would
    // terminate the program.
    std::list<std::thread> m_clients;
};

// A forwarder in front of sshd: counts the SSH connections, can hold new ones at a gate and
// can cut every live one, as a network loss would.
class RelaisTcp {
public:
    explicit RelaisTcp(std::uint16_t vers)
        : m_vers(vers)
    {
    }
    std::uint16_t port() const { return m_serveur.port(); }
    int connexions() const { return m_connexions.load(); }
    void couper() { m_serveur.couper(); }
    // Holds connections that arrive from now on; those already past the gate go on flowing.
    void fermer_porte()
    {
        std::lock_guard verrou(m_mutex);
        m_porte_ouverte = false;
    }
    void ouvrir_porte()
    {
        {
            std::lock_guard verrou(m_mutex);
            m_porte_ouverte = true;
        }
        m_condition.notify_all();
    }

private:
    void servir(int client)
    {
        // Counted before the gate, so a test can see that a reopening has begun while it is still
        // held there.
        ++m_connexions;
        {
            std::unique_lock verrou(m_mutex);
            // Goes on after 15 s even with the gate closed, so a test that fails before opening it
            // does not block the relay's destructor for ever.
            m_condition.wait_for(verrou, std::chrono::seconds(15), [&] { return m_porte_ouverte; });
        }
        int serveur = connecter("127.0.0.1", m_vers);
        if (serveur < 0)
            return;
        char tampon[65536];
        pollfd p[2] = { { client, POLLIN, 0 }, { serveur, POLLIN, 0 } };
        for (bool fini = false; !fini;) {
            if (poll(p, 2, 1000) < 0)
                break;
            for (int i = 0; i < 2 && !fini; ++i) {
                if (!p[i].revents)
                    continue;
                ssize_t n = read(p[i].fd, tampon, sizeof tampon);
                // `p[1 - i]` is the opposite side. The test on `n` comes first because a negative
                // count must not be converted to a size. The end of either side ends the whole
                // relay, with no half-closed state.
                fini = n <= 0 || !tout_envoyer(p[1 - i].fd, std::string_view(tampon, static_cast<std::size_t>(n)));
            }
        }
        // Only the connection opened here; `ServeurBrut` closes the client's after this method
        // returns.
        close(serveur);
    }

    std::uint16_t m_vers;
    std::atomic<int> m_connexions { 0 };
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_porte_ouverte = true;
    // Declared last, so it is destroyed first: its threads, which use the counter, the mutex and
    // the gate above, are joined while those still exist.
    ServeurBrut m_serveur { [this](int fd) { servir(fd); } };
};

// The server agent's API on loopback: the health probe, the capabilities behind the key, an
// echo, and a route that answers only once two requests are in at the same time.
struct ApiDistante {
    std::string cle = "cle-du-serveur-0123456789";
    std::mutex mutex;
    std::condition_variable condition;
    // Goes up and never comes down, so once two requests have met, later ones to that route are
    // answered at once.
    int en_attente = 0;
    // Last member for the same reason as in the relay: its handler uses the fields above.
    ServeurHttp serveur { [this](RequeteRecue const& r) {
        if (r.cible == "/health")
            return ReponsePreparee { .statut = 200, .corps = R"({"status":"ok","version":"0.4.2"})" };
        if (r.cible == "/v1/capabilities")
            return r.entete("authorization") == "Bearer " + cle ? ReponsePreparee { .statut = 200, .corps = "{}" }
                                                               : ReponsePreparee { .statut = 401 };
        if (r.cible == "/ensemble") {
            std::unique_lock verrou(mutex);
            ++en_attente;
            condition.notify_all();
            // Waiting releases the mutex, which lets the second request in to raise the count. A
            // tunnel that carried one request at a time would leave the first alone for 10 s and
            // get "seule".
            bool ensemble = condition.wait_for(verrou, std::chrono::seconds(10), [&] { return en_attente >= 2; });
            return ReponsePreparee { .statut = 200, .corps = ensemble ? "ensemble" : "seule" };
        }
        // The echo shows what crossed the tunnel. Without a body it ends in a space: GET on /apres
        // gives "GET /apres ".
        return ReponsePreparee { .statut = 200, .corps = r.methode + " " + r.cible + " " + r.corps };
    } };
};

std::expected<ReponseHttp, EchecHttp> demander(std::uint16_t port, std::string const& chemin,
    std::optional<std::string> corps = std::nullopt)
{
    // A body makes it a POST, none a GET. The total of 30 s leaves room for the relay's gate and
    // for the 10 s of `/ensemble`.
    return envoyer_http({ .methode = corps ? "POST" : "GET", .url = fmt::format("http://127.0.0.1:{}{}", port, chemin), .corps = corps },
        { .connexion = std::chrono::seconds(5), .total = std::chrono::seconds(30), .avec_agent_utilisateur = false });
}

// Requires both a completed exchange and status 200: a refused tunnel shows up as a transport
// failure, not as a status.
bool reussie(std::expected<ReponseHttp, EchecHttp> const& reponse) { return reponse && reponse->statut == 200; }

// The processor time the whole process uses over half a second: a loop that spins (polls
// that return at once, accepts retried at once) takes nearly all of it.
// Takes every free descriptor under a limit lowered to `marge` above the next free one, so
// that the next open, accept or socket fails with EMFILE; gives all back when released.
class DescripteursEpuises {
public:
    explicit DescripteursEpuises(int marge)
    {
        getrlimit(RLIMIT_NOFILE, &m_ancienne);
        // The kernel hands out the lowest free number, so `base` tells where the free descriptors
        // begin.
        int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
        rlimit basse = m_ancienne;
        basse.rlim_cur = static_cast<rlim_t>(base + marge);
        m_limite_baissee = setrlimit(RLIMIT_NOFILE, &basse) == 0;
        m_pris.push_back(base);
        // Duplicates until the limit stops it, filling every gap. With `base` at 20 and `marge` at
        // 32 the limit is 52, so the numbers up to 51 get taken. Descriptors already open go on
        // working, whatever their number.
        for (int fd; (fd = fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;)
            m_pris.push_back(fd);
    }
    ~DescripteursEpuises() { liberer(); }
    bool limite_baissee() const { return m_limite_baissee; }
    // May run twice, from the test and then from the destructor: the list is empty the second
    // time, so no number reused meanwhile gets closed.
    void liberer()
    {
        for (int fd : m_pris)
            close(fd);
        m_pris.clear();
        setrlimit(RLIMIT_NOFILE, &m_ancienne);
    }

private:
    rlimit m_ancienne {};
    bool m_limite_baissee = false;
    std::vector<int> m_pris;
};

// Adds user and system time of all the process's threads, in microseconds, before and after the
// pause. One thread spinning throughout would show about 500,000; the tests accept less than
// 200,000.
std::chrono::microseconds processeur_pendant_une_demi_seconde()
{
    auto temps = [] {
        rusage u {};
        getrusage(RUSAGE_SELF, &u);
        return std::chrono::microseconds(
            u.ru_utime.tv_sec * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1000000L + u.ru_stime.tv_usec);
    };
    auto debut = temps();
    // The observation span itself: there is no event to wait for when nothing should happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return temps() - debut;
}

// Hands back a shared handle to the session the link holds now, or null once it holds none. The
// copy keeps the old actor alive after the link has replaced it, so a test can still question or
// compare it.
std::shared_ptr<ActeurSsh> tenue(LienSsh& lien)
{
    return lien.session->avec([](std::unique_ptr<SessionSsh>& s) { return s ? s->poignee : nullptr; });
}

}

// Common ground: an sshd behind a counting relay, a client key it accepts, a fake vault and an
// API. Tests call `demarrer` to obtain a running tunnel.
class Tunnel : public ::testing::Test {
protected:
    // Called from SetUp, not from a constructor, so an override in a derived fixture takes effect;
    // this is also why `sshd` is created late, through a pointer.
    virtual SshdFactice::Options options_sshd() { return {}; }

    void SetUp() override
    {
        sshd = std::make_unique<SshdFactice>(options_sshd());
        if (!sshd->pret())
            GTEST_SKIP() << "sshd n’a pas démarré";
        relais = std::make_unique<RelaisTcp>(sshd->port());
        // The target's port is the relay's, so that the first session and every reopening pass
        // through the counter.
        cible = CibleSsh { .utilisateur = utilisateur(), .hote = "127.0.0.1", .port = relais->port() };
        creer_cle(profil / ".ssh/id_ed25519", "ed25519", "");
        sshd->autoriser(profil / ".ssh/id_ed25519.pub");
        // Secrets kept in memory by an earlier test are dropped before the new vault goes in, so
        // they cannot answer in its place.
        oublier_secrets_en_memoire_pour_tests();
        definir_coffre_pour_tests(std::make_unique<CoffreFactice>(coffre));
        definir_pilote_ssh(pilote_ssh());
    }

    // Closes the links while the relay, sshd and the API still run. A link that its test has
    // already closed goes through here again, which must be harmless.
    void TearDown() override
    {
        for (auto& lien : liens)
            fermer_lien(lien);
    }

    // A tunnel over a session opened with the client's key; `empreintes` are the ones it
    // keeps for reopening.
    LienSsh& demarrer(std::uint16_t port_api, std::optional<std::vector<std::string>> empreintes = std::nullopt)
    {
        auto issue = ouvrir_session_ssh(cible, { sshd->empreinte() }, {});
        // Throws because ASSERT needs a function returning void; gtest reports the exception as a
        // failure of the test.
        if (!issue || !std::holds_alternative<SessionSsh>(*issue))
            throw std::runtime_error("session SSH non ouverte");
        // The session was opened with the true fingerprint, while the link may be given another
        // list. That is how a test gets a working tunnel whose reopening will be refused.
        auto lien = demarrer_tunnel(cible, empreintes.value_or(std::vector { sshd->empreinte() }),
            std::get<SessionSsh>(std::move(*issue)), {}, port_api);
        if (!lien)
            throw std::runtime_error(lien.error().message());
        liens.push_back(std::move(*lien));
        return liens.back();
    }

    // sshd reads this file at each login: the open session goes on, the next one is refused.
    void retirer_cles() const { ecrire(sshd->dossier() / "authorized_keys", ""); }

    std::unique_ptr<SshdFactice> sshd;
    std::unique_ptr<RelaisTcp> relais;
    DossierTemporaire profil;
    VariableTemporaire home { "HOME", profil.chemin().string() };
    VariableTemporaire agent { "SSH_AUTH_SOCK", std::nullopt };
    // Shared with the vault installed in SetUp, so a test can add entries after handing the vault
    // over.
    std::shared_ptr<CoffreFactice::Contenu> coffre = std::make_shared<CoffreFactice::Contenu>();
    CibleSsh cible;
    ApiDistante api;
    // A list, because `demarrer` returns references into it: adding a second link must not move
    // the first.
    std::list<LienSsh> liens;
};

TEST_F(Tunnel, EcouteSurLaBoucleLocaleSeulementAuPortDuSysteme)
{
    auto& premier = demarrer(api.serveur.port());
    auto& second = demarrer(api.serveur.port());
    EXPECT_NE(premier.port_local, 0);
    EXPECT_NE(premier.port_local, second.port_local);
    int fd = connecter("127.0.0.1", premier.port_local);
    EXPECT_GE(fd, 0);
    close(fd);
    // Still the loopback interface, but not the bound address: a wildcard listener would accept.
    EXPECT_EQ(connecter("127.0.0.2", premier.port_local), -1);
    // `connecter` kept errno from the failed connect, so this shows a refusal and not some other
    // failure.
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(Tunnel, UneRequeteTraverseLeTunnel)
{
    auto& lien = demarrer(api.serveur.port());
    auto reponse = demander(lien.port_local, "/echo?x=1", "bonjour");
    ASSERT_TRUE(reussie(reponse)) << (reponse ? std::to_string(reponse->statut) : reponse.error().message);
    EXPECT_EQ(reponse->corps, "POST /echo?x=1 bonjour");
    ASSERT_EQ(api.serveur.nombre_requetes(), 1u);
    EXPECT_FALSE(lien.erreur_ssh->copie());
    // One SSH connection in all: the request used the session opened by `demarrer`.
    EXPECT_EQ(relais->connexions(), 1);
}

TEST_F(Tunnel, DeuxRequetesALaFoisSurDeuxCanaux)
{
    auto& lien = demarrer(api.serveur.port());
    std::expected<ReponseHttp, EchecHttp> reponses[2];
    // Each request is answered "ensemble" only while the other is in flight, so both must have a
    // channel at the same time, over the single SSH connection checked at the end.
    std::thread autre([&] { reponses[1] = demander(lien.port_local, "/ensemble"); });
    reponses[0] = demander(lien.port_local, "/ensemble");
    autre.join();
    for (auto const& reponse : reponses) {
        ASSERT_TRUE(reussie(reponse));
        EXPECT_EQ(reponse->corps, "ensemble");
    }
    EXPECT_EQ(relais->connexions(), 1);
}

TEST_F(Tunnel, UnFluxDEvenementsContinueDeCouler)
{
    // Declared before `flux`, whose threads wait on it, so it outlives them.
    Reveil suivant;
    ServeurBrut flux([&](int fd) {
        std::string requete;
        if (!lire_jusqu_a(fd, requete, "\r\n\r\n"))
            return;
        tout_envoyer(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
        for (int i = 1; i <= 3; ++i) {
            // The first event leaves at once; each later one waits for the client to confirm the
            // one before. A tunnel that buffered events would therefore stall here and fail the
            // test.
            if (i > 1 && !suivant.attendre(std::chrono::seconds(10)))
                return;
            tout_envoyer(fd, fmt::format("data: {}\n\n", i));
        }
    });
    auto& lien = demarrer(flux.port());
    int fd = connecter("127.0.0.1", lien.port_local);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tout_envoyer(fd, "GET /v1/runs/1/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n"));
    std::string recu;
    // Each event must arrive before the server is allowed to send the next one.
    ASSERT_TRUE(lire_jusqu_a(fd, recu, "data: 1\n\n")) << recu;
    for (int i = 2; i <= 3; ++i) {
        suivant.sonner();
        ASSERT_TRUE(lire_jusqu_a(fd, recu, fmt::format("data: {}\n\n", i))) << recu;
    }
    // The server closes after its third event, and that end must cross the tunnel too.
    ASSERT_TRUE(lire_jusqu_a(fd, recu, ""));
    EXPECT_TRUE(recu.starts_with("HTTP/1.1 200 OK\r\n"));
    close(fd);
}

TEST_F(Tunnel, ClientQuiFermeSonEnvoiRecoitLaReponse)
{
    // Answers only once the client's end of stream has come through: everything, back.
    ServeurBrut miroir([](int fd) {
        std::string recu;
        if (lire_jusqu_a(fd, recu, ""))
            tout_envoyer(fd, fmt::format("{} octets\n{}", recu.size(), recu));
    });
    auto& lien = demarrer(miroir.port());
    std::string donnees;
    // Stops at the first line that brings the total to at least 700,000 bytes. Numbered lines make
    // lost or reordered data visible, which a repeated byte would hide.
    for (int i = 0; donnees.size() < 700000; ++i)
        donnees += fmt::format("ligne {}\n", i);
    auto reponse = echanger(lien.port_local, donnees);
    ASSERT_TRUE(reponse);
    std::string const& recu = *reponse;
    // The answer is the data plus its heading: for 700,005 bytes, "700005 octets" and a newline
    // add 14, so 700,019.
    EXPECT_EQ(recu.size(), donnees.size() + fmt::format("{} octets\n", donnees.size()).size());
    // A plain comparison inside EXPECT_TRUE, so that a failure does not print both long texts.
    EXPECT_TRUE(recu == fmt::format("{} octets\n{}", donnees.size(), donnees));
}

TEST_F(Tunnel, ApresUnGrosTransfertLaSessionAuReposNeTournePas)
{
    // Tens of megabytes each way fill the socket buffers, which leaves libssh wishing to write.
    ServeurBrut miroir([](int fd) {
        std::string recu;
        if (lire_jusqu_a(fd, recu, ""))
            tout_envoyer(fd, recu);
    });
    auto& lien = demarrer(miroir.port());
    std::string donnees(24u << 20, 'k');
    auto reponse = echanger(lien.port_local, donnees);
    ASSERT_TRUE(reponse);
    std::string const& recu = *reponse;
    EXPECT_EQ(recu.size(), donnees.size());
    // The measure starts once the server has finished its connection; the tail of the transfer
    // would otherwise count as activity at rest.
    ASSERT_TRUE(attendre_que([&] { return miroir.ouverts() == 0; }));
    EXPECT_LT(processeur_pendant_une_demi_seconde(), std::chrono::milliseconds(200));
}

TEST_F(Tunnel, SessionPerdueRouverteUneFoisPourLesConnexionsQuiAttendent)
{
    // `perdre` ends the session in one of two ways: from our side through its actor, or from
    // outside by cutting the relay's connections.
    struct Cas {
        char const* nom;
        std::function<void(RelaisTcp&, ActeurSsh&)> perdre;
    };
    Cas const table[] = {
        { "acteur arrêté", [](RelaisTcp&, ActeurSsh& poignee) { deconnecter_ssh(poignee); } },
        { "connexion coupée côté serveur", [](RelaisTcp& relais, ActeurSsh&) { relais.couper(); } },
    };
    for (auto const& [nom, perdre] : table) {
        SCOPED_TRACE(nom);
        auto& lien = demarrer(api.serveur.port());
        int avant = relais->connexions();
        auto ancienne = tenue(lien);
        ASSERT_TRUE(reussie(demander(lien.port_local, "/avant")));
        // Plants an old error, so that the final check proves a successful reopening clears it.
        lien.erreur_ssh->avec([](std::optional<std::string>& e) { e = "échec précédent"; });

        perdre(*relais, *ancienne);
        // The loss must have been noticed first, or a request could still be sent into the dying
        // session.
        ASSERT_TRUE(attendre_que([&] { return session_fermee(*ancienne); }));
        // The first connection reopens; the gate holds its SSH connection while others arrive.
        relais->fermer_porte();
        std::expected<ReponseHttp, EchecHttp> reponses[3];
        std::list<std::thread> fils;
        fils.emplace_back([&] { reponses[0] = demander(lien.port_local, "/un"); });
        // The relay counts before its gate, so this becomes true while the reopening is still
        // held. The result is checked after the joins: leaving the test with unjoined threads
        // would terminate the program.
        bool reouverture_en_cours = attendre_que([&] { return relais->connexions() == avant + 1; });
        fils.emplace_back([&] { reponses[1] = demander(lien.port_local, "/deux"); });
        fils.emplace_back([&] { reponses[2] = demander(lien.port_local, "/trois"); });
        relais->ouvrir_porte();
        for (auto& fil : fils)
            fil.join();
        EXPECT_TRUE(reouverture_en_cours);
        for (auto const& reponse : reponses)
            EXPECT_TRUE(reussie(reponse));
        // Three waiting clients, one new SSH connection: the later two shared the first one's
        // reopening.
        EXPECT_EQ(relais->connexions(), avant + 1);
        auto nouvelle = tenue(lien);
        ASSERT_TRUE(nouvelle);
        EXPECT_NE(nouvelle, ancienne);
        EXPECT_FALSE(session_fermee(*nouvelle));
        EXPECT_EQ(lien.erreur_ssh->copie(), std::nullopt);
    }
}

TEST_F(Tunnel, ReouvertureImpossibleEnregistreLeTexteEtLaSuivanteReessaie)
{
    struct Cas {
        char const* nom;
        bool empreinte_changee;
        std::string attendu;
    };
    Cas const table[] = {
        { "un mot de passe serait nécessaire", false, texte_intervention },
        { "clé d’hôte qui ne correspond plus", true, texte_identite_changee(sshd->empreinte()) },
    };
    for (auto const& [nom, empreinte_changee, attendu] : table) {
        SCOPED_TRACE(nom);
        // No value means that `demarrer` keeps the server's true fingerprint.
        auto empreintes = empreinte_changee
            ? std::optional<std::vector<std::string>>({ "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" })
            : std::nullopt;
        auto& lien = demarrer(api.serveur.port(), empreintes);
        deconnecter_ssh(*tenue(lien));
        // Done after `demarrer`, which itself needs the key to log in.
        if (!empreinte_changee)
            retirer_cles();
        int avant = relais->connexions();
        for (int essai = 1; essai <= 2; ++essai) {
            EXPECT_FALSE(reussie(demander(lien.port_local, "/refuse")));
            EXPECT_EQ(lien.erreur_ssh->copie(), attendu);
            // Each request makes its own attempt: one more connection after the first, two after
            // the second. A failure is recorded but does not stop later tries.
            EXPECT_EQ(relais->connexions(), avant + essai);
        }
        if (!empreinte_changee) {
            // Shows that the link recovers without being rebuilt; the next row also needs the key
            // back in order to start.
            sshd->autoriser(profil / ".ssh/id_ed25519.pub");
            EXPECT_TRUE(reussie(demander(lien.port_local, "/retour")));
            EXPECT_EQ(lien.erreur_ssh->copie(), std::nullopt);
        }
    }
}

TEST_F(Tunnel, UnRelaisConfieAuMomentDeLaDeconnexionAUneReponse)
{
    // Connections handed over while the session ends: each one is relayed or refused, none waits for ever.
    auto& lien = demarrer(api.serveur.port());
    auto poignee = tenue(lien);
    constexpr int nombre = 64;
    // Shared and captured by value, like the handle, because the detached threads may outlive the
    // test if one of them stays blocked.
    auto repondus = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < nombre; ++i)
        std::thread([poignee, repondus, port = api.serveur.port()] {
            int paire[2];
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, paire);
            (void)relayer_par_session(*poignee, paire[0], port, "127.0.0.1", 0);
            close(paire[1]);
            // Counts answers of either kind, so a count below 64 means that a call did not return.
            ++*repondus;
        }).detach();
    deconnecter_ssh(*poignee);
    EXPECT_TRUE(attendre_que([&] { return repondus->load() == nombre; })) << repondus->load() << " sur " << nombre;
}

TEST_F(Tunnel, FermerLeLienArreteLEcouteEtDeconnecte)
{
    auto& lien = demarrer(api.serveur.port());
    ASSERT_TRUE(reussie(demander(lien.port_local, "/avant")));
    // Taken before the closing, since the link gives up its handle there and could no longer be
    // asked.
    auto poignee = tenue(lien);
    fermer_lien(lien);
    EXPECT_EQ(connecter("127.0.0.1", lien.port_local), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_TRUE(session_fermee(*poignee));
    EXPECT_FALSE(tenue(lien));
    // Closing again, or a link whose session has already gone, is harmless.
    fermer_lien(lien);
}

TEST_F(Tunnel, UnAcceptQuiEchoueFaitUnePauseSansOccuperLeProcesseur)
{
    auto& lien = demarrer(api.serveur.port());
    // Created before the descriptors run out, as is the sshd side; `connecter` would need a new
    // one and fail.
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    DescripteursEpuises epuises(32);
    ASSERT_TRUE(epuises.limite_baissee());

    // The listener now has a connection that every accept fails to take (EMFILE).
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(lien.port_local);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Succeeds without an accept, since the kernel completes the connection in the listen queue,
    // where it stays pending and keeps the listener readable.
    int connecte = connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    auto consomme = processeur_pendant_une_demi_seconde();

    // Given back before the assertions, so that a failure does not leave the rest of the process
    // short of descriptors.
    epuises.liberer();
    ASSERT_EQ(connecte, 0);
    // A loop that retried at once would burn a whole core over the span.
    EXPECT_LT(consomme, std::chrono::milliseconds(200));

    // Once descriptors are free again, the waiting connection is relayed.
    ASSERT_TRUE(tout_envoyer(client, "GET /apres HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string recu;
    // The blank line that ends the headers, followed by the echoed body, so the match covers the
    // whole answer.
    EXPECT_TRUE(lire_jusqu_a(client, recu, "\r\n\r\nGET /apres ")) << recu;
    close(client);
}

TEST_F(Tunnel, EcouteImpossibleDonneLeTexteDuSystemeEtNeDemarreRien)
{
    auto issue = ouvrir_session_ssh(cible, { sshd->empreinte() }, {});
    ASSERT_TRUE(issue && std::holds_alternative<SessionSsh>(*issue));
    // Copied before the session is moved into `demarrer_tunnel`, to ask afterwards what became of
    // it.
    auto poignee = std::get<SessionSsh>(*issue).poignee;
    DescripteursEpuises epuises(16);
    ASSERT_TRUE(epuises.limite_baissee());
    auto lien = demarrer_tunnel(cible, { sshd->empreinte() }, std::get<SessionSsh>(std::move(*issue)), {}, api.serveur.port());
    epuises.liberer();
    ASSERT_FALSE(lien);
    // EMFILE is 24 on Linux; the system's own text is passed on without a sentence around it.
    EXPECT_EQ(lien.error().message(), "Too many open files (os error 24)");
    // The session handed over is not left running behind a tunnel that does not exist.
    EXPECT_TRUE(session_fermee(*poignee));
}

// A server that lets the user log in but refuses every forwarded connection. The directive sits in
// a Match block because a matching block overrides the general section.
class TunnelSansTransfert : public Tunnel {
protected:
    // The fixture's own "AllowTcpForwarding yes" comes first, and sshd keeps the first value.
    SshdFactice::Options options_sshd() override { return { .autres = { "Match all", "AllowTcpForwarding no" } }; }
};

TEST_F(TunnelSansTransfert, ChaqueConnexionEstRefuseeEtLaSessionResteOuverte)
{
    auto& lien = demarrer(api.serveur.port());
    auto poignee = tenue(lien);
    // Twice, to show that the first refusal did not damage the session for the next connection.
    for (int essai = 0; essai < 2; ++essai) {
        EXPECT_FALSE(reussie(demander(lien.port_local, "/interdit")));
        auto erreur = lien.erreur_ssh->copie();
        ASSERT_TRUE(erreur);
        // The SSH client's own text follows, not a wording of ours.
        EXPECT_TRUE(erreur->starts_with(prefixe_refus + "Channel opening failure")) << *erreur;
    }
    EXPECT_EQ(api.serveur.nombre_requetes(), 0u);
    // A refused channel is not a lost session: same handle, still open, and no new SSH connection
    // at the relay.
    EXPECT_EQ(tenue(lien), poignee);
    EXPECT_FALSE(session_fermee(*poignee));
    EXPECT_EQ(relais->connexions(), 1);
}

// The saved SSH link rebuilt at start or on the page's demand.
class TunnelRetabli : public Tunnel {
protected:
    void SetUp() override
    {
        Tunnel::SetUp();
        // GTEST_SKIP in the parent's SetUp only returns from that method, so the skip has to be
        // tested again here.
        if (IsSkipped())
            return;
        std::filesystem::create_directories(dossier / "app");
    }
    void TearDown() override
    {
        // This link belongs to `etat` and not to `liens`, so the parent would not close it; it
        // must go before the servers do.
        etat.lien_distant.avec([](LienDistant& lien) {
            if (lien.ssh)
                fermer_lien(*lien.ssh);
        });
        Tunnel::TearDown();
    }
    void sauver(std::vector<std::string> empreintes)
    {
        // Writes what an earlier pairing would have left: the settings on disk, the API key in the
        // vault under the name derived from those settings. Both are needed to rebuild the link
        // without a question.
        Reglage reglage { .mode = ModeConnexion::Ssh, .ssh = cible, .port_api = api.serveur.port(), .empreintes = empreintes };
        ASSERT_TRUE(ecrire_serveur(etat.chemins.donnees_app, reglage));
        std::lock_guard verrou(coffre->mutex);
        coffre->entrees[nom_secret_api(reglage)] = api.cle;
    }

    // Declared before `etat`, whose paths are all taken from it.
    DossierTemporaire dossier;
    Etat etat { Chemins { .profil = dossier.chemin(), .kelo_home = dossier / "kelo", .dossier_installation = dossier / "install",
        .chemin_lanceur = dossier / "install" / "bin" / "kelo", .donnees_app = dossier / "app" } };
};

TEST_F(TunnelRetabli, LienSauveReconstruitSansQuestion)
{
    sauver({ sshd->empreinte() });
    auto retabli = retablir_connexion(etat);
    ASSERT_TRUE(retabli) << retabli.error().message();
    EXPECT_EQ((*retabli)["passerelle"]["statut"], "prete");
    auto lien = etat.lien_distant.copie();
    ASSERT_TRUE(lien.ssh);
    EXPECT_EQ(lien.url, fmt::format("http://127.0.0.1:{}", lien.ssh->port_local));
    // Comes from the answer to `/health`, so the probe has gone through the rebuilt tunnel.
    EXPECT_EQ(lien.version, "0.4.2");
    EXPECT_TRUE(lien.lien_actif);
    auto reponse = demander(lien.ssh->port_local, "/apres");
    ASSERT_TRUE(reussie(reponse));
    EXPECT_EQ(reponse->corps, "GET /apres ");
}

TEST_F(TunnelRetabli, EchecsSansQuestion)
{
    struct Cas {
        char const* nom;
        bool empreinte_oubliee;
        std::string attendu;
    };
    Cas const table[] = {
        { "empreinte plus enregistrée", true, texte_identite_changee(sshd->empreinte()) },
        { "mot de passe demandé", false,
            "La connexion à " + afficher_cible(cible)
                + " demande votre intervention : reconnectez le serveur dans Réglages › Kelo." },
    };
    for (auto const& [nom, empreinte_oubliee, attendu] : table) {
        SCOPED_TRACE(nom);
        if (empreinte_oubliee)
            sauver({ "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" });
        else {
            // The fingerprint is right this time, so the attempt gets past the host key and fails
            // at the login, for want of an accepted key.
            sauver({ sshd->empreinte() });
            retirer_cles();
        }
        auto retabli = retablir_connexion(etat);
        ASSERT_FALSE(retabli);
        EXPECT_EQ(retabli.error().message(), attendu);
        auto lien = etat.lien_distant.copie();
        EXPECT_FALSE(lien.ssh);
        // The text returned to the caller is also kept in the state, so it can be shown later
        // without another attempt.
        EXPECT_EQ(lien.derniere_erreur, attendu);
    }
    // Both failures happen in SSH, before a tunnel exists, so the API key was not sent anywhere.
    EXPECT_EQ(api.serveur.nombre_requetes(), 0u);
}
