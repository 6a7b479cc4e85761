// The local tunnel: a listener on 127.0.0.1 whose connections are each handed to the link's
#include "commun/incidents.h"
// SSH session, the session being opened again by the first connection that finds it closed.
#include "distant/ssh/tunnel.h"
#include "commun/delais.h"
#include "commun/fichier.h"
#include "commun/protege.h"
#include "commun/taches.h"
#include <arpa/inet.h>
#include <cerrno>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <variant>

namespace kelo {

namespace {

using EmplacementSession = Protege<std::unique_ptr<SessionSsh>>;
using EmplacementErreur = Protege<std::optional<std::string>>;

std::string const texte_intervention
    = "La reconnexion SSH demande votre intervention : reconnectez le serveur dans les Réglages.";

// A signal fired without the pilot to ring the wake-up is still seen within this period.
constexpr int periode_arret_ms = 250;

// The accept loop's descriptors, shared with the closing of the link so that it can wake the
// loop and wait until the listener is gone.
struct Boucle {
    int ecoute = -1;
    int reveil = -1;
    std::shared_ptr<Signal> arret;
    Signal finie;

    ~Boucle()
    {
        if (ecoute >= 0)
            close(ecoute);
        if (reveil >= 0)
            close(reveil);
    }
    void sonner() const { reveiller(reveil); }
};

// The running loops by their stop signal: the link's record carries only the signal.
std::mutex& mutex_boucles()
{
    static auto* valeur = new std::mutex;
    return *valeur;
}

std::map<Signal const*, std::shared_ptr<Boucle>>& boucles()
{
    static auto* valeur = new std::map<Signal const*, std::shared_ptr<Boucle>>;
    return *valeur;
}

std::shared_ptr<Boucle> trouver_boucle(Signal const* arret)
{
    std::lock_guard verrou(mutex_boucles());
    auto trouvee = boucles().find(arret);
    return trouvee == boucles().end() ? nullptr : trouvee->second;
}

std::pair<std::string, std::uint16_t> adresse_client(sockaddr_storage const& adresse)
{
    char texte[INET6_ADDRSTRLEN] = {};
    if (adresse.ss_family == AF_INET6) {
        auto const& a6 = reinterpret_cast<sockaddr_in6 const&>(adresse);
        inet_ntop(AF_INET6, &a6.sin6_addr, texte, sizeof texte);
        return { texte, ntohs(a6.sin6_port) };
    }
    auto const& a4 = reinterpret_cast<sockaddr_in const&>(adresse);
    inet_ntop(AF_INET, &a4.sin_addr, texte, sizeof texte);
    return { texte, ntohs(a4.sin_port) };
}

// The session to relay through: the held one while it lives, else one opened again under the
// slot's lock, so that one lost session is reopened once however many connections wait.
std::shared_ptr<ActeurSsh> session_pour_relais(ReouvertureSsh const& donnees, EmplacementSession& session,
    EmplacementErreur& erreur_ssh, Signal const& arret)
{
    return session.avec([&](std::unique_ptr<SessionSsh>& tenue) -> std::shared_ptr<ActeurSsh> {
        if (tenue && tenue->poignee && !session_fermee(*tenue->poignee))
            return tenue->poignee;
        // A link being closed has emptied the slot: reopening would leave a session nobody ends.
        if (arret.declenche())
            return nullptr;
        auto issue = ouvrir_session_ssh(donnees.cible, donnees.empreintes, donnees.identifiants);
        if (!issue) {
            erreur_ssh.avec([&](std::optional<std::string>& texte) { texte = issue.error().message(); });
            return nullptr;
        }
        if (std::holds_alternative<Obstacle>(*issue)) {
            erreur_ssh.avec([](std::optional<std::string>& texte) { texte = texte_intervention; });
            return nullptr;
        }
        tenue = std::make_unique<SessionSsh>(std::get<SessionSsh>(std::move(*issue)));
        erreur_ssh.avec([](std::optional<std::string>& texte) { texte.reset(); });
        return tenue->poignee;
    });
}

void relayer_connexion(int fd, std::string origine, std::uint16_t port_origine, ReouvertureSsh donnees,
    std::shared_ptr<EmplacementSession> session, std::shared_ptr<EmplacementErreur> erreur_ssh,
    std::shared_ptr<Signal> arret)
{
    auto poignee = session_pour_relais(donnees, *session, *erreur_ssh, *arret);
    if (!poignee) {
        close(fd);
        return;
    }
    // The session's actor copies from here on; this task only waits for the channel's opening.
    (void)relayer_par_session(*poignee, fd, donnees.port_api, origine, port_origine, [&](std::string const& refus) {
        erreur_ssh->avec([&](std::optional<std::string>& texte) {
            texte = fmt::format("Le serveur refuse le tunnel vers l’API de Kelo : {}", refus);
        });
    });
}

void boucle_tunnel(std::shared_ptr<Boucle> boucle, ReouvertureSsh donnees, std::shared_ptr<EmplacementSession> session,
    std::shared_ptr<EmplacementErreur> erreur_ssh)
{
    while (!boucle->arret->declenche()) {
        pollfd attentes[2] = { { boucle->ecoute, POLLIN, 0 }, { boucle->reveil, POLLIN, 0 } };
        if (poll(attentes, 2, periode_arret_ms) <= 0 || (attentes[1].revents & POLLIN))
            continue;
        sockaddr_storage adresse {};
        socklen_t taille = sizeof adresse;
        int fd = accept4(boucle->ecoute, reinterpret_cast<sockaddr*>(&adresse), &taille, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            // A lasting failure (no descriptor left) would fail again at once: pause, unless closed.
            pollfd reveil { boucle->reveil, POLLIN, 0 };
            poll(&reveil, 1, static_cast<int>(delais().tunnel_pause_accept.count()));
            continue;
        }
        // An answer often comes in pieces (head, then body): none may wait for the client's
        // delayed acknowledgement of the one before.
        int un = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
        auto [origine, port_origine] = adresse_client(adresse);
        lancer_tache([fd, origine, port_origine, donnees, session, erreur_ssh, arret = boucle->arret] {
            relayer_connexion(fd, origine, port_origine, donnees, session, erreur_ssh, arret);
        });
    }
    close(boucle->ecoute);
    boucle->ecoute = -1;
    {
        std::lock_guard verrou(mutex_boucles());
        boucles().erase(boucle->arret.get());
    }
    boucle->finie.declencher();
}

Resultat<int> ouvrir_ecoute(std::uint16_t& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::unexpected(erreur_os());
    sockaddr_in adresse {};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adresse.sin_port = 0;
    socklen_t taille = sizeof adresse;
    if (bind(fd, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0 || listen(fd, 128) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&adresse), &taille) != 0) {
        Erreur erreur = erreur_os();
        close(fd);
        return std::unexpected(std::move(erreur));
    }
    port = ntohs(adresse.sin_port);
    return fd;
}

class PiloteTunnel final : public PiloteSsh {
public:
    void fermer(LienSsh& lien) override
    {
        if (lien.tache_tunnel) {
            lien.tache_tunnel->declencher();
            if (auto boucle = trouver_boucle(lien.tache_tunnel.get())) {
                boucle->sonner();
                boucle->finie.attendre(delais().ssh_deconnexion);
            }
        }
        if (!lien.session)
            return;
        lien.session->avec([](std::unique_ptr<SessionSsh>& tenue) {
            auto prise = std::move(tenue);
            if (prise && prise->poignee)
                deconnecter_ssh(*prise->poignee);
        });
    }

    Resultat<LienSsh> rouvrir(Reglage const& reglage) override
    {
        if (!reglage.ssh)
            return echec("Adresse SSH du serveur absente.");
        if (!reglage.port_api)
            return echec("Port de l’API du serveur absent.");
        CibleSsh const& cible = *reglage.ssh;
        auto identifiants = rassembler_identifiants_ssh(cible, std::nullopt, std::nullopt, std::nullopt);
        auto issue = ouvrir_session_ssh(cible, reglage.empreintes, identifiants);
        if (!issue)
            return std::unexpected(std::move(issue).error());
        if (std::holds_alternative<Obstacle>(*issue))
            return echec(fmt::format(
                "La connexion à {} demande votre intervention : reconnectez le serveur dans Réglages › Kelo.",
                afficher_cible(cible)));
        return demarrer_tunnel(cible, reglage.empreintes, std::get<SessionSsh>(std::move(*issue)), identifiants,
            *reglage.port_api);
    }
};

}

Resultat<LienSsh> demarrer_tunnel(CibleSsh const& cible, std::vector<std::string> const& empreintes,
    SessionSsh session, IdentifiantsSsh const& identifiants, std::uint16_t port_api)
{
    auto boucle = std::make_shared<Boucle>();
    std::uint16_t port_local = 0;
    auto ecoute = ouvrir_ecoute(port_local);
    if (ecoute) {
        boucle->ecoute = *ecoute;
        boucle->reveil = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    if (!ecoute || boucle->reveil < 0) {
        Erreur erreur = ecoute ? erreur_os() : std::move(ecoute).error();
        if (session.poignee)
            deconnecter_ssh(*session.poignee);
        return std::unexpected(std::move(erreur));
    }
    boucle->arret = std::make_shared<Signal>();

    LienSsh lien;
    lien.session = std::make_shared<EmplacementSession>(std::make_unique<SessionSsh>(std::move(session)));
    lien.tache_tunnel = boucle->arret;
    lien.port_local = port_local;
    {
        std::lock_guard verrou(mutex_boucles());
        boucles()[boucle->arret.get()] = boucle;
    }
    // The loop lives as long as the link, so it is no counted task for the exit to wait on.
    std::thread([boucle, donnees = ReouvertureSsh { cible, empreintes, identifiants, port_api }, session = lien.session,
                    erreur_ssh = lien.erreur_ssh]() mutable {
        executer_protege("tunnel SSH", [&] { boucle_tunnel(boucle, std::move(donnees), session, erreur_ssh); });
    }).detach();
    return lien;
}

std::shared_ptr<PiloteSsh> pilote_ssh() { return std::make_shared<PiloteTunnel>(); }

}
