#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include "distant/adresse_directe.h"
#include "distant/serveur.h"
#include "etat/lien_distant.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct Etat;

// The SSH half of a link, provided by the SSH module; until it is installed a saved SSH link
// cannot be re-established.
class PiloteSsh {
public:
    virtual ~PiloteSsh() = default;
    // Stops the tunnel's accept loop and disconnects the session; bounded in time.
    virtual void fermer(LienSsh& lien) = 0;
    // Opens the saved SSH link again with stored credentials only (never asks the user) and
    // starts its tunnel towards the saved API port. Its failure text is the one to show.
    virtual Resultat<LienSsh> rouvrir(Reglage const& reglage) = 0;
};
void definir_pilote_ssh(std::shared_ptr<PiloteSsh> pilote);

// The lock that serialises the commands changing the connection, so two of them never
// install or orphan links at the same time.
std::unique_lock<std::mutex> verrouiller_connexions();

// Proves that the agent's API answers at `url_base` with `cle`: a health probe, then an
// authenticated capabilities request. Gives the server agent's version when it tells it.
// `epinglage` (see AdresseDirecte) makes both requests reach the checked addresses only.
Resultat<std::optional<std::string>> verifier_api_serveur(std::string const& url_base, std::string const& cle,
    std::string const& cle_session, std::vector<std::string> const& epinglage = {});

// Closes the SSH part of a link: its tunnel stops accepting, its session is disconnected.
void fermer_lien(LienSsh& lien);

// Stops the local gateway, then replaces the live link with `nouveau` (closing the old SSH part).
void installer_lien(Etat& etat, NouveauLien nouveau);

// Rebuilds the saved link from stored secrets; sends the snapshot before and after.
Resultat<json> retablir_connexion(Etat& etat);

// Commands.
Resultat<json> connecter_serveur_direct(Etat& etat, std::string const& url, std::string const& cle);
Resultat<json> reconnecter_serveur(Etat& etat);
Resultat<json> utiliser_kelo_local(Etat& etat);

}
