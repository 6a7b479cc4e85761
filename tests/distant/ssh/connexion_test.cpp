// Pairing end to end: a real sshd whose forced command stands in for the server's login, the
// stand-in agent's gateway as the API behind the tunnel, an in-memory credential store.
#include "agent_factice/passerelle_factice.h"
#include "api/client.h"
#include "commandes/dispatcheur.h"
#include "commun/delais.h"
#include "distant/liaison.h"
#include "distant/secrets.h"
#include "distant/ssh/appairage.h"
#include "distant/ssh/tunnel.h"
#include "etat/etat.h"
#include "etat/evenements.h"
#include "outils/coffre_factice.h"
#include "outils/dossier_temporaire.h"
#include "outils/reponses.h"
#include "sshd_factice/sshd.h"
#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace kelo;
using namespace kelo::tests;

namespace {

// The tests log in to the sshd under the account that runs them, so no extra account is needed
// outside the password test.
std::string utilisateur() { return getpwuid(getuid())->pw_name; }

// Written out again rather than taken from commande_appairage, so the tests compare what the
// server received with an independent text.
std::string const ligne_attendue = R"(sh -lc 'if command -v kelo >/dev/null 2>&1; then exec kelo appairer --json; else exec "$HOME/.local/bin/kelo" appairer --json; fi')";

// The lines of /proc/net/tcp as (local port, remote port, state, inode).
struct EntreeTcp {
    std::uint16_t local = 0, distant = 0;
    // The kernel's state number: 1 is ESTABLISHED, 8 is CLOSE-WAIT and 10 is LISTEN.
    int etat = 0;
    std::string inode;
};

std::vector<EntreeTcp> table_tcp()
{
    std::ifstream fichier("/proc/net/tcp");
    std::string ligne;
    // Drops the heading line.
    std::getline(fichier, ligne);
    std::vector<EntreeTcp> entrees;
    while (std::getline(fichier, ligne)) {
        std::istringstream champs(ligne);
        std::string numero, local, distant, etat, ignore, inode;
        champs >> numero >> local >> distant >> etat;
        // Five columns lie between the state and the inode: the queues, the timer, the
        // retransmissions, the user and the timeout.
        for (int i = 0; i < 5; ++i)
            champs >> ignore;
        champs >> inode;
        auto port = [](std::string const& adresse) {
            // An address reads as hexadecimal "IP:port", so "0100007F:1F90" gives 0x1F90, port
            // 8080. The state is hexadecimal too: "0A" is 10.
            return static_cast<std::uint16_t>(std::stoul(adresse.substr(adresse.find(':') + 1), nullptr, 16));
        };
        entrees.push_back({ port(local), port(distant), std::stoi(etat, nullptr, 16), inode });
    }
    return entrees;
}

// Client connections to `port` on this machine that are still held: the sessions opened to the
// sshd, established or closed by the server but not by us (CLOSE-WAIT, a descriptor left open).
int sessions_vers(std::uint16_t port)
{
    int n = 0;
    // On loopback both ends of a connection appear in the table. Matching the remote port keeps
    // the client's end, since the sshd's own end has that port as its local one.
    for (auto const& e : table_tcp())
        if (e.distant == port && (e.etat == 1 || e.etat == 8))
            ++n;
    return n;
}

// The ports this process listens on: the tunnels it runs.
std::set<std::uint16_t> ecoutes_du_processus()
{
    // The TCP table is not limited to this process. Collecting the socket inodes behind its own
    // descriptors is what ties a listening port to it.
    std::set<std::string> inodes;
    for (auto const& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code code;
        // A descriptor may be gone by the time its link is read; with the error code, that gives
        // an empty path instead of an exception.
        std::string cible = std::filesystem::read_symlink(fd.path(), code).string();
        if (cible.starts_with("socket:["))
            inodes.insert(cible.substr(8, cible.size() - 9));
    }
    std::set<std::uint16_t> ports;
    for (auto const& e : table_tcp())
        if (e.etat == 10 && inodes.contains(e.inode))
            ports.insert(e.local);
    return ports;
}

// Gives a text for either outcome, so a failed assertion can show the reply or the refusal without
// testing which it was.
std::string message(Resultat<json> const& r) { return r ? json_compact(*r) : r.error().message(); }

}

// Holds both ends of a pairing in one process. Member order matters, because members are built
// from top to bottom and destroyed in reverse: the sshd's configuration names the serveur folder,
// the gateway needs the agent, and etat takes its paths from dossier. Tests normally call appairer
// and then look at three places for its effects: serveur.json, the vault and etat.lien_distant.
class Appairage : public ::testing::Test {
protected:
    // The server side: the outcome to play ("issue"), the code printed, the user's home.
    DossierTemporaire serveur;
    // ForceCommand makes the sshd run this script whatever command the client sends. The server
    // folder is its argument, which lets a test steer it through files there.
    SshdFactice sshd { { .autres = { "ForceCommand sh " + (dossier_sources_tests() / "sshd_factice" / "appairer_factice.sh").string()
                             + " " + serveur.chemin().string() } } };
    // The client side: a profile of its own, no agent.
    DossierTemporaire profil;
    // Keys and known_hosts are looked up under this HOME, so the tester's own SSH files do not
    // affect the result.
    VariableTemporaire home { "HOME", profil.chemin().string() };
    VariableTemporaire agent_ssh { "SSH_AUTH_SOCK", std::nullopt };
    AgentFactice agent;
    PasserelleFactice passerelle { agent };
    DossierTemporaire dossier;
    Etat etat { Chemins { .profil = dossier.chemin(), .kelo_home = dossier / "kelo", .dossier_installation = dossier / "install",
        .chemin_lanceur = dossier / "install" / "bin" / "kelo", .donnees_app = dossier / "app" } };
    std::shared_ptr<CoffreFactice::Contenu> coffre = std::make_shared<CoffreFactice::Contenu>();
    // Guards etats, which the event receiver fills and the tests read.
    std::mutex mutex;
    std::vector<std::string> etats;
    std::string adresse;
    std::uint16_t port_api = 0;

    void SetUp() override
    {
        // A skip here returns from SetUp and bypasses the test body, but TearDown still runs, so
        // it must cope with a fixture that was left half prepared.
        if (!sshd.pret())
            GTEST_SKIP() << "sshd n’a pas démarré";
        std::filesystem::create_directories(dossier / "app");
        // Another account than root may have to read the server side.
        std::filesystem::permissions(serveur.chemin(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read
                | std::filesystem::perms::group_exec | std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
        installer_kelo_serveur();
        issue("code");
        std::string url = passerelle.url();
        port_api = static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
        // The announced fingerprint deliberately differs from the sshd's. The code therefore
        // cannot vouch for the key that was seen, and a saved list shows which entry came from
        // where.
        code_serveur({ { "cle", AgentFactice::cle }, { "port", port_api }, { "empreintes", { "SHA256:une-autre-cle-du-serveur" } },
            { "version", "0.4.2" }, { "nom", "serveur d’essai" } });
        // The default key works without a passphrase. The tests about passphrases and passwords
        // remove it first.
        creer_cle(profil / ".ssh/id_ed25519", "ed25519", "");
        sshd.autoriser(profil / ".ssh/id_ed25519.pub");
        adresse = utilisateur() + "@127.0.0.1:" + std::to_string(sshd.port());

        // Memory is emptied before the fake vault goes in, so each test starts with no secret in
        // either place.
        oublier_secrets_en_memoire_pour_tests();
        definir_coffre_pour_tests(std::make_unique<CoffreFactice>(coffre));
        definir_pilote_ssh(pilote_ssh());
        // The receiver captures the fixture and keeps just the state events; other event names are
        // ignored.
        definir_recepteur_evenements([this](std::string const& nom, std::string const& charge) {
            std::lock_guard verrou(mutex);
            if (nom == "kelo://etat")
                etats.push_back(charge);
        });
    }

    void TearDown() override
    {
        // Removed first because the receiver points into this fixture, whose mutex and list are
        // about to disappear.
        definir_recepteur_evenements({});
        // The link is closed while the sshd and the gateway still exist, as members are destroyed
        // after TearDown. Resetting it leaves no url or key behind in etat.
        etat.lien_distant.avec([](LienDistant& lien) {
            if (lien.ssh)
                fermer_lien(*lien.ssh);
            lien = LienDistant {};
        });
    }

    void installer_kelo_serveur()
    {
        auto chemin = serveur / "maison/.local/bin/kelo";
        std::filesystem::create_directories(chemin.parent_path());
        // Overwriting is allowed because the table tests call this again, whether or not the
        // previous case removed the program.
        std::filesystem::copy_file(dossier_sources_tests() / "sshd_factice" / "kelo_serveur_factice.sh", chemin,
            std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(chemin, std::filesystem::perms::owner_all | std::filesystem::perms::group_read
                | std::filesystem::perms::group_exec | std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    }
    // Picks the behaviour for the next pairing and stays in force until it is written again.
    void issue(std::string const& nom) { ecrire(serveur / "issue", nom + "\n"); }
    void code_serveur(json const& code) { ecrire(serveur / "code.json", json_compact(code)); }

    // Follows the same two steps as the bridge command: read the parameters, then connect. A
    // refusal from either one comes back as the error, whereas an obstacle (a fingerprint,
    // passphrase or password to supply) is a successful result whose "etape" is "obstacle".
    Resultat<json> appairer(json params)
    {
        auto lus = lire_params_serveur(params);
        if (!lus)
            return std::unexpected(lus.error());
        return connecter_serveur(etat, *lus);
    }
    std::size_t nombre_etats()
    {
        std::lock_guard verrou(mutex);
        return etats.size();
    }
    std::string dernier_etat()
    {
        std::lock_guard verrou(mutex);
        // With no event yet it gives an empty text, as back() on an empty vector is undefined.
        return etats.empty() ? "" : etats.back();
    }
    CibleSsh cible() const { return { .utilisateur = utilisateur(), .hote = "127.0.0.1", .port = sshd.port() }; }
    std::string nom_cle_api() const { return "api:" + afficher_cible(cible()); }

    // Nothing of a pairing left behind: no file, no secret, no link, no event.
    void verifier_aucune_trace(std::size_t etats_avant)
    {
        EXPECT_FALSE(std::filesystem::exists(dossier / "app" / "serveur.json"));
        EXPECT_TRUE(coffre->entrees.empty());
        EXPECT_FALSE(etat.lien_distant.copie().url);
        // The caller passes the count taken before its attempt, so events from an earlier
        // successful pairing do not disturb the check.
        EXPECT_EQ(nombre_etats(), etats_avant);
    }

    // A request of the agent's API through whatever link is current.
    void verifier_requete_par_le_lien()
    {
        auto connexion = connexion_api(etat);
        ASSERT_TRUE(connexion) << connexion.error().message();
        // The API client has to aim at the tunnel's local end, not at the port on the server.
        EXPECT_EQ(connexion->base_url, etat.lien_distant.copie().url);
        auto reponse = envoyer_api(requete_api(*connexion, "GET", "/v1/capabilities"), *connexion);
        ASSERT_TRUE(reponse) << reponse.error().erreur.message();
        // A 200 shows the whole route at work: local port, SSH tunnel, gateway and accepted key.
        EXPECT_EQ(reponse->statut, 200);
    }
};

TEST_F(Appairage, PremierAppairageParLaCommandeDuServeur)
{
    auto premier = appairer({ { "adresse", " ssh://" + adresse + " " } });
    ASSERT_TRUE(premier) << message(premier);
    // An unknown host key stops the pairing as an obstacle carrying the fingerprint, so that the
    // page can show it and send it back as "empreinteConfirmee".
    EXPECT_EQ(json_compact(*premier),
        R"({"etape":"obstacle","obstacle":{"type":"empreinte-a-confirmer","empreinte":")" + sshd.empreinte() + R"("}})");
    // No command may reach the server before its key has been confirmed.
    EXPECT_FALSE(std::filesystem::exists(serveur / "commande-recue"));
    verifier_aucune_trace(0);

    auto second = appairer({ { "adresse", adresse }, { "code", nullptr }, { "empreinteConfirmee", sshd.empreinte() } });
    ASSERT_TRUE(second) << message(second);
    EXPECT_EQ(lire(serveur / "commande-recue"), ligne_attendue);

    // The saved list keeps the announced fingerprint first and adds the confirmed one after it.
    // Without that addition, the next pairing would have to ask again.
    Reglage attendu { .mode = ModeConnexion::Ssh, .ssh = cible(), .port_api = port_api, .version = "0.4.2",
        .empreintes = { "SHA256:une-autre-cle-du-serveur", sshd.empreinte() }, .nom = "serveur d’essai" };
    EXPECT_EQ(lire_serveur(dossier / "app"), attendu);
    EXPECT_EQ(coffre->entrees, (std::map<std::string, std::string> { { nom_cle_api(), AgentFactice::cle } }));

    auto lien = etat.lien_distant.copie();
    ASSERT_TRUE(lien.ssh);
    // The url points at this machine, with the port on which the tunnel listens.
    EXPECT_EQ(lien.url, "http://127.0.0.1:" + std::to_string(lien.ssh->port_local));
    EXPECT_EQ(lien.cle, AgentFactice::cle);
    EXPECT_EQ(lien.version, "0.4.2");
    EXPECT_TRUE(lien.lien_actif);
    EXPECT_TRUE(lien.trousseau);

    EXPECT_EQ((*second)["etape"], "connecte");
    auto const& connexion = (*second)["etat"]["connexion"];
    EXPECT_EQ(connexion["mode"], "ssh");
    EXPECT_EQ(connexion["libelle"], afficher_cible(cible()));
    EXPECT_EQ(connexion["nom"], "serveur d’essai");
    EXPECT_EQ(connexion["versionServeur"], "0.4.2");
    // The reply and the last event must carry the same state, otherwise the page could show two
    // different versions of it.
    EXPECT_EQ(json_compact((*second)["etat"]), dernier_etat());
    verifier_requete_par_le_lien();

    // Again, with nothing confirmed: the saved fingerprints of this same target are expected.
    std::filesystem::remove(serveur / "commande-recue");
    auto troisieme = appairer({ { "adresse", adresse } });
    ASSERT_TRUE(troisieme) << message(troisieme);
    EXPECT_EQ((*troisieme)["etape"], "connecte");
    // This file was removed just before, so its return proves that the command was sent again and
    // that the earlier code was not reused.
    EXPECT_TRUE(std::filesystem::exists(serveur / "commande-recue"));
    auto nouveau = etat.lien_distant.copie();
    ASSERT_TRUE(nouveau.ssh);
    // The replacement must have a port of its own, and the old one must then stop accepting
    // connections; a forgotten tunnel would pass the first check and fail the second.
    EXPECT_NE(nouveau.ssh->port_local, lien.ssh->port_local);
    EXPECT_FALSE(accepte_connexion(lien.ssh->port_local)) << "l’ancien tunnel écoute encore";
    verifier_requete_par_le_lien();

    // Another user of the same server is another target: the saved fingerprints are not its own.
    auto autre = appairer({ { "adresse", "autre@127.0.0.1:" + std::to_string(sshd.port()) } });
    // SSH presents the host key before any login, so the obstacle appears without an account named
    // "autre" having to exist.
    ASSERT_TRUE(autre) << message(autre);
    EXPECT_EQ((*autre)["obstacle"]["type"], "empreinte-a-confirmer");
}

// A key that known_hosts revokes is never offered for confirmation nor saved, and a saved
// fingerprint no longer opens the link once the key is revoked.
TEST_F(Appairage, CleRevoqueeNiProposeeNiEnregistree)
{
    std::ifstream pub(sshd.cle_publique_hote());
    std::string type, base64;
    // A public key file reads "type base64 comment"; the first two fields are what known_hosts
    // needs.
    pub >> type >> base64;
    // known_hosts writes a host on a non-standard port as "[host]:port", and the @revoked marker
    // comes before it.
    std::string const revocation = "@revoked [127.0.0.1]:" + std::to_string(sshd.port()) + " " + type + " " + base64 + "\n";
    std::string const refus = "La clé du serveur 127.0.0.1 (" + sshd.empreinte()
        + ") est révoquée dans votre fichier known_hosts. Par sécurité, Kelo Desktop refuse de s’y connecter, même avec "
          "une empreinte déjà acceptée.";
    std::filesystem::create_directories(profil / ".ssh");
    ecrire(profil / ".ssh/known_hosts", revocation);

    // Three ways to vouch for the key: nothing at all, the user's confirmation, and a fingerprint
    // inside the code. The revocation must beat each of them with the same sentence.
    json const table[] = {
        { { "adresse", adresse } },
        { { "adresse", adresse }, { "empreinteConfirmee", sshd.empreinte() } },
        { { "adresse", adresse }, { "code", json_compact({ { "cle", AgentFactice::cle }, { "port", port_api }, { "empreinte", sshd.empreinte() } }) } },
    };
    for (auto const& params : table) {
        SCOPED_TRACE(json_compact(params));
        auto resultat = appairer(params);
        ASSERT_FALSE(resultat) << message(resultat);
        EXPECT_EQ(resultat.error().message(), refus);
        EXPECT_FALSE(std::filesystem::exists(serveur / "commande-recue"));
        verifier_aucune_trace(0);
    }

    // Paired before the revocation: neither pairing again nor re-establishing goes through.
    std::filesystem::remove(profil / ".ssh/known_hosts");
    ASSERT_TRUE(appairer({ { "adresse", adresse }, { "empreinteConfirmee", sshd.empreinte() } }));
    // Kept as text, so that the later comparison notices any rewrite of the settings, even an
    // equivalent one.
    std::string sauve = lire(dossier / "app" / "serveur.json");
    ecrire(profil / ".ssh/known_hosts", revocation);
    auto encore = appairer({ { "adresse", adresse } });
    ASSERT_FALSE(encore) << message(encore);
    EXPECT_EQ(encore.error().message(), refus);
    // This path takes no parameters and relies on the saved settings, so the fingerprint stored by
    // the pairing above is what the revocation must override.
    auto retabli = reconnecter_serveur(etat);
    ASSERT_FALSE(retabli) << message(retabli);
    EXPECT_EQ(retabli.error().message(), refus);
    EXPECT_EQ(lire(dossier / "app" / "serveur.json"), sauve);
    // The user's own known_hosts has to come through untouched.
    EXPECT_EQ(lire(profil / ".ssh/known_hosts"), revocation);
}

TEST_F(Appairage, CodeDonneParLUtilisateurEtSecretsEnregistres)
{
    // The server's fingerprint as announced without its prefix still matches the key seen.
    std::string sans_prefixe = sshd.empreinte().substr(7);
    // Bare JSON with English key names, a textual port and a line break. The blanks are removed
    // before parsing, which is why the saved name below is "monserveur".
    std::string code = "{ \"key\": \"" + std::string(AgentFactice::cle) + "\",\n  \"port\": \"" + std::to_string(port_api)
        + "\", \"fingerprint\": \"" + sans_prefixe + "\", \"name\": \"mon serveur\" }";
    // The password is trimmed and stored. The passphrase comes without "clePhrase", so there is no
    // key to file it under and the vault must end up with two entries, not three.
    auto resultat = appairer({ { "adresse", adresse }, { "code", code }, { "motDePasse", "  secret  " },
        { "phrase", "sans clé désignée" } });
    ASSERT_TRUE(resultat) << message(resultat);
    EXPECT_EQ((*resultat)["etape"], "connecte");
    EXPECT_FALSE(std::filesystem::exists(serveur / "commande-recue")) << "le code donné n’avait pas à être demandé";

    // The fingerprint is saved as announced, without its prefix, and the key seen is not added a
    // second time because it already matched.
    Reglage attendu { .mode = ModeConnexion::Ssh, .ssh = cible(), .port_api = port_api, .empreintes = { sans_prefixe },
        .nom = "monserveur" };
    EXPECT_EQ(lire_serveur(dossier / "app"), attendu);
    EXPECT_EQ(coffre->entrees, (std::map<std::string, std::string> {
                                   { nom_cle_api(), AgentFactice::cle }, { nom_secret_mot_de_passe(cible()), "secret" } }));
    EXPECT_EQ((*resultat)["etat"]["connexion"]["versionServeur"], nullptr);
    verifier_requete_par_le_lien();
}

TEST_F(Appairage, SecretsRefusesParLeTrousseau)
{
    // A refusing vault does not fail the pairing: the reply says "trousseau": false and the key is
    // served from memory for the running session.
    coffre->refuse_ecriture = true;
    auto resultat = appairer({ { "adresse", adresse }, { "empreinteConfirmee", sshd.empreinte() } });
    ASSERT_TRUE(resultat) << message(resultat);
    EXPECT_EQ((*resultat)["etat"]["connexion"]["trousseau"], false);
    EXPECT_FALSE(etat.lien_distant.copie().trousseau);
    EXPECT_EQ(lire_secret(nom_cle_api()), AgentFactice::cle);
    verifier_requete_par_le_lien();
}

TEST_F(Appairage, EchecsDeLaCommandeDuServeur)
{
    // The delays are shared by the whole process, so the value is put back at the end for the
    // tests that follow.
    auto ancien_delai = delais().ssh_commande_appairage;
    struct Cas {
        char const* issue;
        bool kelo_installe;
        std::string message;
    };
    // With kelo removed, the fallback path leads nowhere even though the outcome is "code". The
    // last sentence says 60 s although this test shortens the wait to 1.5 s.
    Cas const table[] = {
        { "code", false, "Kelo n’est pas installé sur ce serveur pour cet utilisateur (commande kelo introuvable)." },
        { "introuvable-0", true, "Kelo n’est pas installé sur ce serveur pour cet utilisateur (commande kelo introuvable)." },
        { "ancien", true, "Kelo, sur le serveur, ne connaît pas encore « kelo appairer » : mettez-le à jour (Kelo 0.2.2 ou plus récent)." },
        { "echec", true, "« kelo appairer » a échoué sur le serveur (code 4) : Erreur : l’API est désactivée dans la configuration." },
        { "illisible", true, "Le code d’appairage est illisible." },
        { "muet", true, "La commande sur le serveur ne répond pas (60 s)." },
    };
    for (auto const& [nom, kelo_installe, attendu] : table) {
        SCOPED_TRACE(nom);
        issue(nom);
        // Each case sets the program's presence itself, so the order of the rows does not matter.
        if (kelo_installe)
            installer_kelo_serveur();
        else
            std::filesystem::remove(serveur / "maison/.local/bin/kelo");
        // Just the silent case gets the short delay; a slow machine keeps the full one for the
        // others.
        delais().ssh_commande_appairage = std::string_view(nom) == "muet" ? std::chrono::milliseconds(1500) : ancien_delai;
        auto resultat = appairer({ { "adresse", adresse }, { "empreinteConfirmee", sshd.empreinte() } });
        ASSERT_FALSE(resultat) << message(resultat);
        EXPECT_EQ(resultat.error().message(), attendu);
        EXPECT_EQ(lire(serveur / "commande-recue"), ligne_attendue);
        verifier_aucune_trace(0);
    }
    delais().ssh_commande_appairage = ancien_delai;
}

TEST_F(Appairage, LEchecDeLApiLaisseLeLienPrecedent)
{
    ASSERT_TRUE(appairer({ { "adresse", adresse }, { "empreinteConfirmee", sshd.empreinte() } }));
    std::string sauve = lire(dossier / "app" / "serveur.json");
    // Together with the saved text, the link and the listening ports, this is the baseline that a
    // failed attempt must leave unchanged.
    auto secrets = coffre->entrees;
    auto precedent = etat.lien_distant.copie();
    auto ecoutes = ecoutes_du_processus();
    // Shows that the listing really sees a live tunnel; otherwise the equality checked after each
    // attempt would prove nothing.
    ASSERT_TRUE(ecoutes.contains(precedent.ssh->port_local));
    std::size_t etats_avant = nombre_etats();

    struct Cas {
        char const* nom;
        json code;
        std::string debut_message;
    };
    // Both codes carry the sshd's real fingerprint, so the attempt gets past the host key and
    // fails at the API: first with a wrong key on the right port, then with the right key on a
    // port where nothing listens.
    Cas const table[] = {
        { "clé refusée", { { "cle", "ffffffffffffffffffff" }, { "port", port_api }, { "empreinte", sshd.empreinte() } },
            "Le serveur refuse la clé de l’API : appairez-le de nouveau (kelo appairer)." },
        { "rien sur le port", { { "cle", AgentFactice::cle }, { "port", port_libre() }, { "empreinte", sshd.empreinte() } },
            "L’API de Kelo ne répond pas sur le serveur" },
    };
    for (auto const& [nom, code, debut_message] : table) {
        SCOPED_TRACE(nom);
        auto resultat = appairer({ { "adresse", adresse }, { "code", json_compact(code) }, { "motDePasse", "inutile" } });
        ASSERT_FALSE(resultat) << message(resultat);
        EXPECT_TRUE(resultat.error().message().starts_with(debut_message)) << resultat.error().message();
        EXPECT_EQ(lire(dossier / "app" / "serveur.json"), sauve);
        EXPECT_EQ(coffre->entrees, secrets);
        // The password travelled with the failed attempt. Asking lire_secret also rules out a copy
        // in memory, which the vault's entries would not reveal.
        EXPECT_EQ(lire_secret(nom_secret_mot_de_passe(cible())), std::nullopt);
        auto lien = etat.lien_distant.copie();
        EXPECT_EQ(lien.url, precedent.url);
        EXPECT_TRUE(lien.lien_actif);
        // An abandoned tunnel would add one port to the set, and a link closed by mistake would
        // remove one.
        EXPECT_EQ(ecoutes_du_processus(), ecoutes) << "le tunnel du nouvel essai écoute encore";
        EXPECT_EQ(nombre_etats(), etats_avant);
        verifier_requete_par_le_lien();
    }
}

TEST_F(Appairage, EcritureImpossibleDeServeurJson)
{
    // A file where the data folder should be: serveur.json cannot be written, whoever runs the test.
    std::filesystem::remove_all(dossier / "app");
    // The plain file makes the system answer ENOTDIR, which holds for root as well, unlike a
    // folder with its permissions removed.
    ecrire(dossier / "app", "pas un dossier");
    auto ecoutes = ecoutes_du_processus();
    auto resultat = appairer({ { "adresse", adresse }, { "empreinteConfirmee", sshd.empreinte() } });
    ASSERT_FALSE(resultat) << message(resultat);
    // The system's own words, once every earlier step went through.
    EXPECT_EQ(resultat.error().message(), "Not a directory (os error 20)");
    // The server did run the command, so the failure belongs to the saving step and not to an
    // earlier one.
    EXPECT_EQ(lire(serveur / "commande-recue"), ligne_attendue);
    EXPECT_EQ(lire(dossier / "app"), "pas un dossier");
    EXPECT_TRUE(coffre->entrees.empty());
    // The key must be absent from memory too: a secret without saved settings would belong to no
    // known server.
    EXPECT_EQ(lire_secret(nom_cle_api()), std::nullopt);
    EXPECT_FALSE(etat.lien_distant.copie().url);
    // By this point the attempt may already have a tunnel open, and nothing would refer to it once
    // the error is returned.
    EXPECT_EQ(ecoutes_du_processus(), ecoutes) << "le tunnel écoute encore";
    EXPECT_EQ(nombre_etats(), 0u);
}

// Each way out of a pairing that opened a session leaves no connection to the server behind.
TEST_F(Appairage, AucuneSessionNeResteOuverte)
{
    auto ouvertes = [&] { return sessions_vers(sshd.port()); };
    struct Cas {
        char const* nom;
        json params;
        bool kelo_installe;
    };
    // The exits lie at different depths: at the host key, after the remote command, and once the
    // API has answered through the tunnel.
    Cas const table[] = {
        { "empreinte à confirmer", { { "adresse", adresse } }, true },
        { "kelo absent", { { "adresse", adresse }, { "empreinteConfirmee", sshd.empreinte() } }, false },
        { "clé refusée par l’API",
            { { "adresse", adresse },
                { "code", json_compact({ { "cle", "ffffffffffffffffffff" }, { "port", port_api }, { "empreinte", sshd.empreinte() } }) } },
            true },
    };
    for (auto const& [nom, params, kelo_installe] : table) {
        SCOPED_TRACE(nom);
        if (kelo_installe)
            installer_kelo_serveur();
        else
            std::filesystem::remove(serveur / "maison/.local/bin/kelo");
        auto resultat = appairer(params);
        // The first row gives a result and not an error, so what is ruled out is the step
        // "connecte" rather than success in general.
        EXPECT_FALSE(resultat && (*resultat)["etape"] == "connecte") << message(resultat);
        // Polled because the table may still list a connection for a moment after it has been
        // closed.
        EXPECT_TRUE(attendre_que([&] { return ouvertes() == 0; })) << ouvertes() << " connexion(s) au serveur restée(s) ouverte(s)";
    }
    installer_kelo_serveur();
    ASSERT_TRUE(appairer({ { "adresse", adresse }, { "empreinteConfirmee", sshd.empreinte() } }));
    ASSERT_TRUE(appairer({ { "adresse", adresse } }));
    // One session belongs to the current link. Two would mean that the replaced link kept its own,
    // and none that the new link was lost.
    EXPECT_TRUE(attendre_que([&] { return ouvertes() == 1; })) << "la session du lien remplacé est restée ouverte";
}

TEST_F(Appairage, PhraseDePasseDeLaCle)
{
    std::filesystem::remove(profil / ".ssh/id_ed25519");
    std::filesystem::remove(profil / ".ssh/id_ed25519.pub");
    // Takes the place of the SetUp key at the same path, this time protected by a passphrase; the
    // new public half has to be authorised again.
    creer_cle(profil / ".ssh/id_ed25519", "ed25519", "bonne phrase");
    sshd.autoriser(profil / ".ssh/id_ed25519.pub");
    std::string chemin = (profil / ".ssh/id_ed25519").string();
    json params = { { "adresse", adresse }, { "empreinteConfirmee", sshd.empreinte() } };

    auto sans = appairer(params);
    ASSERT_TRUE(sans) << message(sans);
    // "refusee" separates a passphrase that was not given from one that was wrong. The path comes
    // back so that the page can return it as "clePhrase" and tie the passphrase to that key.
    EXPECT_EQ(json_compact(*sans), R"({"etape":"obstacle","obstacle":{"type":"phrase-de-passe","cle":")" + chemin + R"(","refusee":false}})");
    params["clePhrase"] = chemin;
    params["phrase"] = "mauvaise";
    auto mauvaise = appairer(params);
    ASSERT_TRUE(mauvaise) << message(mauvaise);
    EXPECT_EQ(json_compact(*mauvaise), R"({"etape":"obstacle","obstacle":{"type":"phrase-de-passe","cle":")" + chemin + R"(","refusee":true}})");
    verifier_aucune_trace(0);

    // Outer blanks are trimmed and the inner space is kept, so the stored passphrase is "bonne
    // phrase".
    params["phrase"] = " bonne phrase\n";
    auto bonne = appairer(params);
    ASSERT_TRUE(bonne) << message(bonne);
    EXPECT_EQ((*bonne)["etape"], "connecte");
    EXPECT_EQ(coffre->entrees[nom_secret_phrase(chemin)], "bonne phrase");
    // The API key and the passphrase, with nothing stored for a password.
    EXPECT_EQ(coffre->entrees.size(), 2u);
}

TEST_F(Appairage, MotDePasseDuCompteDEssai)
{
    // Password login needs a real account whose password is known, so the test is skipped on
    // machines without it.
    if (!compte_essai_present())
        GTEST_SKIP() << "compte " << compte_essai << " absent (créé par .ci/run quand il tourne en root)";
    // No key at all on the client: only the password can open the account.
    std::filesystem::remove_all(profil / ".ssh");
    CibleSsh essai { .utilisateur = compte_essai, .hote = "127.0.0.1", .port = sshd.port() };
    // The displayed form of a target doubles as an input address, so this also relies on
    // lire_adresse_ssh reading back what afficher_cible wrote.
    json params = { { "adresse", afficher_cible(essai) }, { "empreinteConfirmee", sshd.empreinte() } };

    auto sans = appairer(params);
    ASSERT_TRUE(sans) << message(sans);
    // As with the passphrase, "refuse" is false when no password was given and turns true once one
    // has been tried.
    EXPECT_EQ(json_compact(*sans), R"({"etape":"obstacle","obstacle":{"type":"mot-de-passe","refuse":false}})");
    params["motDePasse"] = "faux";
    auto faux = appairer(params);
    ASSERT_TRUE(faux) << message(faux);
    EXPECT_EQ(json_compact(*faux), R"({"etape":"obstacle","obstacle":{"type":"mot-de-passe","refuse":true}})");
    verifier_aucune_trace(0);

    params["motDePasse"] = " " + mot_de_passe_essai() + " ";
    auto bon = appairer(params);
    ASSERT_TRUE(bon) << message(bon);
    EXPECT_EQ((*bon)["etape"], "connecte");
    // The trimmed password is what gets saved, under the test account's name and not under that of
    // the user running the tests.
    EXPECT_EQ(coffre->entrees[nom_secret_mot_de_passe(essai)], mot_de_passe_essai());
    EXPECT_EQ(coffre->entrees["api:" + afficher_cible(essai)], AgentFactice::cle);
    verifier_requete_par_le_lien();
}

TEST_F(Appairage, AllerRetourDeLObstacleParLePont)
{
    // Running the task on the spot means the reply has arrived by the time the command handler
    // returns, so it can be counted at once without waiting.
    ContexteCommandes contexte { .etat = &etat, .lancer = [](std::function<void()> tache) { tache(); } };
    auto appeler = [&](json const& arguments) {
        Reponses reponses;
        EXPECT_TRUE(gestionnaire_commandes(table_commandes(), contexte, "connecter_serveur", arguments, reponses.repondeur()));
        EXPECT_EQ(reponses.recues.size(), 1u);
        // An empty text for a missing reply makes the comparison fail instead of reading past the
        // end.
        return reponses.recues.empty() ? std::string() : reponses.recues[0];
    };

    // Three levels of refusal: the argument "params" is missing, its content cannot be read (the
    // sentence is wrapped with the command and argument names), and finally the pairing's own
    // error, passed on as it stands.
    EXPECT_EQ(appeler(json::object()), enveloppe_erreur(texte_cle_manquante("connecter_serveur", "params")));
    EXPECT_EQ(appeler({ { "params", { { "code", "x" } } } }),
        enveloppe_erreur(texte_argument_invalide("connecter_serveur", "params", "L’adresse SSH du serveur manque.")));
    EXPECT_EQ(appeler({ { "params", { { "adresse", "serveur" } } } }),
        enveloppe_erreur("Indiquez l’adresse sous la forme utilisateur@serveur (par exemple vous@exemple.fr)."));

    // What the page sends: every key, the absent ones as null.
    json params = { { "adresse", adresse }, { "code", nullptr }, { "motDePasse", nullptr }, { "phrase", nullptr },
        { "clePhrase", nullptr }, { "empreinteConfirmee", nullptr } };
    EXPECT_EQ(appeler({ { "params", params } }),
        R"({"ok":true,"valeur":{"etape":"obstacle","obstacle":{"type":"empreinte-a-confirmer","empreinte":")"
            + sshd.empreinte() + R"("}}})");

    // The second call differs by this one value, as when the user accepts the fingerprint shown.
    params["empreinteConfirmee"] = sshd.empreinte();
    std::string enveloppe = appeler({ { "params", params } });
    // The beginning is compared as text, which also fixes the order of the keys; the rest depends
    // on the machine and is checked after parsing.
    ASSERT_TRUE(enveloppe.starts_with(R"({"ok":true,"valeur":{"etape":"connecte","etat":{"plateforme":)")) << enveloppe;
    json valeur = json::parse(enveloppe)["valeur"];
    EXPECT_EQ(valeur["etat"]["connexion"]["mode"], "ssh");
    EXPECT_EQ(json_compact(valeur["etat"]), dernier_etat());
    EXPECT_EQ(lire_serveur(dossier / "app").mode, ModeConnexion::Ssh);
    verifier_requete_par_le_lien();
}
