#include "agent_factice/agent_factice.h"
#include "commun/delais.h"
#include "distant/ssh/session.h"
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include "sshd_factice/sshd.h"
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace kelo;
using namespace kelo::tests;

namespace {

// Taken from the password database for the current uid, not from the environment.
std::string utilisateur() { return getpwuid(getuid())->pw_name; }

// A client profile of its own: its ~/.ssh, no agent.
struct Client {
    // Declared first because `home` reads its path while being built; members are initialised in
    // order of declaration.
    DossierTemporaire profil;
    VariableTemporaire home { "HOME", profil.chemin().string() };
    // Unset, so that an agent running on the developer's machine cannot supply a key and make a
    // refusal test succeed.
    VariableTemporaire agent { "SSH_AUTH_SOCK", std::nullopt };
    std::filesystem::path ssh() const { return profil.chemin() / ".ssh"; }
};

// Text for a failed assertion. `error()` may be read only when the result holds an error, yet an
// assertion can also fail on a success of the wrong kind, such as an obstacle in place of a
// session; the fixed text covers that.
std::string message(Resultat<IssueSession> const& issue) { return issue ? std::string("(pas d’erreur)") : issue.error().message(); }

}

// Shared ground for the tests that need a server. `sshd` is declared before `client`, so it is
// built while HOME still has its former value, and destroyed after the client's profile.
class SessionSshTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test has to check the
        // server again.
        if (!sshd.pret())
            GTEST_SKIP() << "sshd n’a pas démarré";
        cible = CibleSsh { .utilisateur = utilisateur(), .hote = "127.0.0.1", .port = sshd.port() };
    }
    SshdFactice sshd;
    Client client;
    CibleSsh cible;
};

// First contact: no expected fingerprint and no known_hosts. The call succeeds with an obstacle,
// not an error, because the user can still answer.
TEST_F(SessionSshTest, CleInconnueDemandeConfirmationDeLEmpreinteDeSshKeygen)
{
    auto issue = ouvrir_session_ssh(cible, {}, {});
    ASSERT_TRUE(issue) << message(issue);
    auto* obstacle = std::get_if<Obstacle>(&*issue);
    ASSERT_NE(obstacle, nullptr);
    EXPECT_EQ(obstacle->type, Obstacle::Type::EmpreinteAConfirmer);
    EXPECT_EQ(obstacle->empreinte, sshd.empreinte());
    // A SHA-256 digest is 32 bytes, which makes 43 base64 characters without padding; with the 7
    // of "SHA256:" that gives 50.
    EXPECT_EQ(obstacle->empreinte.size(), 50u);
    // Asking is not accepting: the key must not be recorded before the user has confirmed it.
    EXPECT_FALSE(std::filesystem::exists(client.ssh() / "known_hosts"));
}

TEST_F(SessionSshTest, EmpreinteAttendueEtCleAutoriseeOuvrentLaSession)
{
    creer_cle(client.ssh() / "id_ed25519", "ed25519", "");
    sshd.autoriser(client.ssh() / "id_ed25519.pub");
    // The spaces in front and the "=" behind imitate a fingerprint pasted by hand; it must still
    // match, and line up with the bare form checked below.
    auto issue = ouvrir_session_ssh(cible, { "  " + sshd.empreinte() + "=" }, {});
    ASSERT_TRUE(issue) << message(issue);
    auto* session = std::get_if<SessionSsh>(&*issue);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->empreinte, sshd.empreinte());
    // One command exercises the three results at once: standard output, standard error kept apart
    // from it, and an exit status other than 0 that is still a successful call.
    auto sortie = executer_distant(*session->poignee, "echo bonjour; echo oups >&2; exit 3", std::chrono::seconds(20), "délai");
    ASSERT_TRUE(sortie) << sortie.error().message();
    EXPECT_EQ(sortie->sortie, "bonjour\n");
    EXPECT_EQ(sortie->erreurs, "oups\n");
    EXPECT_EQ(sortie->code, 3);
    deconnecter_ssh(*session->poignee);
    // Checked without waiting: once `deconnecter_ssh` has returned, the session must already count
    // as closed.
    EXPECT_TRUE(session_fermee(*session->poignee));
}

// libssh frees every channel of a session when it disconnects: a relay still open at that
// moment must not have its channel freed a second time.
TEST_F(SessionSshTest, DeconnecterPendantUnRelaisOuvert)
{
    creer_cle(client.ssh() / "id_ed25519", "ed25519", "");
    sshd.autoriser(client.ssh() / "id_ed25519.pub");
    auto issue = ouvrir_session_ssh(cible, { sshd.empreinte() }, {});
    ASSERT_TRUE(issue) << message(issue);
    auto& session = std::get<SessionSsh>(*issue);

    // The far end, on the server's loopback: it keeps the connection open.
    std::uint16_t port_loin = 0;
    // Fills `port_loin` with the port obtained, which the relay is then told to reach.
    int ecoute = ecoute_locale(port_loin, 4);
    ASSERT_GE(ecoute, 0);
    int paire[2];
    // The relay gets `paire[0]` and owns it from then on; the test keeps `paire[1]` as the local
    // client's end, and closes that one alone.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, paire), 0);
    auto relais = relayer_par_session(*session.poignee, paire[0], port_loin, "127.0.0.1", 0);
    ASSERT_TRUE(relais) << relais.error().message();
    // Each blocking call is preceded by a poll of at most 10 s, so a relay that carries nothing
    // fails the test and does not hang it.
    pollfd attente { ecoute, POLLIN, 0 };
    ASSERT_EQ(poll(&attente, 1, 10000), 1);
    int loin = accept4(ecoute, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(loin, 0);
    // A round through the relay proves that the channel is open in both the session and the far
    // end before the disconnection, which is the situation under test.
    ASSERT_EQ(write(paire[1], "ping", 4), 4);
    char recu[4] = {};
    attente = { loin, POLLIN, 0 };
    ASSERT_EQ(poll(&attente, 1, 10000), 1);
    ASSERT_EQ(read(loin, recu, sizeof recu), 4);
    EXPECT_EQ(std::string(recu, 4), "ping");

    deconnecter_ssh(*session.poignee);
    EXPECT_TRUE(session_fermee(*session.poignee));
    // The relay's end is closed with the session.
    attente = { paire[1], POLLIN, 0 };
    ASSERT_EQ(poll(&attente, 1, 10000), 1);
    char octet;
    // A read of 0 is the end of the stream: the relay has closed its `paire[0]`, so a local client
    // would not wait for ever.
    EXPECT_EQ(read(paire[1], &octet, 1), 0);
    close(paire[1]);
    close(loin);
    close(ecoute);
}

// With a list of expected fingerprints, a server that matches none is an error, not a question.
// The same unknown server with an empty list gets an obstacle in the first test.
TEST_F(SessionSshTest, EmpreinteDifferenteEstRefusee)
{
    for (std::string attendue : { std::string("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), std::string("") }) {
        SCOPED_TRACE(attendue);
        auto issue = ouvrir_session_ssh(cible, { attendue }, {});
        ASSERT_FALSE(issue);
        // The sentence quotes the fingerprint the server presented, not the one that was expected.
        EXPECT_EQ(issue.error().message(),
            "L’identité du serveur 127.0.0.1 a changé (" + sshd.empreinte()
                + "). Par sécurité, Kelo Desktop refuse de s’y connecter. Si vous avez réinstallé le serveur, "
                  "appairez-le de nouveau ; sinon, ne continuez pas.");
    }
}

// No fingerprint is passed here, so known_hosts alone can vouch for the server.
TEST_F(SessionSshTest, KnownHostsEnClairEtHache)
{
    creer_cle(client.ssh() / "id_ed25519", "ed25519", "");
    sshd.autoriser(client.ssh() / "id_ed25519.pub");
    std::ifstream pub(sshd.cle_publique_hote());
    std::string type, base64;
    // A public key file holds the type, the base64 key and a comment; two extractions take what
    // known_hosts needs and leave the comment.
    pub >> type >> base64;
    std::string nom = "[127.0.0.1]:" + std::to_string(sshd.port());
    struct Cas { std::string nom; bool hacher; };
    for (auto const& [ligne_nom, hacher] : { Cas { nom, false }, Cas { nom, true } }) {
        SCOPED_TRACE(hacher ? "haché" : "en clair");
        {
            // The inner block closes the stream, which flushes the line before ssh-keygen or the
            // session reads the file.
            std::ofstream kh(client.ssh() / "known_hosts");
            kh << ligne_nom << " " << type << " " << base64 << "\n";
        }
        if (hacher)
            executer({ "ssh-keygen", "-q", "-H", "-f", (client.ssh() / "known_hosts").string() });
        auto issue = ouvrir_session_ssh(cible, {}, {});
        ASSERT_TRUE(issue) << message(issue);
        ASSERT_TRUE(std::holds_alternative<SessionSsh>(*issue));
    }
    // Another key of the same type for this host: refused.
    {
        // Made outside ~/.ssh, so that it serves as a foreign host key and does not sit among the
        // client's own keys.
        creer_cle(client.profil.chemin() / "autre", "ed25519", "");
        std::ifstream autre(client.profil.chemin() / "autre.pub");
        std::string t, b;
        autre >> t >> b;
        std::ofstream kh(client.ssh() / "known_hosts");
        // The right line stays in the file next to the foreign one: a matching key does not make
        // up for a conflicting one.
        kh << nom << " " << type << " " << base64 << "\n" << nom << " " << t << " " << b << "\n";
    }
    auto issue = ouvrir_session_ssh(cible, {}, {});
    ASSERT_FALSE(issue);
    EXPECT_NE(issue.error().message().find("a changé"), std::string::npos);
}

// Revocations as OpenSSH reads them (ssh-keygen -F is the reference): the key is refused with its
// own sentence, even when its fingerprint is expected, and the file is left as it was.
TEST_F(SessionSshTest, KnownHostsRevoque)
{
    creer_cle(client.ssh() / "id_ed25519", "ed25519", "");
    sshd.autoriser(client.ssh() / "id_ed25519.pub");
    std::ifstream pub(sshd.cle_publique_hote());
    std::string type, base64;
    pub >> type >> base64;
    std::string const nom = "[127.0.0.1]:" + std::to_string(sshd.port());
    // Starts with a space and ends with a newline, so that any host pattern put in front makes a
    // complete line.
    std::string const cle = " " + type + " " + base64 + "\n";
    auto const fichier = client.ssh() / "known_hosts";
    std::string const revoquee = "La clé du serveur 127.0.0.1 (" + sshd.empreinte()
        + ") est révoquée dans votre fichier known_hosts. Par sécurité, Kelo Desktop refuse de s’y connecter, même avec "
          "une empreinte déjà acceptée.";
    std::string const illisible = "La ligne 1 de votre fichier known_hosts dépasse 1 Mio : faute de pouvoir la lire en entier, la "
                                  "clé du serveur 127.0.0.1 pourrait y être révoquée. Par sécurité, Kelo Desktop refuse de s’y "
                                  "connecter.";
    // Past the size that once made the file read as absent.
    std::string grand;
    // Ordinary lines up to 17 × 1,048,576 = 17,825,792 bytes, each with its own host name taken
    // from the size so far. The revocation added after them is found only if the whole file is
    // read.
    while (grand.size() < (std::size_t { 17 } << 20))
        grand += "serveur-" + std::to_string(grand.size()) + ".exemple" + cle;
    std::string motifs;
    // Comma-separated patterns that alone exceed the line limit. The host name comes after them in
    // the same list, so a reader that cut the line at the limit would miss that the revocation
    // applies here.
    while (motifs.size() <= taille_max_ligne_hotes_connus)
        motifs += "a,";
    // `Refus` expects the sentence about a revoked key, `Illisible` the one about a line too long
    // to judge, `Obstacle` the usual request for confirmation.
    enum class Attendu { Refus, Illisible, Obstacle };
    struct Cas {
        char const* nom;
        std::string lignes;
        // ssh-keygen -H hashes the lines, then the hashed line is added again, marked: it leaves
        // marked lines as written, so it makes no hashed revocation of its own.
        bool hacher;
        std::vector<std::string> empreintes;
        Attendu attendu;
    };
    // Several rows also contain a line that accepts the key, or pass its fingerprint as expected:
    // the revocation must win over both. The last row is the counterexample, since a certificate
    // authority's line neither revokes the key nor accepts it as a plain host key.
    Cas const table[] = {
        { "en clair, avec la ligne qui l’accepte", nom + cle + "@revoked " + nom + cle, false, {}, Attendu::Refus },
        { "hachée, avec la ligne qui l’accepte", nom + cle, true, {}, Attendu::Refus },
        { "seule", "@revoked " + nom + cle, false, {}, Attendu::Refus },
        { "pour tout hôte, empreinte attendue", "@revoked *" + cle, false, { sshd.empreinte() }, Attendu::Refus },
        { "tabulations, empreinte attendue", "@revoked\t" + nom + "\t" + type + "\t" + base64 + "\n", false, { sshd.empreinte() },
            Attendu::Refus },
        { "indentée, blancs doubles, avec la ligne qui l’accepte", nom + cle + " \t@revoked  " + nom + "  " + type + "\t " + base64 + "\n",
            false, {}, Attendu::Refus },
        { "au-delà de 16 Mio, empreinte attendue", grand + "@revoked " + nom + cle, false, { sshd.empreinte() }, Attendu::Refus },
        { "trop longue pour être lue, empreinte attendue", "@revoked " + motifs + nom + cle, false, { sshd.empreinte() },
            Attendu::Illisible },
        { "autorité de certification", "@cert-authority " + nom + cle, false, {}, Attendu::Obstacle },
    };
    for (auto const& [libelle, lignes, hacher, empreintes, attendu] : table) {
        SCOPED_TRACE(libelle);
        {
            std::ofstream kh(fichier);
            kh << lignes;
        }
        if (hacher) {
            executer({ "ssh-keygen", "-q", "-H", "-f", fichier.string() });
            std::string hachee = lire(fichier);
            // Copies the first line with its newline and puts the marker in front, so the
            // revocation carries the same salt and hash as the accepting line.
            ecrire(fichier, hachee + "@revoked " + hachee.substr(0, hachee.find('\n') + 1));
        }
        // Read after any hashing, so that the comparison at the end of the pass shows changes made
        // by the session alone.
        std::string avant = lire(fichier);
        std::string reference = executer({ "ssh-keygen", "-F", nom, "-f", fichier.string() });
        // Checks the table against ssh-keygen before testing our own reader: both kinds of refusal
        // must be revocations for OpenSSH too. The output is cut to 200 characters because a
        // matching line can exceed 1 MiB.
        EXPECT_EQ(reference.find(" REVOKED\n") != std::string::npos, attendu != Attendu::Obstacle) << reference.substr(0, 200);

        auto issue = ouvrir_session_ssh(cible, empreintes, {});
        if (attendu != Attendu::Obstacle) {
            ASSERT_FALSE(issue);
            EXPECT_EQ(issue.error().message(), attendu == Attendu::Refus ? revoquee : illisible);
        } else {
            ASSERT_TRUE(issue) << message(issue);
            auto* obstacle = std::get_if<Obstacle>(&*issue);
            ASSERT_NE(obstacle, nullptr);
            EXPECT_EQ(obstacle->type, Obstacle::Type::EmpreinteAConfirmer);
        }
        EXPECT_EQ(lire(fichier), avant);
    }
}

// The key is authorised but encrypted, so what blocks the login is on the client's side. Each row
// changes only the credentials, and the obstacle must tell the user which one to supply.
TEST_F(SessionSshTest, ObstaclesDeLAuthentification)
{
    creer_cle(client.ssh() / "id_ed25519", "ed25519", "bonne phrase");
    sshd.autoriser(client.ssh() / "id_ed25519.pub");
    // The same text indexes the passphrases and comes back in the obstacle's `cle`, so a caller
    // can store the answer under the path it was asked about.
    std::string const chemin = (client.ssh() / "id_ed25519").string();
    struct Cas { std::string nom; IdentifiantsSsh identifiants; std::optional<Obstacle> attendu; };
    // `refusee` tells a wrong passphrase from a missing one. In the third row two obstacles
    // compete, the locked key and the wrong password; the password is the one reported, since the
    // user has just typed it.
    Cas const table[] = {
        { "chiffrée sans phrase", {}, Obstacle { .type = Obstacle::Type::PhraseDePasse, .cle = chemin, .refusee = false } },
        { "mauvaise phrase", { .phrases = { { chemin, "fausse" } } }, Obstacle { .type = Obstacle::Type::PhraseDePasse, .cle = chemin, .refusee = true } },
        { "mauvais mot de passe l’emporte", { .mot_de_passe = "faux" }, Obstacle { .type = Obstacle::Type::MotDePasse, .refuse = true } },
        { "bonne phrase", { .phrases = { { chemin, "bonne phrase" } } }, std::nullopt },
    };
    for (auto const& [nom, identifiants, attendu] : table) {
        SCOPED_TRACE(nom);
        auto issue = ouvrir_session_ssh(cible, { sshd.empreinte() }, identifiants);
        ASSERT_TRUE(issue) << message(issue);
        if (attendu) {
            auto* obstacle = std::get_if<Obstacle>(&*issue);
            ASSERT_NE(obstacle, nullptr);
            // Compares whole obstacles, so fields that do not belong to the expected type must
            // keep their defaults.
            EXPECT_EQ(*obstacle, *attendu);
        } else
            EXPECT_TRUE(std::holds_alternative<SessionSsh>(*issue));
    }
}

// The key can be read but the server does not know it, so a password is the remaining way in.
// `refuse` stays false because none was tried.
TEST_F(SessionSshTest, CleRefuseeSansMotDePasse)
{
    creer_cle(client.ssh() / "id_ed25519", "ed25519", "");
    auto issue = ouvrir_session_ssh(cible, { sshd.empreinte() }, {});
    ASSERT_TRUE(issue) << message(issue);
    auto* obstacle = std::get_if<Obstacle>(&*issue);
    ASSERT_NE(obstacle, nullptr);
    EXPECT_EQ(*obstacle, (Obstacle { .type = Obstacle::Type::MotDePasse, .refuse = false }));
}

TEST_F(SessionSshTest, AgentDuClient)
{
    DossierTemporaire dossier_agent;
    std::string prise = (dossier_agent / "agent.sock").string();
    pid_t pid_agent = lancer_agent_ssh(prise);
    {
        // Limited to this block, so the variable is gone before the agent it points to is stopped.
        VariableTemporaire variable("SSH_AUTH_SOCK", prise);
        // Kept outside ~/.ssh: the session can get this key through the agent alone.
        creer_cle(dossier_agent / "cle_agent", "ed25519", "");
        sshd.autoriser(dossier_agent / "cle_agent.pub");
        executer({ "ssh-add", "-q", (dossier_agent / "cle_agent").string() });
        // The password is wrong for the account on purpose; the agent's key must open the session
        // without it getting in the way.
        auto issue = ouvrir_session_ssh(cible, { sshd.empreinte() }, { .mot_de_passe = "inutile" });
        // EXPECT and not ASSERT: a failure must still reach the lines that stop the agent.
        EXPECT_TRUE(issue && std::holds_alternative<SessionSsh>(*issue)) << message(issue);
    }
    kill(pid_agent, SIGTERM);
    // Waits for the agent to end, so that it is reaped and its socket's directory is not removed
    // under it.
    waitpid(pid_agent, nullptr, 0);
}

TEST_F(SessionSshTest, MotDePasseDuCompteDEssai)
{
    if (!compte_essai_present())
        GTEST_SKIP() << "compte " << compte_essai << " absent (créé par .ci/run quand il tourne en root)";
    // Replaces the current user in the target; no key is authorised for this account here, so the
    // password decides.
    cible.utilisateur = compte_essai;
    auto bon = ouvrir_session_ssh(cible, { sshd.empreinte() }, { .mot_de_passe = mot_de_passe_essai() });
    EXPECT_TRUE(bon && std::holds_alternative<SessionSsh>(*bon)) << message(bon);
    auto mauvais = ouvrir_session_ssh(cible, { sshd.empreinte() }, { .mot_de_passe = "faux" });
    ASSERT_TRUE(mauvais) << message(mauvais);
    // `refuse` is true because a password was tried, unlike the case where a key alone was turned
    // down.
    EXPECT_EQ(std::get<Obstacle>(*mauvais), (Obstacle { .type = Obstacle::Type::MotDePasse, .refuse = true }));
}

// Failures that come before any SSH exchange, so no sshd is needed; `Client` still isolates the
// profile.
TEST(SessionSshReseau, PortFermeEtServeurMuet)
{
    Client client;
    std::uint16_t ferme = port_libre();
    auto refus = ouvrir_session_ssh({ .utilisateur = "vous", .hote = "127.0.0.1", .port = ferme }, {}, {});
    ASSERT_FALSE(refus);
    EXPECT_EQ(refus.error().message(), "Impossible de joindre vous@127.0.0.1:" + std::to_string(ferme)
            + " en SSH : connexion refusée (le service SSH tourne-t-il sur ce port ?).");

    // A listener that never sends its identification line.
    std::uint16_t port_muet = 0;
    // The kernel completes the TCP handshake from the listen queue although nothing calls accept,
    // so the client connects and then waits in vain for the server's first line.
    int s = ecoute_locale(port_muet, 4);
    ASSERT_GE(s, 0);
    auto ancien = delais().ssh_connexion;
    // The delays are shared by the whole process. The old value is put back before the first
    // assertion that could leave the test, so later tests do not inherit 800 ms.
    delais().ssh_connexion = std::chrono::milliseconds(800);
    auto debut = std::chrono::steady_clock::now();
    auto muet = ouvrir_session_ssh({ .utilisateur = "vous", .hote = "127.0.0.1", .port = port_muet }, {}, {});
    auto duree = std::chrono::steady_clock::now() - debut;
    delais().ssh_connexion = ancien;
    close(s);
    ASSERT_FALSE(muet);
    EXPECT_EQ(muet.error().message(), "Le serveur 127.0.0.1 ne répond pas (délai dépassé). Vérifiez l’adresse et votre connexion.");
    // Well above the 800 ms allowed, to tolerate a slow machine, yet low enough to show that the
    // shortened delay was the one applied.
    EXPECT_LT(duree, std::chrono::seconds(5));
}
