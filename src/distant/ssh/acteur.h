#pragma once
#include "distant/ssh/session.h"
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <libssh/libssh.h>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelo {

// One thread drives one libssh session: every channel (tunnelled connections, the keepalive,
// the disconnect) is served from its loop, woken through an event descriptor when a job is queued.
class ActeurSsh : public std::enable_shared_from_this<ActeurSsh> {
public:
    // Takes ownership of an authenticated session and starts its thread.
    static std::shared_ptr<ActeurSsh> demarrer(ssh_session session);
    ~ActeurSsh();

    // Runs `travail` on the actor's thread; false when the actor has ended.
    bool confier(std::function<void(ssh_session)> travail);
    bool fermee() const { return m_fermee.load(); }
    // Disconnects and waits for the thread at most `limite`.
    void arreter(std::chrono::milliseconds limite);

    struct Relais;
    // Registers a forwarded connection; the loop opens its channel and copies.
    void ajouter_relais(std::shared_ptr<Relais> relais);

private:
    explicit ActeurSsh(ssh_session session);
    void boucle();
    bool pomper(Relais& r);

    ssh_session m_session;
    ssh_counter_struct m_recu {};
    // Bytes read from the session's socket, whole packets or not.
    ssh_counter_struct m_prise {};
    int m_reveil = -1;
    std::thread m_fil;
    std::mutex m_mutex;
    std::condition_variable m_fini;
    bool m_termine = false;
    std::deque<std::function<void(ssh_session)>> m_travaux;
    std::list<std::shared_ptr<Relais>> m_relais;
    // Handed over but not yet taken by the loop; under m_mutex.
    std::vector<std::shared_ptr<Relais>> m_entrants;
    // The loop has ended: nothing more is accepted. Under m_mutex.
    bool m_clos = false;
    std::atomic<bool> m_fermee { false };
    std::atomic<bool> m_arret { false };
};

}
