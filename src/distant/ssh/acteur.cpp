// The per-session actor: one thread owns the libssh session once it is authenticated.
#include "commun/incidents.h"
#include "distant/ssh/acteur.h"
#include "commun/delais.h"
#include "commun/fichier.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libssh/server.h> // ssh_send_keepalive serves clients too
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelo {

using Horloge = std::chrono::steady_clock;

namespace {

// What the session may bring in one round for the exchange still to count as small.
constexpr std::uint64_t taille_petit_echange = 16 * 1024;

}

// Each direction's buffer. Larger than a packet of the channel (32 KiB): a read from the
// client fills two packets at once, and what the channel gave is sent to the client in one
// write; with 8 KiB the tunnel spent more in system calls than in copying (bench/tunnel).
constexpr std::size_t taille_tampon = 128 * 1024;

struct ActeurSsh::Relais {
    int fd = -1;
    std::uint16_t port = 0;
    std::string origine;
    std::uint16_t port_origine = 0;
    ssh_channel canal = nullptr;
    bool ouvert = false;
    // Each direction has its own buffer: what was read is written out before reading again.
    std::unique_ptr<char[]> vers_canal = std::make_unique_for_overwrite<char[]>(taille_tampon);
    std::size_t montant = 0, montant_fait = 0;
    std::unique_ptr<char[]> vers_tcp = std::make_unique_for_overwrite<char[]>(taille_tampon);
    std::size_t descendant = 0, descendant_fait = 0;
    bool fin_tcp = false, eof_envoye = false, fin_canal = false, tcp_ferme_ecriture = false;
    bool termine = false;
    short attente = POLLIN;
    // The last poll, or the last read, told that the client's socket may have bytes.
    bool tcp_lisible = true;
    // The opening's outcome, for the task that handed the connection over.
    std::mutex mutex;
    std::condition_variable condition;
    bool decide = false;
    std::optional<std::string> erreur;

    void decider(std::optional<std::string> texte)
    {
        std::lock_guard verrou(mutex);
        if (decide)
            return;
        decide = true;
        erreur = std::move(texte);
        condition.notify_all();
    }
};

std::shared_ptr<ActeurSsh> ActeurSsh::demarrer(ssh_session session)
{
    std::shared_ptr<ActeurSsh> acteur(new ActeurSsh(session));
    acteur->m_fil = std::thread([a = acteur.get()] { executer_protege("acteur SSH", [a] { a->boucle(); }); });
    return acteur;
}

ActeurSsh::ActeurSsh(ssh_session session)
    : m_session(session)
{
    m_reveil = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ssh_set_counters(m_session, &m_prise, &m_recu);
}

ActeurSsh::~ActeurSsh()
{
    arreter(delais().ssh_deconnexion);
    if (m_fil.joinable()) {
        // The thread did not end in time: it still uses the session, so both are left to it.
        m_fil.detach();
        return;
    }
    ssh_free(m_session);
    close(m_reveil);
}

bool ActeurSsh::confier(std::function<void(ssh_session)> travail)
{
    {
        std::lock_guard verrou(m_mutex);
        if (m_clos)
            return false;
        m_travaux.push_back(std::move(travail));
    }
    reveiller(m_reveil);
    return true;
}

void ActeurSsh::arreter(std::chrono::milliseconds limite)
{
    m_arret = true;
    reveiller(m_reveil);
    if (!m_fil.joinable())
        return;
    std::unique_lock verrou(m_mutex);
    if (!m_fini.wait_for(verrou, limite, [&] { return m_termine; }))
        return;
    verrou.unlock();
    if (m_fil.get_id() != std::this_thread::get_id())
        m_fil.join();
}

void ActeurSsh::ajouter_relais(std::shared_ptr<Relais> relais)
{
    // Not a queued job: jobs still queued when the loop ends are dropped, and a relay dropped
    // so would leave its caller waiting for ever. The loop's end answers every one left here.
    {
        std::lock_guard verrou(m_mutex);
        if (!m_clos) {
            m_entrants.push_back(std::move(relais));
            relais = nullptr;
        }
    }
    if (relais) {
        close(relais->fd);
        relais->decider("la session SSH est fermée");
        return;
    }
    reveiller(m_reveil);
}

// One step of a relay in both directions; true when anything moved.
bool ActeurSsh::pomper(Relais& r)
{
    bool bouge = false;
    if (!r.ouvert) {
        if (!r.canal)
            r.canal = ssh_channel_new(m_session);
        int rc = r.canal ? ssh_channel_open_forward(r.canal, "127.0.0.1", r.port, r.origine.c_str(), r.port_origine)
                         : SSH_ERROR;
        // Until the server answers, the client's bytes wait in its socket: polling it meanwhile
        // would return at once, round after round.
        if (rc == SSH_AGAIN) {
            r.attente = 0;
            return false;
        }
        if (rc != SSH_OK) {
            char const* texte = ssh_get_error(m_session);
            r.decider(std::string(texte && *texte ? texte : "ouverture du canal refusée"));
            r.termine = true;
            return true;
        }
        r.ouvert = true;
        r.decider(std::nullopt);
        bouge = true;
    }
    // TCP -> channel.
    if (r.montant == r.montant_fait && !r.fin_tcp && r.tcp_lisible) {
        ssize_t n = read(r.fd, r.vers_canal.get(), taille_tampon);
        r.tcp_lisible = n > 0;
        if (n > 0) {
            r.montant = static_cast<std::size_t>(n);
            r.montant_fait = 0;
            bouge = true;
        } else if (n == 0) {
            r.fin_tcp = true;
            bouge = true;
        } else if (errno != EAGAIN && errno != EINTR) {
            r.termine = true;
            return true;
        }
    }
    if (r.montant > r.montant_fait) {
        int n = ssh_channel_write(r.canal, r.vers_canal.get() + r.montant_fait, static_cast<uint32_t>(r.montant - r.montant_fait));
        if (n == SSH_ERROR) {
            r.termine = true;
            return true;
        }
        if (n > 0) {
            r.montant_fait += static_cast<std::size_t>(n);
            bouge = true;
        }
    }
    if (r.fin_tcp && r.montant == r.montant_fait && !r.eof_envoye) {
        ssh_channel_send_eof(r.canal);
        r.eof_envoye = true;
        bouge = true;
    }
    // Channel -> TCP. libssh reads the session socket 4 KiB at a time and hands a packet over
    // once it is whole: packets are gathered while the socket keeps bringing bytes, then sent
    // to the client in one write. The bytes may be another channel's: the reads without data
    // for this one are bounded, so that it cannot hold the loop.
    for (int a_vide = 0; r.descendant_fait == 0 && r.descendant < taille_tampon && !r.fin_canal && a_vide < 64;) {
        std::uint64_t avant = m_prise.in_bytes;
        int n = ssh_channel_read_nonblocking(r.canal, r.vers_tcp.get() + r.descendant,
            static_cast<uint32_t>(taille_tampon - r.descendant), 0);
        if (n > 0) {
            r.descendant += static_cast<std::size_t>(n);
            bouge = true;
        } else if (n == SSH_ERROR) {
            r.termine = true;
            return true;
        } else if (ssh_channel_is_eof(r.canal) || ssh_channel_is_closed(r.canal)) {
            r.fin_canal = true;
            bouge = true;
        } else if (m_prise.in_bytes == avant) {
            break;
        } else {
            ++a_vide;
        }
    }
    r.attente = 0;
    if (r.descendant > r.descendant_fait) {
        ssize_t n = send(r.fd, r.vers_tcp.get() + r.descendant_fait, r.descendant - r.descendant_fait, MSG_NOSIGNAL);
        if (n > 0) {
            r.descendant_fait += static_cast<std::size_t>(n);
            if (r.descendant_fait == r.descendant)
                r.descendant = r.descendant_fait = 0;
            bouge = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            r.termine = true;
            return true;
        }
        if (r.descendant > r.descendant_fait)
            r.attente |= POLLOUT;
    }
    if (r.fin_canal && r.descendant == r.descendant_fait && !r.tcp_ferme_ecriture) {
        shutdown(r.fd, SHUT_WR);
        r.tcp_ferme_ecriture = true;
        bouge = true;
    }
    if (r.montant == r.montant_fait && !r.fin_tcp)
        r.attente |= POLLIN;
    if ((r.eof_envoye && r.tcp_ferme_ecriture) || (ssh_channel_is_closed(r.canal) && r.descendant == r.descendant_fait))
        r.termine = true;
    return bouge;
}

void ActeurSsh::boucle()
{
    ssh_set_blocking(m_session, 0);
    ssh_event evenement = ssh_event_new();
    ssh_event_add_session(evenement, m_session);
    auto dernier_trafic = Horloge::now();
    std::uint64_t octets_vus = m_recu.in_bytes;
    std::uint64_t recu_au_tour = m_prise.in_bytes;
    int sans_reponse = 0;
    bool pret = true;
    std::vector<pollfd> attentes;
    while (!m_arret && ssh_is_connected(m_session)) {
        attentes.assign({ { m_reveil, POLLIN, 0 }, { ssh_get_fd(m_session), POLLIN, 0 } });
        if (ssh_get_poll_flags(m_session) & SSH_WRITE_PENDING)
            attentes[1].events |= POLLOUT;
        // A socket with nothing awaited is left out: even with no event asked, a hung-up peer
        // would make the poll return at once.
        for (auto const& r : m_relais)
            attentes.push_back({ r->attente ? r->fd : -1, r->attente, 0 });
        auto jusqu_au_keepalive = std::chrono::duration_cast<std::chrono::milliseconds>(
            dernier_trafic + delais().ssh_keepalive - Horloge::now());
        int limite = pret ? 0 : static_cast<int>(std::clamp<long>(jusqu_au_keepalive.count(), 1, 1000));
        poll(attentes.data(), attentes.size(), limite);
        if (attentes[0].revents & POLLIN) {
            std::uint64_t valeur;
            (void)!read(m_reveil, &valeur, sizeof valeur);
            std::deque<std::function<void(ssh_session)>> travaux;
            {
                std::lock_guard verrou(m_mutex);
                travaux.swap(m_travaux);
                m_relais.insert(m_relais.end(), m_entrants.begin(), m_entrants.end());
                m_entrants.clear();
            }
            for (auto& t : travaux)
                t(m_session);
        }
        // libssh's own poll serves its socket: it takes in incoming packets even when no channel
        // read is pending (an idle session, a relay held back by its TCP side), and it is what
        // clears the wish to write once the output has gone. Left to themselves, either would
        // keep the socket ready and this poll would return at once, round after round.
        if (attentes[1].revents) {
            ssh_event_dopoll(evenement, 0);
            // sshd holds a small packet back until its previous one is acknowledged; acknowledging
            // at once spares a small answer the peer's delayed acknowledgement (up to 40 ms). A
            // transfer in full flow needs none, and the call would cost one more per round.
            if (m_prise.in_bytes - recu_au_tour < taille_petit_echange) {
                int un = 1;
                setsockopt(ssh_get_fd(m_session), IPPROTO_TCP, TCP_QUICKACK, &un, sizeof un);
            }
        }
        recu_au_tour = m_prise.in_bytes;
        pret = false;
        std::size_t indice = 2;
        for (auto it = m_relais.begin(); it != m_relais.end(); ++indice) {
            auto& r = **it;
            if (indice < attentes.size() && attentes[indice].fd >= 0 && attentes[indice].revents)
                r.tcp_lisible = true;
            // A few buffers' worth per round before polling again: the buffers stay at 8192
            // bytes, the polls per byte drop.
            for (int tour = 0; tour < 8 && !r.termine && pomper(r); ++tour)
                pret = true;
            if (r.termine) {
                r.decider("canal fermé");
                // A channel the server never opened has no number there: closing it would send
                // an end for a channel that does not exist, and sshd drops the whole session.
                if (r.canal && r.ouvert)
                    ssh_channel_close(r.canal);
                if (r.canal)
                    ssh_channel_free(r.canal);
                close(r.fd);
                it = m_relais.erase(it);
            } else
                ++it;
        }
        // libssh has no timer: the keepalive is sent and counted here.
        if (m_recu.in_bytes != octets_vus) {
            octets_vus = m_recu.in_bytes;
            dernier_trafic = Horloge::now();
            sans_reponse = 0;
        } else if (Horloge::now() - dernier_trafic >= delais().ssh_keepalive) {
            if (++sans_reponse > 3)
                break;
            ssh_send_keepalive(m_session);
            dernier_trafic = Horloge::now();
        }
    }
    m_fermee = true;
    {
        std::lock_guard verrou(m_mutex);
        m_clos = true;
        m_relais.insert(m_relais.end(), m_entrants.begin(), m_entrants.end());
        m_entrants.clear();
    }
    // ssh_disconnect frees every channel of the session: the relays' are freed before it.
    for (auto& r : m_relais) {
        r->decider("la session SSH est fermée");
        if (r->canal)
            ssh_channel_free(r->canal);
        r->canal = nullptr;
        close(r->fd);
    }
    m_relais.clear();
    ssh_event_remove_session(evenement, m_session);
    ssh_event_free(evenement);
    if (ssh_is_connected(m_session)) {
        // libssh forgets a socket that it was handed once it disconnects, and never closes it.
        socket_t prise = ssh_get_fd(m_session);
        ssh_disconnect(m_session);
        if (prise != SSH_INVALID_SOCKET)
            close(prise);
    }
    std::deque<std::function<void(ssh_session)>> restants;
    {
        std::lock_guard verrou(m_mutex);
        m_termine = true;
        restants.swap(m_travaux);
        m_fini.notify_all();
    }
}

Resultat<SortieDistante> executer_distant(ActeurSsh& poignee, std::string const& commande,
    std::chrono::milliseconds limite, std::string const& texte_delai)
{
    struct Partage {
        std::mutex mutex;
        std::condition_variable condition;
        std::optional<Resultat<SortieDistante>> issue;
    };
    auto partage = std::make_shared<Partage>();
    // Nothing else uses the session while the pairing asks for its code: the exchange runs
    // in blocking mode on the actor's thread, bounded by `limite`.
    bool confie = poignee.confier([partage, commande, limite, texte_delai](ssh_session session) {
        auto fin = Horloge::now() + limite;
        ssh_set_blocking(session, 1);
        auto issue = [&]() -> Resultat<SortieDistante> {
            ssh_channel canal = ssh_channel_new(session);
            if (!canal || ssh_channel_open_session(canal) != SSH_OK || ssh_channel_request_exec(canal, commande.c_str()) != SSH_OK) {
                std::string texte = ssh_get_error(session);
                if (canal)
                    ssh_channel_free(canal);
                return echec(texte);
            }
            SortieDistante sortie;
            char tampon[8192];
            while (!ssh_channel_is_closed(canal) && !(ssh_channel_is_eof(canal) && ssh_channel_poll(canal, 0) <= 0 && ssh_channel_poll(canal, 1) <= 0)) {
                auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Horloge::now()).count();
                if (reste <= 0) {
                    ssh_channel_free(canal);
                    return echec(texte_delai);
                }
                bool lu = false;
                for (int erreurs = 0; erreurs <= 1; ++erreurs) {
                    int n = ssh_channel_read_timeout(canal, tampon, sizeof tampon, erreurs, erreurs ? 0 : static_cast<int>(std::min<long>(reste, 200)));
                    if (n > 0) {
                        (erreurs ? sortie.erreurs : sortie.sortie).append(tampon, static_cast<std::size_t>(n));
                        lu = true;
                    } else if (n == SSH_ERROR) {
                        std::string texte = ssh_get_error(session);
                        ssh_channel_free(canal);
                        return echec(texte);
                    }
                }
                (void)lu;
            }
            int code = ssh_channel_get_exit_status(canal);
            sortie.code = code < 0 ? 255 : code;
            ssh_channel_close(canal);
            ssh_channel_free(canal);
            return sortie;
        }();
        ssh_set_blocking(session, 0);
        std::lock_guard verrou(partage->mutex);
        partage->issue = std::move(issue);
        partage->condition.notify_all();
    });
    if (!confie)
        return echec("la session SSH est fermée");
    std::unique_lock verrou(partage->mutex);
    if (!partage->condition.wait_for(verrou, limite + delais().ssh_deconnexion, [&] { return partage->issue.has_value(); }))
        return echec(texte_delai);
    return std::move(*partage->issue);
}

bool session_fermee(ActeurSsh const& poignee) { return poignee.fermee(); }

void deconnecter_ssh(ActeurSsh& poignee) { poignee.arreter(delais().ssh_deconnexion); }

Resultat<void> relayer_par_session(ActeurSsh& poignee, int fd, std::uint16_t port, std::string const& origine,
    std::uint16_t port_origine, std::function<void(std::string const&)> const& avant_fermeture)
{
    // The actor closes its own copy when it is done; this one keeps the stream open until the
    // opening's outcome has been recorded.
    int copie = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copie < 0) {
        auto erreur = erreur_os();
        close(fd);
        if (avant_fermeture)
            avant_fermeture(erreur.message());
        return std::unexpected(std::move(erreur));
    }
    struct Fermeture {
        int fd;
        ~Fermeture() { close(fd); }
    } fermeture { fd };
    fcntl(copie, F_SETFL, fcntl(copie, F_GETFL) | O_NONBLOCK);
    auto relais = std::make_shared<ActeurSsh::Relais>();
    relais->fd = copie;
    relais->port = port;
    relais->origine = origine;
    relais->port_origine = port_origine;
    poignee.ajouter_relais(relais);
    std::unique_lock verrou(relais->mutex);
    relais->condition.wait(verrou, [&] { return relais->decide; });
    if (relais->erreur) {
        if (avant_fermeture)
            avant_fermeture(*relais->erreur);
        return echec(*relais->erreur);
    }
    return {};
}

}
