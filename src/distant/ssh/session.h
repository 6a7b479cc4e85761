#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include "distant/serveur.h"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelo {

// What the user must supply before a connection can go on.
struct Obstacle {
    enum class Type { EmpreinteAConfirmer, MotDePasse, PhraseDePasse };
    Type type = Type::MotDePasse;
    std::string empreinte; // EmpreinteAConfirmer
    bool refuse = false; // MotDePasse: the password tried was refused
    std::string cle; // PhraseDePasse: the key file's full path
    bool refusee = false; // PhraseDePasse: the pass phrase tried was refused

    bool operator==(Obstacle const&) const = default;
};

// The obstacle as the page reads it: "type" first, then the variant's keys.
json en_json(Obstacle const& obstacle);

// The credentials known for one target, gathered afresh for each connection attempt.
struct IdentifiantsSsh {
    std::optional<std::string> mot_de_passe;
    std::map<std::string, std::string> phrases; // key file path -> pass phrase
};

class ActeurSsh;

// An open, authenticated session. `poignee` is shared: a tunnel relay keeps using it while
// another relay or the link's closing replaces the slot that holds it.
class SessionSsh {
public:
    std::shared_ptr<ActeurSsh> poignee;
    std::string empreinte;
};

// "SHA256:" and the unpadded Base64 of the SHA-256 of a key blob.
std::string empreinte_de_blob(std::string_view blob);

// The same, from the key blob in Base64 as known_hosts writes it; empty when it does not decode.
std::string empreinte_de_base64(std::string_view base64);

// Same fingerprint once both are trimmed, stripped of "SHA256:" prefixes and of trailing '='.
// An empty expected value never matches.

bool empreintes_egales(std::string_view attendue, std::string_view vue);

// Revoquee: a "@revoked" line names this very key for this host; it outweighs everything else,
// expected fingerprints included.
enum class VerdictCle { Acceptee, Inconnue, Changee, Revoquee };

// The verdict of a known_hosts text for the server's key (type and Base64 blob) seen at
// `hote`:`port`. Plain and hashed ("|1|salt|hash") patterns; "@revoked" lines refuse the key
// they name, "@cert-authority" lines are skipped. Lines are cut as OpenSSH cuts them: blanks
// before the first field skipped, fields parted by runs of spaces and tabs. Never fails.
VerdictCle verdict_hotes_connus(std::string_view texte, std::string_view hote, std::uint16_t port,
    std::string_view type_cle, std::string_view blob_base64);

// Far past any real known_hosts, file or line; a longer line is read from its start only. The
// file's limit bounds the time of a check, each hashed entry costing one HMAC.
inline constexpr std::uint64_t taille_max_hotes_connus = std::uint64_t { 256 } << 20;
inline constexpr std::size_t taille_max_ligne_hotes_connus = std::size_t { 1 } << 20;

// The same verdict for the known_hosts file at `chemin`, read line by line, never whole.
// A file that does not exist, cannot be opened or is a folder holds no entries. Fails with a
// French sentence when a part that might revoke the key cannot be read: a read error, a file
// over `taille_max_hotes_connus`, or a "@revoked" line cut short before its key.
Resultat<VerdictCle> verdict_fichier_hotes_connus(std::filesystem::path const& chemin, std::string_view hote,
    std::uint16_t port, std::string_view type_cle, std::string_view blob_base64);

// The profile's folder as the system reports it for the current user ($HOME, else the
// password database). None when neither gives one.
std::optional<std::filesystem::path> dossier_profil();

// The existing default key files of ~/.ssh in their order: id_ed25519, id_ecdsa, id_rsa.
std::vector<std::filesystem::path> cles_par_defaut();

// Gathers the password (typed, else stored) and the pass phrases (stored for the default
// keys, plus the typed one for `cle_phrase`). Typed texts are trimmed; blank is absent.
IdentifiantsSsh rassembler_identifiants_ssh(CibleSsh const& cible, std::optional<std::string> const& mot_de_passe,
    std::optional<std::string> const& phrase, std::optional<std::string> const& cle_phrase);

using IssueSession = std::variant<SessionSsh, Obstacle>;

// Connects (own socket, the deadline covering resolution, TCP and the first key exchange),
// checks the host key against `empreintes` (or known_hosts when empty) and authenticates.
// Never asks anything: what the user must supply comes back as an Obstacle. Blocks.
Resultat<IssueSession> ouvrir_session_ssh(
    CibleSsh const& cible, std::vector<std::string> const& empreintes, IdentifiantsSsh const& identifiants);

// Sends the disconnect message and ends the session's actor; bounded in time, never fails.
void deconnecter_ssh(ActeurSsh& poignee);

// A command run on the server: its outputs and exit status (255 when none came).
struct SortieDistante {
    std::string sortie;
    std::string erreurs;
    int code = 255;
};

// Runs `commande` in a session channel and reads until the server closes it. Fails with
// the SSH client's text, or `texte_delai` when `limite` passes first.
Resultat<SortieDistante> executer_distant(ActeurSsh& poignee, std::string const& commande,
    std::chrono::milliseconds limite, std::string const& texte_delai);

// True once the SSH connection has ended (server gone, keepalives unanswered, disconnect).
bool session_fermee(ActeurSsh const& poignee);

// Hands a connected TCP stream to the session: a "direct-tcpip" channel to 127.0.0.1:`port`
// is opened and both directions are copied until each has ended. Gives the SSH client's text
// when the channel cannot be opened; takes ownership of `fd` in every case. On a refusal,
// `avant_fermeture` runs with that text while the stream is still open, so whatever it records
// is in place before the client sees its connection end.
Resultat<void> relayer_par_session(ActeurSsh& poignee, int fd, std::uint16_t port, std::string const& adresse_origine,
    std::uint16_t port_origine, std::function<void(std::string const&)> const& avant_fermeture = {});

}
