#pragma once
#include "commun/protege.h"
#include "commun/taches.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

// The live SSH session, defined by the SSH module.
class SessionSsh;

// The SSH half of a live link: the session shared with the tunnel, the tunnel itself and
// its last failure to reopen the session.
struct LienSsh {
    // The tunnel puts a freshly opened session here when the old one has closed;
    // closing the link takes it out. Never null while the link holds it.
    std::shared_ptr<Protege<std::unique_ptr<SessionSsh>>> session;
    // The tunnel's accept loop stops once this fires; dropping the handle leaves it running.
    std::shared_ptr<Signal> tache_tunnel;
    // Written by the tunnel's tasks, read by the watcher; held only for a copy or a write.
    std::shared_ptr<Protege<std::optional<std::string>>> erreur_ssh =
        std::make_shared<Protege<std::optional<std::string>>>();
    // The tunnel's listener on 127.0.0.1.
    std::uint16_t port_local = 0;
};

// The live link to a server, held in Etat behind its own lock for the life of the process.
// Starts empty (no link); it is usable when both `url` and `cle` are present.
struct LienDistant {
    // Base URL of the agent's API through this link, no trailing slash.
    std::optional<std::string> url;
    // The server's API key, sent as the bearer key.
    std::optional<std::string> cle;
    // The server agent's version learned by the connection that installed the link.
    std::optional<std::string> version;
    // Why re-establishing the link failed, or why the watcher's last check failed.
    std::optional<std::string> derniere_erreur;
    // None for a direct link.
    std::optional<LienSsh> ssh;
    // Every secret of this link reached the credential store.
    bool trousseau = false;
    // The link was just installed, or the watcher's last check through it succeeded.
    bool lien_actif = false;
    // A direct http link to a host name: the addresses checked as private, which every request
    // through the link connects to instead of looking the name up again (libcurl's resolve
    // entries). Empty otherwise.
    std::vector<std::string> epinglage;
};

// What a successful connection hands over to be installed as the live link.
struct NouveauLien {
    std::optional<std::string> url;
    std::optional<std::string> cle;
    std::optional<std::string> version;
    std::optional<LienSsh> ssh;
    bool trousseau = false;
    std::vector<std::string> epinglage;
};

}
