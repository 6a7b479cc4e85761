/*
 * Exercises the download half of an installation against real HTTP servers on loopback: choosing
 * the base address, reading the published version, streaming the archive to disk, checking its
 * SHA-256 and unpacking it. Site plays the publisher and ServeurFige a stream that stops midway,
 * while one-off ServeurHttp instances cover the other cases. Control usually goes from a table row
 * to a fresh server, then to one call whose result, file and recorded requests are checked.
 * KELO_DESKTOP_BASE_URL, the limits in delais() and the event receiver are shared beyond a single
 * call, so a test that changes a limit puts it back, and threads are joined before any ASSERT can
 * leave the test.
 */
#include "commun/delais.h"
#include "etat/evenements.h"
#include "installation/archive.h"
#include "installation/controle.h"
#include "installation/espace.h"
#include "installation/extraction.h"
#include "installation/telechargement.h"
#include "outils/archives.h"
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <optional>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using kelo::tests::DossierTemporaire;
using kelo::tests::EntreeTar;
using kelo::tests::ReponsePreparee;
using kelo::tests::RequeteRecue;
using kelo::tests::ServeurHttp;
using kelo::tests::VariableTemporaire;

namespace {

// Answers one download with a first piece, then holds the connection open without a word
// until the test lets it go: a stream that stalls in its middle.
class ServeurFige {
public:
    // Binds, listens and learns its port before the thread starts, so url() is valid as soon as
    // the constructor returns and a client that connects before accept() simply waits in the
    // backlog.
    explicit ServeurFige(std::string premier_morceau)
        : m_premier(std::move(premier_morceau))
    {
        m_ecoute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero initialisation leaves sin_port at 0, which asks the system for a free port;
        // getsockname() below reads back the one it chose.
        sockaddr_in adresse {};
        adresse.sin_family = AF_INET;
        adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_ecoute, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse);
        ::listen(m_ecoute, 4);
        socklen_t taille = sizeof adresse;
        ::getsockname(m_ecoute, reinterpret_cast<sockaddr*>(&adresse), &taille);
        m_port = ntohs(adresse.sin_port);
        m_fil = std::thread([this] {
            // Serves a single client. A negative result is also how the thread ends when the
            // destructor shuts the socket down before anyone has connected.
            int client = ::accept(m_ecoute, nullptr, nullptr);
            if (client < 0)
                return;
            char tampon[4096];
            std::string requete;
            // The headers may arrive in several pieces, even with the blank line cut in two, so
            // the search runs on the accumulated text and not on the last piece.
            while (requete.find("\r\n\r\n") == std::string::npos) {
                ssize_t lu = ::recv(client, tampon, sizeof tampon, 0);
                if (lu <= 0)
                    break;
                requete.append(tampon, static_cast<std::size_t>(lu));
            }
            // The announced length is far beyond what is sent: with a first piece of 30000 bytes
            // the client still expects 99970000 more, so it cannot take the silence for the end of
            // the body. MSG_NOSIGNAL turns a client that has already left into an error from
            // send() instead of a SIGPIPE that would kill the test process.
            std::string reponse = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + m_premier;
            ::send(client, reponse.data(), reponse.size(), MSG_NOSIGNAL);
            // Holds the connection open, in silence, until the destructor triggers the signal; the
            // 30 seconds cap the wait if that comes late.
            m_relache.attendre(std::chrono::seconds(30));
            ::close(client);
        });
    }
    ~ServeurFige()
    {
        // Both possible waits must be ended before the join: the signal frees a thread that is
        // holding a client, the shutdown one still blocked in accept(). The descriptor is closed
        // after the join because the thread may be using it until then.
        m_relache.declencher();
        ::shutdown(m_ecoute, SHUT_RDWR);
        m_fil.join();
        ::close(m_ecoute);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/releases/kelo-0.9.3.tar.gz"; }

private:
    std::string m_premier;
    int m_ecoute = -1;
    std::uint16_t m_port = 0;
    kelo::Signal m_relache;
    // Started in the constructor's body, once the other members exist, and joined in the
    // destructor, because the thread reads m_ecoute, m_premier and m_relache through this.
    std::thread m_fil;
};

// The publisher's site on loopback: latest.txt, the archive and its checksum, with switches.
struct Site {
    std::string archive = kelo::tests::archive({
        { .nom = "kelo-0.9.3/", .type = '5', .mode = 0755 },
        { .nom = "kelo-0.9.3/pyproject.toml", .contenu = "[project]\nname = \"kelo\"\n" },
        { .nom = "kelo-0.9.3/src/kelo/__init__.py", .contenu = std::string(200000, '#') },
    });
    // Ends with a newline, like a text file, so a reader has to trim it before using the version
    // in a path.
    std::string derniere = "0.9.3\n";
    std::optional<std::string> empreinte; // the .sha256 body; the right one when absent
    int statut_archive = 200;
    int statut_empreinte = 200;
    bool sans_longueur = false;
    // Held for the whole of repondre(), so two requests cannot read the switches at the same time.
    std::mutex mutex;

    // Declared after the data and switches its handler reads: they exist before the first request
    // can come in, and the server is destroyed before them.
    ServeurHttp serveur { [this](RequeteRecue const& requete) { return repondre(requete); } };
    // Needs the server's port, hence its place after serveur. The added slash makes the tests
    // depend on url_base() removing it: otherwise the targets would start with two slashes and
    // match nothing in repondre().
    VariableTemporaire base { "KELO_DESKTOP_BASE_URL", serveur.url() + "/" };

    // Matches the exact target and falls through to 404, so a wrongly built address shows up as an
    // HTTP error. The status switches are looked at before the body is built.
    ReponsePreparee repondre(RequeteRecue const& requete)
    {
        std::lock_guard verrou(mutex);
        if (requete.cible == "/releases/latest.txt")
            return { .statut = 200, .corps = derniere };
        if (requete.cible == "/releases/kelo-0.9.3.tar.gz") {
            if (statut_archive != 200)
                return { .statut = statut_archive, .corps = "introuvable" };
            ReponsePreparee reponse { .statut = 200, .sans_longueur = sans_longueur };
            // Cuts the archive into pieces of 7000 bytes so the client has to reassemble it;
            // substr() shortens the last piece to what is left.
            for (std::size_t i = 0; i < archive.size(); i += 7000)
                reponse.morceaux.push_back(archive.substr(i, 7000));
            return reponse;
        }
        if (requete.cible == "/releases/kelo-0.9.3.tar.gz.sha256") {
            if (statut_empreinte != 200)
                return { .statut = statut_empreinte };
            // The default digest is computed from archive as it stands at the time of the request,
            // so a test that alters the archive must also set empreinte if it wants a mismatch.
            return { .statut = 200, .corps = empreinte.value_or(kelo::tests::sha256(archive) + "  kelo-0.9.3.tar.gz\n") };
        }
        return { .statut = 404 };
    }
};

std::string reference_sha256(std::string const& octets) { return kelo::tests::sha256(octets); }

}

TEST(UrlBase, AccepteHttpsEtLaBoucleLocale)
{
    struct Cas {
        std::optional<std::string> valeur;
        std::string attendu;
    };
    // The fallback: a refused value raises no error, it gives the same result as an absent one.
    std::string site = "https://kelo.fr";
    Cas const table[] = {
        { std::nullopt, site },
        { "http://127.0.0.1:8123/", "http://127.0.0.1:8123" },
        { "http://localhost:9000/miroir//", "http://localhost:9000/miroir" },
        { "https://miroir.example/kelo/", "https://miroir.example/kelo" },
        { "HTTPS://miroir.example", site },
        { "http://miroir.example", site },
        { "ftp://127.0.0.1", site },
        { "", site },
        // Plain http by the host the client would reach, never by a prefix of the text.
        { "http://127.0.0.2:80", "http://127.0.0.2:80" },
        { "http://[::1]:8123/", "http://[::1]:8123" },
        { "http://localhost.evil.example", site },
        { "http://127.0.0.1.evil.example/", site },
        { "http://localhost@evil.example", site },
        { "http://127.0.0.1:80@evil.example", site },
        { "http://localhost:pas-un-port", site },
        { "https://localhost.evil.example/", "https://localhost.evil.example" },
    };
    for (auto const& [valeur, attendu] : table) {
        SCOPED_TRACE(valeur.value_or("(absente)"));
        VariableTemporaire variable("KELO_DESKTOP_BASE_URL", valeur);
        EXPECT_EQ(kelo::url_base(), attendu);
    }
}

TEST(LireDerniereVersion, LitEtValideLeFichierPublie)
{
    kelo::tests::VersionTemporaire version_app("4.7.2");
    struct Cas {
        std::string corps;
        int statut;
        std::string attendu; // the version, or the outermost message
        bool reussi;
    };
    // The body is trimmed before it is checked, and the message quotes the trimmed text: "v1.2\n"
    // is reported as « v1.2 ». The last two rows carry a valid version under an error status,
    // which shows that the status decides first.
    Cas const table[] = {
        { "0.9.3\n", 200, "0.9.3", true },
        { "  \r\n1.2.3-rc1\r\n", 200, "1.2.3-rc1", true },
        { "v1.2\n", 200, "Le fichier latest.txt publié est invalide (« v1.2 »).", false },
        { "<html><body>Maintenance</body></html>\n", 200,
            "Le fichier latest.txt publié est invalide (« <html><body>Maintenance</body></html> »).", false },
        { "", 200, "Le fichier latest.txt publié est invalide («  »).", false },
        { "0.9.3", 404, "HTTP status client error (404)", false },
        { "0.9.3", 503, "HTTP status server error (503)", false },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.corps + " " + std::to_string(cas.statut));
        ServeurHttp serveur([&](RequeteRecue const&) { return ReponsePreparee { .statut = cas.statut, .corps = cas.corps }; });
        VariableTemporaire base("KELO_DESKTOP_BASE_URL", serveur.url());
        auto version = kelo::lire_derniere_version();
        if (cas.reussi) {
            ASSERT_TRUE(version) << version.error().pour_journal();
            EXPECT_EQ(*version, cas.attendu);
        } else {
            ASSERT_FALSE(version);
            EXPECT_EQ(version.error().message(), cas.attendu);
        }
        auto requetes = serveur.requetes();
        // Exactly one request, even after a 503: the reading does not retry. Being an ASSERT, it
        // also protects the indexing below.
        ASSERT_EQ(requetes.size(), 1u);
        EXPECT_EQ(requetes[0].cible, "/releases/latest.txt");
        EXPECT_EQ(requetes[0].entete("user-agent"), "kelo-desktop/4.7.2");
    }
}

TEST(LireDerniereVersion, SArreteALaLimite)
{
    // delais() gives access to limits that outlast this test, so the old value is kept and put
    // back before the first expectation.
    auto avant = kelo::delais().derniere_version_total;
    kelo::delais().derniere_version_total = std::chrono::milliseconds(300);
    kelo::Signal relache;
    ServeurHttp serveur([&](RequeteRecue const&) {
        // Keeps the answer back for up to 20 seconds, far longer than the 300 ms limit set above.
        return ReponsePreparee { .corps = "0.9.3", .avant_envoi = [&] { relache.attendre(std::chrono::seconds(20)); } };
    });
    VariableTemporaire base("KELO_DESKTOP_BASE_URL", serveur.url());
    auto debut = std::chrono::steady_clock::now();
    auto version = kelo::lire_derniere_version();
    // Frees the handler at once, so that the server's destruction need not sit through the rest of
    // the 20 seconds.
    relache.declencher();
    kelo::delais().derniere_version_total = avant;
    EXPECT_FALSE(version);
    // Ten seconds lies between the 300 ms limit and the 20 seconds of the server's silence: it
    // leaves room for a slow machine, yet a call that waited for the answer would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(10));
}

TEST(LireDerniereVersion, LAnnulationArreteUneAttenteSansReponse)
{
    // The server takes the request and never answers: only the cancel can end the wait, well
    // before the request's own 15-second limit.
    kelo::Signal relache;
    ServeurHttp serveur([&](RequeteRecue const&) {
        return ReponsePreparee { .corps = "0.9.3", .avant_envoi = [&] { relache.attendre(std::chrono::seconds(60)); } };
    });
    VariableTemporaire base("KELO_DESKTOP_BASE_URL", serveur.url());
    kelo::Signal annulation;
    // Written by the thread and read only after the join. The outer optional tells "never
    // assigned" from a Resultat that holds an error.
    std::optional<kelo::Resultat<std::string>> version;
    std::thread lecture([&] { version = kelo::lire_derniere_version(&annulation); });
    // Cancelling before the request has arrived would test a cancelled start instead of an
    // interrupted wait. The outcome is asserted further down, since leaving here with a joinable
    // thread would end the process.
    bool recue = kelo::tests::attendre_que([&] { return serveur.nombre_requetes() == 1; }, std::chrono::seconds(30));
    auto debut = std::chrono::steady_clock::now();
    annulation.declencher();
    lecture.join();
    auto duree = std::chrono::steady_clock::now() - debut;
    // Comes before the assertions: an early return would otherwise leave the server's handler
    // waiting for up to 60 seconds.
    relache.declencher();
    ASSERT_TRUE(recue);
    ASSERT_TRUE(version);
    ASSERT_FALSE(*version);
    EXPECT_TRUE(kelo::est_annulation(version->error())) << version->error().pour_journal();
    // The client looks at the signal about once a second; the rest is room for a loaded machine.
    EXPECT_LT(duree, std::chrono::seconds(5));
}

TEST(TelechargerFichier, EcritLeFluxEnEntier)
{
    kelo::tests::VersionTemporaire version_app("4.7.2");
    std::string attendu;
    std::vector<std::string> morceaux;
    for (int i = 0; i < 40; ++i) {
        // Sizes run from 5000 to 5039 bytes, 200780 in all, and the letter changes with each
        // piece, starting again at 'a' when i is 26. A piece lost, repeated or swapped with its
        // neighbour therefore changes the file.
        morceaux.push_back(std::string(5000 + i, static_cast<char>('a' + i % 26)));
        attendu += morceaux.back();
    }
    struct Cas {
        std::string nom;
        ReponsePreparee reponse;
        std::string attendu;
    };
    Cas const table[] = {
        { "morceaux sans longueur", { .morceaux = morceaux, .sans_longueur = true }, attendu },
        { "longueur annoncée", { .corps = attendu }, attendu },
        { "corps vide", { .corps = "" }, "" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        DossierTemporaire dossier;
        // The old content matters most for the empty body: the file must end up empty, so the
        // destination has to be truncated even when no byte arrives.
        kelo::tests::ecrire(dossier / "f", "ancien contenu plus long que le nouveau, à remplacer entièrement");
        ServeurHttp serveur([&](RequeteRecue const&) { return cas.reponse; });
        auto resultat = kelo::telecharger_fichier(serveur.url() + "/f", dossier / "f", nullptr);
        ASSERT_TRUE(resultat) << resultat.error().pour_journal();
        EXPECT_EQ(resultat->octets, cas.attendu.size());
        EXPECT_EQ(kelo::tests::lire(dossier / "f"), cas.attendu);
        EXPECT_EQ(serveur.requetes().at(0).entete("user-agent"), "kelo-desktop/4.7.2");
    }
}

TEST(TelechargerFichier, UneErreurHttpLaisseLaDestination)
{
    for (int statut : { 404, 500 }) {
        SCOPED_TRACE(statut);
        DossierTemporaire dossier;
        kelo::tests::ecrire(dossier / "archive", "version précédente");
        ServeurHttp serveur([&](RequeteRecue const&) { return ReponsePreparee { .statut = statut, .corps = "page d'erreur" }; });
        std::string url = serveur.url() + "/releases/kelo-0.9.3.tar.gz";
        auto resultat = kelo::telecharger_fichier(url, dossier / "archive", nullptr);
        ASSERT_FALSE(resultat);
        // The outermost message names the address and the cause sits one level below, hence a
        // chain of two; the status number is looked for in the full log text.
        EXPECT_EQ(resultat.error().message(), "téléchargement de " + url);
        EXPECT_EQ(resultat.error().chaine().size(), 2u);
        EXPECT_NE(resultat.error().pour_journal().find(std::to_string(statut)), std::string::npos);
        // The error page must not reach the file, so the status has to be judged before the
        // destination is opened for writing.
        EXPECT_EQ(kelo::tests::lire(dossier / "archive"), "version précédente");
    }
}

TEST(TelechargerFichier, EchecsDeConnexionEtDEcriture)
{
    DossierTemporaire dossier;
    // Taken from a server that is destroyed at the end of the block: the address is well formed,
    // but nothing listens on its port any more.
    std::string url_fermee;
    {
        ServeurHttp ferme([](RequeteRecue const&) { return ReponsePreparee {}; });
        url_fermee = ferme.url() + "/x";
    }
    auto refuse = kelo::telecharger_fichier(url_fermee, dossier / "x", nullptr);
    ASSERT_FALSE(refuse);
    EXPECT_EQ(refuse.error().message(), "téléchargement de " + url_fermee);
    EXPECT_FALSE(fs::exists(dossier / "x"));

    ServeurHttp serveur([](RequeteRecue const&) { return ReponsePreparee { .corps = "contenu" }; });
    // The parent directory does not exist and the download does not create it, so the system's own
    // error comes back as the message, without the address around it.
    auto ecriture = kelo::telecharger_fichier(serveur.url() + "/x", dossier / "absent/x", nullptr);
    ASSERT_FALSE(ecriture);
    EXPECT_EQ(ecriture.error().message(), "No such file or directory (os error 2)");

    // The connection is accepted, then closed without a response. Only the failure is checked, not
    // its wording.
    ServeurHttp coupe([](RequeteRecue const&) { return ReponsePreparee { .fermer_sans_reponse = true }; });
    auto coupure = kelo::telecharger_fichier(coupe.url() + "/x", dossier / "y", nullptr);
    ASSERT_FALSE(coupure);
}

TEST(TelechargerFichier, UnDisquePleinSeLitCommeTel)
{
    kelo::tests::VolumeTmpfs volume("1m");
    // The volume may not be available where the tests run; the test is then skipped with the
    // reason instead of failing.
    if (!volume.monte)
        GTEST_SKIP() << volume.raison;
    // 48 pieces of 65536 bytes make 3 MiB for a volume of 1 MiB. They are sent without a length,
    // so nothing announces the size and the failure has to come from a write.
    std::vector<std::string> morceaux(48, std::string(65536, 'p'));
    ServeurHttp serveur([&](RequeteRecue const&) { return ReponsePreparee { .morceaux = morceaux, .sans_longueur = true }; });
    auto resultat = kelo::telecharger_fichier(serveur.url() + "/gros", volume.dossier / "gros", nullptr);
    ASSERT_FALSE(resultat);
    EXPECT_EQ(resultat.error().message(), "No space left on device (os error 28)");
    EXPECT_TRUE(kelo::est_disque_plein(resultat.error().pour_journal()));
}

TEST(TelechargerFichier, LAnnulationArreteUnFluxFige)
{
    DossierTemporaire dossier;
    // The client receives 30000 bytes of a far larger announced body, then nothing: the cancel has
    // to be noticed while no data is coming in.
    ServeurFige serveur(std::string(30000, 'k'));
    kelo::Signal annulation;
    std::optional<kelo::Resultat<kelo::Telechargement>> resultat;
    std::thread telechargement([&] { resultat = kelo::telecharger_fichier(serveur.url(), dossier / "partiel", &annulation); });
    // Cancel only once part of the stream reached the file.
    bool recu = kelo::tests::attendre_que([&] {
        // Until the file exists, file_size() sets the code and returns the largest value of its
        // type, which is greater than 0. The size alone would thus be taken for data, so the code
        // is tested too, after the call that fills it.
        std::error_code code;
        return fs::file_size(dossier / "partiel", code) > 0 && !code;
    });
    annulation.declencher();
    telechargement.join();
    ASSERT_TRUE(recu);
    ASSERT_TRUE(resultat);
    ASSERT_FALSE(*resultat);
    EXPECT_EQ(resultat->error().message(), "Installation annulée.");
    EXPECT_TRUE(kelo::est_annulation(resultat->error()));
    // What was written stays for the caller to replace or remove: the part of the stream that
    // had arrived when the cancel came, which on a loaded machine may be less than all of it.
    auto partiel = kelo::tests::lire(dossier / "partiel");
    EXPECT_FALSE(partiel.empty());
    EXPECT_LE(partiel.size(), 30000u);
    EXPECT_EQ(partiel, std::string(partiel.size(), 'k'));
}

TEST(TelechargerFichier, UnServeurAuCompteGouttesSArrete)
{
    // A byte every 50 ms keeps the download from ever falling silent; only its rate ends it.
    auto const avant = kelo::delais().http_telechargement_lenteur;
    // Shortens the period over which the rate is judged, so the test lasts seconds; the same value
    // appears as "1 s" in the expected message.
    kelo::delais().http_telechargement_lenteur = std::chrono::seconds(1);
    DossierTemporaire dossier;
    // Optional so that the test can destroy the server at a moment of its choosing, before the
    // join.
    std::optional<ServeurHttp> serveur;
    serveur.emplace([](RequeteRecue const&) {
        return ReponsePreparee { .suite = []() -> std::optional<std::string> { return "k"; },
            .pas = std::chrono::milliseconds(50) };
    });
    std::optional<kelo::Resultat<kelo::Telechargement>> resultat;
    kelo::Signal fini;
    // The address is computed here and captured by value, so the thread never touches serveur,
    // which the test may reset while the download is still running.
    std::thread telechargement([&, url = serveur->url() + "/lent"] {
        resultat = kelo::telecharger_fichier(url, dossier / "lent", nullptr);
        fini.declencher();
    });
    bool termine = fini.attendre(std::chrono::seconds(30));
    serveur.reset(); // should it still run, the end of the stream lets it go
    telechargement.join();
    // Put back after the join, so the limit is not changed under a running download, and before
    // the assertions, which may leave the test.
    kelo::delais().http_telechargement_lenteur = avant;
    ASSERT_TRUE(termine) << "a download at 20 bytes a second was still running";
    ASSERT_TRUE(resultat);
    ASSERT_FALSE(*resultat);
    EXPECT_EQ(resultat->error().message(),
        "Le transfert est trop lent (moins de 1 ko par seconde pendant 1 s) : il a été arrêté.");
}

TEST(EmpreinteFichier, SHA256AuxBornesDesBlocs)
{
    DossierTemporaire dossier;
    struct Cas {
        std::string contenu;
        std::string attendu;
    };
    // These two rows compare with fixed digests; the rows added below take theirs from the test
    // helper.
    std::vector<Cas> table = {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
    };
    // One byte under, exactly at and one byte over 65536, then two such blocks plus 3 bytes, so
    // that the last read is in turn short, full or tiny for a reader working in blocks of that
    // size.
    for (std::size_t taille : { 65535u, 65536u, 65537u, 131072u + 3u }) {
        std::string contenu(taille, '\0');
        // i * 31 alone would repeat every 256 bytes; i / 251 shifts the pattern. Byte 0 is 0, byte
        // 256 is 1 and byte 65536 is 5, so a block read twice or out of place changes the digest.
        for (std::size_t i = 0; i < taille; ++i)
            contenu[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
        table.push_back({ contenu, reference_sha256(contenu) });
    }
    for (auto const& [contenu, attendu] : table) {
        SCOPED_TRACE(contenu.size());
        kelo::tests::ecrire(dossier / "f", contenu);
        auto empreinte = kelo::empreinte_fichier(dossier / "f");
        ASSERT_TRUE(empreinte);
        EXPECT_EQ(*empreinte, attendu);
    }
    auto absent = kelo::empreinte_fichier(dossier / "absent");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), "No such file or directory (os error 2)");
}

TEST(LireFichierEmpreinte, LitLaDispositionDeSha256sum)
{
    struct Cas {
        std::string texte;
        std::string empreinte;
        std::string nom;
    };
    // The first word is the digest, put in lower case, and the second the name, without its
    // leading asterisks; anything further is ignored. Missing words come back empty, and the
    // length is not judged here: "abc" passes.
    Cas const table[] = {
        { "ABCDEF  kelo-0.9.3.tar.gz\n", "abcdef", "kelo-0.9.3.tar.gz" },
        { "abc *kelo.tar.gz", "abc", "kelo.tar.gz" },
        { "abc **kelo.tar.gz en trop", "abc", "kelo.tar.gz" },
        { "  \n\tabc\n", "abc", "" },
        { "", "", "" },
    };
    for (auto const& [texte, empreinte, nom] : table) {
        SCOPED_TRACE(texte);
        auto lu = kelo::lire_fichier_empreinte(texte);
        EXPECT_EQ(lu.empreinte, empreinte);
        EXPECT_EQ(lu.nom, nom);
    }
}

TEST(RecupererArchiveAgent, NeFaitConfianceQuALEmpreinte)
{
    struct Cas {
        std::string nom;
        std::function<void(Site&)> regler;
        // Compared with the outermost message; "{base}" stands for the server's address, known
        // only at run time.
        std::string erreur; // empty: trusted
    };
    std::string illisible = "Fichier d’empreinte illisible pour kelo-0.9.3.tar.gz.";
    std::string incorrecte = "Empreinte SHA-256 incorrecte : l’archive est corrompue ou a été modifiée.";
    // A name for another release or a digest that is not 64 characters long makes the file
    // unreadable, while a missing name is accepted. 64 times 'z' has the right length, so it fails
    // as a mismatch. The altered archive comes with its own fixed digest because Site would
    // otherwise publish the sum of the altered bytes.
    Cas const table[] = {
        { "empreinte et nom", [](Site&) {}, "" },
        { "empreinte seule", [](Site& s) { s.empreinte = kelo::tests::sha256(s.archive); }, "" },
        { "majuscules et astérisque",
            [](Site& s) {
                std::string e = kelo::tests::sha256(s.archive);
                for (auto& c : e)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                s.empreinte = e + " *kelo-0.9.3.tar.gz";
            },
            "" },
        { "sans longueur", [](Site& s) { s.sans_longueur = true; }, "" },
        { "autre archive", [](Site& s) { s.empreinte = kelo::tests::sha256(s.archive) + "  kelo-0.9.4.tar.gz"; }, illisible },
        { "fichier vide", [](Site& s) { s.empreinte = ""; }, illisible },
        { "63 caractères", [](Site& s) { s.empreinte = kelo::tests::sha256(s.archive).substr(1); }, illisible },
        { "empreinte d'autre chose", [](Site& s) { s.empreinte = kelo::tests::sha256("autre"); }, incorrecte },
        { "archive altérée", [](Site& s) { s.archive[s.archive.size() / 2] ^= 1; s.empreinte = kelo::tests::sha256("x"); }, incorrecte },
        { "64 caractères non hexadécimaux", [](Site& s) { s.empreinte = std::string(64, 'z'); }, incorrecte },
        { "empreinte introuvable", [](Site& s) { s.statut_empreinte = 404; }, "HTTP status client error (404)" },
        { "archive introuvable", [](Site& s) { s.statut_archive = 404; }, "téléchargement de {base}/releases/kelo-0.9.3.tar.gz" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        // A new Site for each row, so no switch carries over; regler() sets them before the first
        // request is made.
        Site site;
        cas.regler(site);
        DossierTemporaire tmp;
        auto archive = kelo::recuperer_archive_agent("0.9.3", tmp.chemin(), nullptr);
        fs::path fichier = tmp / "kelo-0.9.3.tar.gz";
        if (cas.erreur.empty()) {
            ASSERT_TRUE(archive) << archive.error().pour_journal();
            EXPECT_EQ(archive->chemin(), fichier);
            // The result carries the digest in lower case, even when the published one was in
            // capitals.
            EXPECT_EQ(archive->empreinte(), kelo::tests::sha256(site.archive));
            EXPECT_EQ(kelo::tests::lire(fichier), site.archive);
            continue;
        }
        ASSERT_FALSE(archive);
        std::string attendu = cas.erreur;
        if (auto position = attendu.find("{base}"); position != std::string::npos)
            attendu.replace(position, 6, site.serveur.url());
        EXPECT_EQ(archive.error().message(), attendu);
        // No unchecked archive is left under the release's name.
        EXPECT_FALSE(fs::exists(fichier));
    }
}

TEST(ParcoursArchive, TelechargeVerifieEtDeplieAvecProgression)
{
    Site site;
    DossierTemporaire installation;
    fs::path tmp = installation / "tmp";
    fs::path version = installation / "versions/0.9.3";
    fs::create_directories(tmp);
    fs::create_directories(version);
    // Opened before the first step is reported, because the log's exact content is compared at the
    // end.
    kelo::ouvrir_journal_installation(installation.chemin());
    std::vector<std::string> lignes;
    kelo::definir_recepteur_evenements([&](std::string const& nom, std::string const& charge) {
        // Other events may reach the same receiver; only installation events are kept, reduced to
        // "step status".
        if (nom == kelo::evenement_installation)
            lignes.push_back(kelo::json::parse(charge)["etape"].get<std::string>() + " "
                + kelo::json::parse(charge)["statut"].get<std::string>());
    });

    using kelo::EtapeInstallation;
    using kelo::StatutEtape;
    // The version read here is passed to each later step, as the installation itself would chain
    // them: it names the archive, its checksum file and the directory to unpack.
    auto derniere = kelo::lire_derniere_version();
    ASSERT_TRUE(derniere);
    kelo::signaler_etape(EtapeInstallation::Telechargement, StatutEtape::EnCours);
    kelo::Signal annulation;
    auto archive = kelo::recuperer_archive_agent(*derniere, tmp, &annulation);
    ASSERT_TRUE(archive) << archive.error().pour_journal();
    kelo::signaler_etape(EtapeInstallation::Telechargement, StatutEtape::Faite,
        "✓ Archive " + kelo::nom_archive_agent(*derniere) + " téléchargée, empreinte SHA-256 vérifiée");
    // Takes the checked archive object returned above, not a bare path. The leading "kelo-0.9.3/"
    // is dropped on the way out: "kelo-0.9.3/src/kelo/__init__.py" lands in version /
    // "src/kelo/__init__.py".
    auto extrait = kelo::extraire_archive(*archive, version, *derniere);
    ASSERT_TRUE(extrait) << extrait.error().pour_journal();
    kelo::terminer_installation({ .reussi = true });
    // The receiver holds a reference to the local lignes, so it is removed before the test ends.
    kelo::definir_recepteur_evenements({});

    EXPECT_EQ(kelo::tests::lire(version / "src/kelo/__init__.py"), std::string(200000, '#'));
    // The finish adds the "fin faite" event and the closing line of the log. The "en-cours" step
    // has no text and leaves no line there.
    EXPECT_EQ(lignes, (std::vector<std::string> { "telechargement en-cours", "telechargement faite", "fin faite" }));
    EXPECT_EQ(kelo::tests::lire(installation / "installation.log"),
        "✓ Archive kelo-0.9.3.tar.gz téléchargée, empreinte SHA-256 vérifiée\n=== installation terminée ===\n");

    // The order counts as much as the targets: the version first, then the archive, then its
    // checksum, each asked for once.
    std::vector<std::string> cibles;
    for (auto const& requete : site.serveur.requetes())
        cibles.push_back(requete.cible);
    EXPECT_EQ(cibles, (std::vector<std::string> { "/releases/latest.txt", "/releases/kelo-0.9.3.tar.gz",
                          "/releases/kelo-0.9.3.tar.gz.sha256" }));

    // Cancelled before it starts: nothing is trusted and the earlier version stays as it was.
    annulation.declencher();
    DossierTemporaire autre;
    auto annulee = kelo::recuperer_archive_agent(*derniere, autre.chemin(), &annulation);
    ASSERT_FALSE(annulee);
    EXPECT_TRUE(kelo::est_annulation(annulee.error()));
    EXPECT_EQ(kelo::tests::lire(version / "pyproject.toml"), "[project]\nname = \"kelo\"\n");
}
