#pragma once
#include "commun/erreur.h"
#include "distant/liaison.h"
#include "distant/serveur.h"
#include "distant/ssh/session.h"
#include "etat/lien_distant.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelo {

// What the tunnel keeps to open the session again, without asking the user, once it is lost.
struct ReouvertureSsh {
    CibleSsh cible;
    std::vector<std::string> empreintes;
    IdentifiantsSsh identifiants;
    std::uint16_t port_api = 0;
};

// Listens on 127.0.0.1 (a port the system picks) and forwards every accepted connection
// through the session as a "direct-tcpip" channel to 127.0.0.1:`port_api` on the server.
// A lost session is opened again by the next connection. Fails with the system's text when
// the listener cannot be opened; nothing is started then.
Resultat<LienSsh> demarrer_tunnel(CibleSsh const& cible, std::vector<std::string> const& empreintes,
    SessionSsh session, IdentifiantsSsh const& identifiants, std::uint16_t port_api);

// The SSH half of the link: closes a tunnel and its session, reopens a saved SSH link.
std::shared_ptr<PiloteSsh> pilote_ssh();

}
