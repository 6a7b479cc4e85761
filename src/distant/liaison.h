#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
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

// True for the addresses to which a key may travel in clear: 10/8, 127/8, 100.64/10, 172.16/12,
// 192.168/16, ::1 and fc00::/7. `adresse` is a numeric IPv4 or IPv6 address.
bool adresse_privee(std::string_view adresse);

// A direct-link address once checked.
struct AdresseDirecte {
    // Trimmed, without an empty query, a fragment or a final "/": what is stored and used.
    std::string url;
    // For an http host name: the private addresses it resolved to, as the HTTP client's fixed
    // resolutions (OptionsHttp::resolutions), so that no request of the link looks the name up
    // again. Empty for https and for an address written out.
    std::vector<std::string> epinglage;
};

// Checks a typed direct-link address and gives it normalised. With http every address of the
// host must be private. Fails with the sentence to show. Blocks on the name look-up.
Resultat<AdresseDirecte> verifier_adresse_directe(std::string_view url);

// Test-only: answers the name look-ups of `verifier_adresse_directe` in place of the system
// (none: the name is not found); empty to go back to the system. The shipped program never calls it.
using ResolutionNoms = std::function<std::optional<std::vector<std::string>>(std::string const& hote)>;
void definir_resolution_pour_tests(ResolutionNoms resolution);

// Rebuilds the saved link from stored secrets; sends the snapshot before and after.
Resultat<json> retablir_connexion(Etat& etat);

// Commands.
Resultat<json> connecter_serveur_direct(Etat& etat, std::string const& url, std::string const& cle);
Resultat<json> reconnecter_serveur(Etat& etat);
Resultat<json> utiliser_kelo_local(Etat& etat);

}
