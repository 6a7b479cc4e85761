/*
 * Serves scripted answers over TLS, with certificates made on the spot by the openssl command. The
 * certificate guard creates a throwaway authority and a server certificate signed by it; the
 * server loads that certificate and key into one context shared by its connections. An accepting
 * thread starts a thread per client, which does the handshake, reads a single request, records it,
 * calls the handler, answers and closes. The log and thread list share a mutex, and destruction
 * joins the accepting thread before the clients.
 */
#include "outils/serveur_https.h"
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <csignal>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelo::tests {

namespace {

// Runs openssl with `arguments` inside `dossier`, its output into a log there; throws on failure.
void lancer_openssl(std::filesystem::path const& dossier, std::vector<std::string> arguments)
{
    // Inserted before the pointers are collected, because growing the vector could move the
    // strings they point into.
    arguments.insert(arguments.begin(), "openssl");
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::string journal = (dossier / "openssl.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order added: the log must be open on descriptor 1
    // before descriptor 2 is made a copy of it. The change of folder lets the arguments use bare
    // file names.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, journal.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dossier.c_str());
    pid_t pid = 0;
    // Failure comes back as the return value, so there is no child to wait for when it is not
    // zero.
    int erreur = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (erreur != 0)
        throw std::runtime_error("openssl cannot be started");
    int statut = 0;
    // A signal may interrupt the wait, which is then taken up again so that the child is reaped.
    while (waitpid(pid, &statut, 0) < 0 && errno == EINTR) { }
    if (!WIFEXITED(statut) || WEXITSTATUS(statut) != 0)
        throw std::runtime_error("openssl failed: " + lire(dossier / "openssl.log"));
}

std::string minuscules(std::string texte)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char& c : texte)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return texte;
}

std::string rogner_espaces(std::string const& texte)
{
    auto debut = texte.find_first_not_of(" \t");
    if (debut == std::string::npos)
        return {};
    auto fin = texte.find_last_not_of(" \t\r");
    // For " 42 " the first kept character is at 1 and the last at 2, so two characters are
    // returned.
    return texte.substr(debut, fin - debut + 1);
}

bool ecrire_tout(SSL* ssl, std::string const& texte)
{
    std::size_t envoye = 0;
    while (envoye < texte.size()) {
        int n = SSL_write(ssl, texte.data() + envoye, static_cast<int>(texte.size() - envoye));
        if (n <= 0)
            return false;
        envoye += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one request (headers, then a body of Content-Length bytes); nothing when the peer
// went away or sent something unreadable.
std::optional<RequeteRecue> lire_requete(SSL* ssl)
{
    std::string tampon;
    char bloc[4096];
    std::size_t fin_entetes = std::string::npos;
    while ((fin_entetes = tampon.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, bloc, sizeof bloc);
        // Headers still unfinished past 1 MiB are refused, so a peer that never ends them cannot
        // fill the memory.
        if (n <= 0 || tampon.size() > (1u << 20))
            return std::nullopt;
        tampon.append(bloc, static_cast<std::size_t>(n));
    }

    RequeteRecue requete;
    std::string entetes = tampon.substr(0, fin_entetes);
    std::size_t debut_ligne = 0;
    bool premiere = true;
    while (debut_ligne <= entetes.size()) {
        auto fin_ligne = entetes.find("\r\n", debut_ligne);
        // The last header line has no CRLF, since the text was cut just before it. Ending it at
        // the full size moves the next start past the end, which stops the loop.
        if (fin_ligne == std::string::npos)
            fin_ligne = entetes.size();
        std::string ligne = entetes.substr(debut_ligne, fin_ligne - debut_ligne);
        debut_ligne = fin_ligne + 2;
        if (premiere) {
            premiere = false;
            auto espace1 = ligne.find(' ');
            auto espace2 = ligne.find(' ', espace1 + 1);
            if (espace1 == std::string::npos || espace2 == std::string::npos)
                return std::nullopt;
            requete.methode = ligne.substr(0, espace1);
            requete.cible = ligne.substr(espace1 + 1, espace2 - espace1 - 1);
            continue;
        }
        auto deux_points = ligne.find(':');
        if (deux_points == std::string::npos)
            continue;
        requete.entetes.emplace(minuscules(ligne.substr(0, deux_points)), rogner_espaces(ligne.substr(deux_points + 1)));
    }

    std::size_t longueur = 0;
    if (auto trouve = requete.entetes.find("content-length"); trouve != requete.entetes.end())
        longueur = std::stoul(trouve->second);
    // Reads do not stop at the blank line, so the start of the body may already be in the buffer;
    // only the rest is read below.
    requete.corps = tampon.substr(fin_entetes + 4);
    while (requete.corps.size() < longueur) {
        int n = SSL_read(ssl, bloc, sizeof bloc);
        if (n <= 0)
            return std::nullopt;
        requete.corps.append(bloc, static_cast<std::size_t>(n));
    }
    // Drops anything beyond the announced length. Nothing is kept for a later request, as each
    // connection serves one.
    requete.corps.resize(longueur);
    return requete;
}

}

CertificatsTest::CertificatsTest(std::vector<std::string> const& noms)
{
    auto const& d = m_dossier.chemin();
    std::string noms_alternatifs = "subjectAltName=IP:127.0.0.1";
    for (auto const& nom : noms)
        noms_alternatifs += ",DNS:" + nom;
    ecrire(d / "serveur.ext",
        noms_alternatifs + "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");

    // EC keys keep generation well under a second.
    lancer_openssl(d, { "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Kelo Desktop test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign" });
    // Makes the server's key and a signing request; the authority made just before signs it in the
    // next step, so the three runs must keep this order.
    lancer_openssl(d, { "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "serveur.key", "-out", "serveur.csr", "-subj", "/CN=kelo-test-server" });
    // The alternative names come from the extension file, not from the request, so a name missing
    // there would make clients that check the host refuse the server.
    lancer_openssl(d, { "x509", "-req", "-in", "serveur.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
        "-days", "2", "-extfile", "serveur.ext", "-out", "serveur.pem" });
}

// Owns the TLS context. As a member already built when the constructor's body runs, it also frees
// the context if that body throws.
struct ServeurHttps::Contexte {
    SSL_CTX* ssl = nullptr;
    ~Contexte()
    {
        if (ssl)
            SSL_CTX_free(ssl);
    }
};

ServeurHttps::ServeurHttps(CertificatsTest const& certificats, Gestionnaire gestionnaire)
    : m_gestionnaire(std::move(gestionnaire))
    , m_contexte(std::make_unique<Contexte>())
{
    // A client that hangs up mid-answer must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    m_contexte->ssl = SSL_CTX_new(TLS_server_method());
    // Both files are read here, during construction, so a missing or invalid one fails now and not
    // at the first connection.
    if (!m_contexte->ssl
        || SSL_CTX_use_certificate_chain_file(m_contexte->ssl, certificats.certificat().c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(m_contexte->ssl, certificats.cle().c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("TLS context");

    m_ecoute = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adresse {};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adresse.sin_port = 0;
    if (m_ecoute < 0 || bind(m_ecoute, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0
        || listen(m_ecoute, 64) != 0)
        throw std::runtime_error("listening socket");
    socklen_t taille = sizeof adresse;
    // The socket was bound to port 0, so the number the system picked has to be read back.
    getsockname(m_ecoute, reinterpret_cast<sockaddr*>(&adresse), &taille);
    m_port = ntohs(adresse.sin_port);
    m_fil = std::thread([this] { boucle(); });
}

ServeurHttps::~ServeurHttps()
{
    // Set before the shutdown, so that the accept it interrupts finds the flag and the loop
    // returns.
    m_arret = true;
    // Wakes the accept() of the loop.
    shutdown(m_ecoute, SHUT_RDWR);
    m_fil.join();
    close(m_ecoute);
    std::vector<std::thread> clients;
    {
        std::lock_guard verrou(m_mutex);
        // Taken out under the lock and joined without it: a client thread needs the same mutex to
        // record its request and would otherwise never finish.
        clients.swap(m_clients);
    }
    for (auto& client : clients)
        client.join();
}

void ServeurHttps::boucle()
{
    while (!m_arret) {
        int client = accept4(m_ecoute, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (m_arret)
                return;
            continue;
        }
        // A client that connects and stays silent makes a read fail after ten seconds, so its
        // thread ends and the destructor's join is not held for good.
        timeval limite { .tv_sec = 10, .tv_usec = 0 };
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
        std::lock_guard verrou(m_mutex);
        m_clients.emplace_back([this, client] { servir(client); });
    }
}

void ServeurHttps::servir(int client)
{
    SSL* ssl = SSL_new(m_contexte->ssl);
    SSL_set_fd(ssl, client);
    std::optional<RequeteRecue> requete;
    // When the handshake fails, for instance because the client rejects the authority, there is no
    // request: nothing is recorded and the handler is not called.
    if (SSL_accept(ssl) == 1)
        requete = lire_requete(ssl);
    if (requete) {
        {
            std::lock_guard verrou(m_mutex);
            m_requetes.push_back(*requete);
        }
        // Runs on the client's thread with the mutex released, so the handler may consult the log,
        // and simultaneous connections may call it together.
        ReponsePreparee reponse = m_gestionnaire(*requete);
        if (!reponse.fermer_sans_reponse) {
            if (reponse.avant_envoi)
                reponse.avant_envoi();
            std::string tete = "HTTP/1.1 " + std::to_string(reponse.statut) + (reponse.statut == 200 ? " OK" : " Status") + "\r\n";
            for (auto const& [nom, valeur] : reponse.entetes)
                tete += nom + ": " + valeur + "\r\n";
            if (!reponse.sans_longueur) {
                std::size_t longueur = reponse.corps.size();
                // The announced length covers the body and its pieces together: a body of 10 bytes
                // with two pieces of 5 announces 20.
                for (auto const& morceau : reponse.morceaux)
                    longueur += morceau.size();
                tete += "Content-Length: " + std::to_string(longueur) + "\r\n";
            }
            tete += "Connection: close\r\n\r\n";
            bool bon = ecrire_tout(ssl, tete + reponse.corps);
            for (auto const& morceau : reponse.morceaux)
                bon = bon && ecrire_tout(ssl, morceau);
            // The closing alert tells the client that the body ended on purpose, which matters
            // when no length was sent. It is skipped after a failed write, as the session is then
            // unusable.
            if (bon)
                SSL_shutdown(ssl);
        }
    }
    // Freeing the session does not close the descriptor given through SSL_set_fd, so the socket is
    // closed separately, after its last user is gone.
    SSL_free(ssl);
    close(client);
}

std::vector<RequeteRecue> ServeurHttps::requetes() const
{
    std::lock_guard verrou(m_mutex);
    return m_requetes;
}

std::size_t ServeurHttps::nombre_requetes() const
{
    std::lock_guard verrou(m_mutex);
    return m_requetes.size();
}

}
