// Opening a session: our own socket connect under one deadline, the host-key check and the
#include "commun/incidents.h"
// authentication, all on the caller's thread before the session's actor takes it over.
#include "distant/ssh/session.h"
#include "commun/delais.h"
#include "commun/fichier.h"
#include "commun/taches.h"
#include "commun/utf8.h"
#include "distant/reseau.h"
#include "distant/secrets.h"
#include "distant/ssh/acteur.h"
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/libssh.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kelo {

namespace {

using Horloge = std::chrono::steady_clock;

// Owns the list getaddrinfo allocated and frees it once. A copy would free the same list twice, so
// it is held through a shared_ptr and must not be passed by value.
struct Resolution {
    int code = 0;
    addrinfo* adresses = nullptr;
    ~Resolution()
    {
        if (adresses)
            freeaddrinfo(adresses);
    }
};

// getaddrinfo takes no deadline of its own, so it runs inside a bounded wait. The error is either
// the marker "delai", which connecter_tcp compares word for word, or a cause meant for
// traduire_erreur_reseau; changing the marker here means changing it there too.
Resultat<std::shared_ptr<Resolution>> resoudre(std::string const& hote, std::uint16_t port, Horloge::time_point limite)
{
    // hote and port are captured by value and the result is a shared_ptr, so the lookup holds no
    // reference to this function's variables.
    auto resolution = attendre_au_plus<std::shared_ptr<Resolution>>([hote, port] {
        auto trouvee = std::make_shared<Resolution>();
        addrinfo indices {};
        indices.ai_family = AF_UNSPEC;
        indices.ai_socktype = SOCK_STREAM;
        trouvee->code = getaddrinfo(hote.c_str(), std::to_string(port).c_str(), &indices, &trouvee->adresses);
        return trouvee;
    }, limite);
    if (!resolution)
        return echec("delai");
    if ((*resolution)->code != 0 || !(*resolution)->adresses)
        return echec("could not resolve to any address");
    return *resolution;
}

// An empty type that keeps a passed deadline apart from an error text in the variant: the caller
// has a sentence of its own for it, without a system cause.
struct Delai { };

// Tries each address in turn; the error is the last attempt's.
std::variant<int, Delai, std::string> connecter_tcp(std::string const& hote, std::uint16_t port, Horloge::time_point limite)
{
    auto resolution = resoudre(hote, port, limite);
    if (!resolution) {
        if (resolution.error().message() == "delai")
            return Delai {};
        return resolution.error().message();
    }
    std::string derniere = "could not resolve to any address";
    // The list belongs to `resolution`, which has to live until the loop ends. An address that
    // fails at once leaves its cause in `derniere` and gives way to the next one.
    for (addrinfo* a = (*resolution)->adresses; a; a = a->ai_next) {
        int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            derniere = std::strerror(errno);
            continue;
        }
        int code = connect(fd, a->ai_addr, a->ai_addrlen);
        if (code != 0 && errno == EINPROGRESS) {
            // The deadline is shared by all the addresses, not granted to each. With 10 s in all
            // and 4 s spent on earlier addresses, this one may wait 6 s; once that runs out
            // nothing is left for the others, so the function returns instead of moving on.
            auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Horloge::now()).count();
            pollfd p { fd, POLLOUT, 0 };
            int pret = reste > 0 ? poll(&p, 1, static_cast<int>(reste)) : 0;
            if (pret == 0) {
                close(fd);
                return Delai {};
            }
            int erreur = 0;
            socklen_t taille = sizeof erreur;
            // A socket that becomes writable has finished connecting, not necessarily succeeded:
            // SO_ERROR holds the outcome. It is copied into errno so that the failure branch below
            // words both kinds of failure the same way.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &erreur, &taille);
            code = erreur == 0 ? 0 : -1;
            errno = erreur;
        }
        if (code != 0) {
            derniere = std::strerror(errno);
            close(fd);
            continue;
        }
        int un = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
        // Non-blocking mode was only needed so that poll could bound the connection; the
        // descriptor is handed over in blocking mode, and from here on the caller owns it.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    return derniere;
}

// Copies the message out of the session, which keeps ownership of the original, and falls back to
// a fixed text so that a sentence never ends on an empty cause.
std::string texte_ssh(ssh_session session)
{
    char const* texte = ssh_get_error(session);
    return texte && *texte ? texte : "erreur SSH";
}

// What the caller needs to decide. `refus` has to be looked at before `verdict`, because the
// verdict may still say Acceptee when the file could not be read whole.
struct ConstatCle {
    std::string empreinte;
    VerdictCle verdict = VerdictCle::Inconnue;
    std::optional<std::string> refus; // known_hosts could not be read where it might revoke the key
};

// Order of precedence: a revocation in known_hosts, then the expected fingerprints, then the rest
// of known_hosts. With fingerprints given, a known_hosts entry that says Changee or Inconnue has
// no effect; with neither source, the verdict stays Inconnue and the user is asked.
ConstatCle verifier_cle_serveur(ssh_session session, CibleSsh const& cible, std::vector<std::string> const& empreintes)
{
    ConstatCle constat;
    ssh_key cle = nullptr;
    if (ssh_get_server_publickey(session, &cle) != SSH_OK)
        return constat;
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(cle, &base64) == SSH_OK)
        constat.empreinte = empreinte_de_base64(base64);
    // Read even when fingerprints are expected: a revocation there outweighs them, and so does
    // a part of the file that might hold one but cannot be read.
    std::optional<VerdictCle> hotes_connus;
    if (auto profil = dossier_profil(); profil && base64) {
        char const* type = ssh_key_type_to_char(ssh_key_type(cle));
        auto verdict = verdict_fichier_hotes_connus(*profil / ".ssh" / "known_hosts", cible.hote, cible.port, type ? type : "", base64);
        if (verdict)
            hotes_connus = *verdict;
        else
            constat.refus = verdict.error().message();
    }
    if (hotes_connus == VerdictCle::Revoquee) {
        constat.verdict = VerdictCle::Revoquee;
    } else if (!empreintes.empty()) {
        // Starts from the refusal: when fingerprints are expected, a key that matches none of them
        // is a changed identity, not an unknown one, so the user is not offered to confirm it. One
        // match among several is enough.
        constat.verdict = VerdictCle::Changee;
        for (auto const& attendue : empreintes)
            if (empreintes_egales(attendue, constat.empreinte)) {
                constat.verdict = VerdictCle::Acceptee;
                break;
            }
    } else if (hotes_connus) {
        constat.verdict = *hotes_connus;
    }
    ssh_string_free_char(base64);
    ssh_key_free(cle);
    return constat;
}

// Never prompts: being asked tells us that the file needs a pass phrase.
int refuser_phrase(char const*, char*, std::size_t, int, int, void* chiffree)
{
    *static_cast<bool*>(chiffree) = true;
    return -1;
}

struct IssueAuthentification {
    bool authentifiee = false;
    std::optional<Obstacle> obstacle;
    bool connexion_perdue = false; // dropped before the password could be tried
};

// Tries the agent, then the default key files, then the password, and stops at the first success.
// Without `avec_cles` the password alone is tried. When nothing works, the result is either the
// obstacle to show or a lost connection that the caller may answer by connecting again.
IssueAuthentification authentifier_ssh(ssh_session session, IdentifiantsSsh const& identifiants, bool avec_cles)
{
    auto limite = Horloge::now() + delais().ssh_authentification;
    // Yields milliseconds, hence the division by 1000 below.
    auto reste_s = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Horloge::now()).count();
        return ms > 0 ? ms : 0;
    };
    // Every blocking exchange is bounded, so a reopening never holds the tunnel's lock for long.
    long secondes = std::max<long>(1, static_cast<long>(reste_s() / 1000));
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &secondes);

    if (avec_cles) {
        char const* prise = std::getenv("SSH_AUTH_SOCK");
        if (prise && *prise && ssh_userauth_agent(session, nullptr) == SSH_AUTH_SUCCESS)
            return { .authentifiee = true };

        // Only the first key that needs a phrase is remembered, so the user is asked about one
        // file at a time. The later keys are still tried, and one that works makes the question
        // needless.
        std::optional<Obstacle> memorisee;
        for (auto const& chemin : cles_par_defaut()) {
            if (reste_s() == 0 || !ssh_is_connected(session))
                break;
            // Looked up by the exact path text, the same chemin.string() that the obstacle carries
            // in `cle` and that rassembler_identifiants_ssh uses as its key.
            auto trouvee = identifiants.phrases.find(chemin.string());
            char const* phrase = trouvee == identifiants.phrases.end() ? nullptr : trouvee->second.c_str();
            bool chiffree = false;
            ssh_key cle = nullptr;
            int lu = ssh_pki_import_privkey_file(chemin.c_str(), phrase, refuser_phrase, &chiffree, &cle);
            if (lu != SSH_OK) {
                // `refusee` is true when a phrase was supplied and the import still failed, false
                // when the key is locked and no phrase was known. A file that fails without either
                // sign is skipped silently.
                if ((chiffree || phrase) && !memorisee)
                    memorisee = Obstacle { .type = Obstacle::Type::PhraseDePasse, .cle = chemin.string(), .refusee = phrase != nullptr };
                continue;
            }
            int rc = ssh_userauth_publickey(session, nullptr, cle);
            ssh_key_free(cle);
            if (rc == SSH_AUTH_SUCCESS)
                return { .authentifiee = true };
        }
        // Without a password there is nothing left to try: a locked key is the more useful
        // question, otherwise the password is asked for. Returning here also means that a lost
        // connection is reported after the keys only when a password is waiting to be tried.
        if (!identifiants.mot_de_passe) {
            if (memorisee)
                return { .obstacle = memorisee };
            return { .obstacle = Obstacle { .type = Obstacle::Type::MotDePasse, .refuse = false } };
        }
    }
    if (!ssh_is_connected(session))
        return { .connexion_perdue = true };
    if (identifiants.mot_de_passe && ssh_userauth_password(session, nullptr, identifiants.mot_de_passe->c_str()) == SSH_AUTH_SUCCESS)
        return { .authentifiee = true };
    // A drop during the password exchange counts as a lost connection only if keys came first,
    // since they may have used up the server's attempts. With the password alone, the same drop is
    // reported as a refused password.
    if (!ssh_is_connected(session) && avec_cles)
        return { .connexion_perdue = true };
    return { .obstacle = Obstacle { .type = Obstacle::Type::MotDePasse, .refuse = identifiants.mot_de_passe.has_value() } };
}

using Session = std::unique_ptr<ssh_session_struct, decltype(&ssh_free)>;

// One complete attempt: TCP, key exchange, verdict on the server key, authentication. `reprendre`
// is set only when the connection was lost while authenticating; every other outcome is final for
// the caller.
Resultat<IssueSession> ouvrir_une_fois(CibleSsh const& cible, std::vector<std::string> const& empreintes,
    IdentifiantsSsh const& identifiants, bool avec_cles, bool& reprendre)
{
    // Covers name resolution, TCP and the SSH handshake together. Authentication starts its own
    // time budget later, and a second attempt starts a fresh one here.
    auto limite = Horloge::now() + delais().ssh_connexion;
    std::string const texte_delai = fmt::format(
        "Le serveur {} ne répond pas (délai dépassé). Vérifiez l’adresse et votre connexion.", cible.hote);
    auto injoignable = [&](std::string const& cause) {
        return echec(fmt::format("Impossible de joindre {} en SSH : {}", afficher_cible(cible), traduire_erreur_reseau(cause)));
    };

    auto tcp = connecter_tcp(cible.hote, cible.port, limite);
    if (std::holds_alternative<Delai>(tcp))
        return echec(texte_delai);
    if (auto* cause = std::get_if<std::string>(&tcp))
        return injoignable(*cause);
    int fd = std::get<int>(tcp);

    Session session(ssh_new(), &ssh_free);
    int faux = 0;
    // Keeps libssh from applying the user's and the system's SSH configuration files, which could
    // otherwise change the options set here.
    ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &faux);
    ssh_options_set(session.get(), SSH_OPTIONS_HOST, cible.hote.c_str());
    ssh_options_set(session.get(), SSH_OPTIONS_USER, cible.utilisateur.c_str());
    unsigned int port = cible.port;
    ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port);
    ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd);
    // The SHA-1 "ssh-rsa" signature only serves servers that announce no RSA-SHA2 algorithm.
    ssh_options_set(session.get(), SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES,
        "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,sk-ssh-ed25519@openssh.com,"
        "sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
    // A value of 1 turns TCP_NODELAY on, so small packets leave without being held back.
    int nagle = 1;
    ssh_options_set(session.get(), SSH_OPTIONS_NODELAY, &nagle);
    // New keys after 1 GiB each way or an hour, whichever comes first; libssh's own defaults
    // depend on the cipher and set no time at all.
    std::uint64_t octets_par_cle = std::uint64_t { 1 } << 30;
    ssh_options_set(session.get(), SSH_OPTIONS_REKEY_DATA, &octets_par_cle);
    std::uint32_t secondes_par_cle = 3600;
    ssh_options_set(session.get(), SSH_OPTIONS_REKEY_TIME, &secondes_par_cle);
    auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Horloge::now()).count();
    // The remaining time is split in two options: 12,345 ms gives 12 s and 345,000 µs. If the
    // deadline has just passed, the floors leave 0 s and 1,000 µs, so the timeout is never zero or
    // negative.
    long secondes = std::max<long>(0, reste / 1000);
    long micro = std::max<long>(1000, (reste % 1000) * 1000);
    ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &secondes);
    ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT_USEC, &micro);

    if (ssh_connect(session.get()) != SSH_OK) {
        std::string cause = texte_ssh(session.get());
        if (Horloge::now() >= limite || minuscules_ascii(cause).find("timeout") != std::string::npos)
            return echec(texte_delai);
        return injoignable(cause);
    }
    // libssh has no check inside the key exchange: nothing is sent before this verdict.
    auto constat = verifier_cle_serveur(session.get(), cible, empreintes);
    if (constat.refus)
        return echec(*constat.refus);
    // Returning frees the session, so no connection stays open while the user decides; going on
    // takes a new opening. No credential has been sent at this point.
    if (constat.verdict == VerdictCle::Inconnue)
        return IssueSession(Obstacle { .type = Obstacle::Type::EmpreinteAConfirmer, .empreinte = constat.empreinte });
    if (constat.verdict == VerdictCle::Revoquee)
        return echec(fmt::format("La clé du serveur {} ({}) est révoquée dans votre fichier known_hosts. Par sécurité, "
                                 "Kelo Desktop refuse de s’y connecter, même avec une empreinte déjà acceptée.",
            cible.hote, constat.empreinte));
    if (constat.verdict == VerdictCle::Changee)
        return echec(fmt::format("L’identité du serveur {} a changé ({}). Par sécurité, Kelo Desktop refuse de s’y "
                                 "connecter. Si vous avez réinstallé le serveur, appairez-le de nouveau ; sinon, ne "
                                 "continuez pas.",
            cible.hote, constat.empreinte));

    auto issue = authentifier_ssh(session.get(), identifiants, avec_cles);
    if (issue.connexion_perdue) {
        // The text of this error is never shown: ouvrir_session_ssh replaces the result whenever
        // the flag is set.
        reprendre = true;
        return echec("connexion perdue");
    }
    if (issue.obstacle)
        return IssueSession(*issue.obstacle);
    // Ownership moves to the actor here. On every earlier return the unique_ptr frees the session
    // instead.
    auto acteur = ActeurSsh::demarrer(session.release());
    return IssueSession(SessionSsh { .poignee = std::move(acteur), .empreinte = constat.empreinte });
}

}

// Writes only the fields that belong to the obstacle's type. Note the two spellings: `refuse` for
// a password, `refusee` for a pass phrase.
json en_json(Obstacle const& obstacle)
{
    json o = json::object();
    switch (obstacle.type) {
    case Obstacle::Type::EmpreinteAConfirmer:
        o["type"] = "empreinte-a-confirmer";
        o["empreinte"] = obstacle.empreinte;
        break;
    case Obstacle::Type::MotDePasse:
        o["type"] = "mot-de-passe";
        o["refuse"] = obstacle.refuse;
        break;
    case Obstacle::Type::PhraseDePasse:
        o["type"] = "phrase-de-passe";
        o["cle"] = obstacle.cle;
        o["refusee"] = obstacle.refusee;
        break;
    }
    return o;
}

// HOME wins over the account database, and an empty HOME counts as unset. With neither, there is
// no known_hosts to read and there are no default keys.
std::optional<std::filesystem::path> dossier_profil()
{
    if (char const* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    if (passwd const* compte = getpwuid(getuid()); compte && compte->pw_dir && *compte->pw_dir)
        return std::filesystem::path(compte->pw_dir);
    return std::nullopt;
}

// The order of the names is the order in which authentifier_ssh offers the keys.
std::vector<std::filesystem::path> cles_par_defaut()
{
    std::vector<std::filesystem::path> cles;
    auto profil = dossier_profil();
    if (!profil)
        return cles;
    for (char const* nom : { "id_ed25519", "id_ecdsa", "id_rsa" }) {
        std::error_code ec;
        auto chemin = *profil / ".ssh" / nom;
        // The error_code overload does not throw: a missing or unreachable file is simply left
        // out.
        if (std::filesystem::is_regular_file(chemin, ec))
            cles.push_back(chemin);
    }
    return cles;
}

IdentifiantsSsh rassembler_identifiants_ssh(CibleSsh const& cible, std::optional<std::string> const& mot_de_passe,
    std::optional<std::string> const& phrase, std::optional<std::string> const& cle_phrase)
{
    auto donne = [](std::optional<std::string> const& texte) -> std::optional<std::string> {
        if (!texte)
            return std::nullopt;
        auto r = rogner(*texte);
        return r.empty() ? std::nullopt : std::optional<std::string>(std::string(r));
    };
    IdentifiantsSsh identifiants;
    identifiants.mot_de_passe = donne(mot_de_passe);
    // The stored password is read only when none was typed, so a typed one takes precedence.
    if (!identifiants.mot_de_passe)
        identifiants.mot_de_passe = lire_secret(nom_secret_mot_de_passe(cible));
    for (auto const& chemin : cles_par_defaut())
        if (auto stockee = lire_secret(nom_secret_phrase(chemin.string())))
            identifiants.phrases[chemin.string()] = *stockee;
    auto p = donne(phrase);
    auto c = donne(cle_phrase);
    // Written after the stored phrases so that a phrase just typed replaces the stored one for the
    // same path. A phrase without its key path is ignored, as nothing says which file it opens.
    if (p && c)
        identifiants.phrases[*c] = *p;
    return identifiants;
}

// Makes two attempts at most. The server's key is checked again on the second, since it is a new
// connection.
Resultat<IssueSession> ouvrir_session_ssh(
    CibleSsh const& cible, std::vector<std::string> const& empreintes, IdentifiantsSsh const& identifiants)
{
    bool reprendre = false;
    auto issue = ouvrir_une_fois(cible, empreintes, identifiants, true, reprendre);
    // A server that drops the connection after too many refused keys would never see the
    // password: a second connection then tries the password alone.
    if (reprendre) {
        bool encore = false;
        issue = ouvrir_une_fois(cible, empreintes, identifiants, false, encore);
        // The password alone did not get through either, so it is reported as refused rather than
        // tried a third time.
        if (encore)
            return IssueSession(Obstacle { .type = Obstacle::Type::MotDePasse, .refuse = true });
    }
    return issue;
}

}
