/*
 * Follows an application update from the feed to the replaced executable, with loopback servers
 * and signatures made by the minisign tool. The first tests take the parts alone: version
 * comparison, trial variables, signature checks and the text of the trial report. The others go
 * through chercher_mise_a_jour_app, which leaves what it finds in etat.maj_en_attente, and
 * installer_maj_app_selon, which takes it from there; an install thus needs a successful search
 * first, or that field filled by hand. Site serves the feed and the package, Evenements records
 * the progress. Tests that need a signature are skipped when the tool is missing.
 */
#include "commun/delais.h"
#include "etat/etat.h"
#include "etat/evenements.h"
#include "maj/minisign.h"
#include "maj/mise_a_jour.h"
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include "outils/serveur_https.h"
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

using namespace kelo;
using kelo::tests::DossierTemporaire;
using kelo::tests::ReponsePreparee;
using kelo::tests::RequeteRecue;
using kelo::tests::ServeurHttp;

namespace {

std::string base64(std::string const& octets)
{
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string sortie;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for an input shorter than two
    // bytes.
    for (; i + 2 < octets.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended, which would spill ones over
        // the other bytes of the group.
        unsigned v = (unsigned char)octets[i] << 16 | (unsigned char)octets[i + 1] << 8 | (unsigned char)octets[i + 2];
        for (int k = 18; k >= 0; k -= 6)
            sortie += alphabet[(v >> k) & 63];
    }
    // One byte left gives two characters and "==": "p" is 0x70, so v is 0x700000, the indexes are
    // 28 and 0, and the result is "cA==". Two bytes left give three characters and one '='. An
    // input that is a multiple of three takes neither branch.
    if (i + 1 == octets.size()) {
        unsigned v = (unsigned char)octets[i] << 16;
        sortie += alphabet[(v >> 18) & 63];
        sortie += alphabet[(v >> 12) & 63];
        sortie += "==";
    } else if (i + 2 == octets.size()) {
        unsigned v = (unsigned char)octets[i] << 16 | (unsigned char)octets[i + 1] << 8;
        sortie += alphabet[(v >> 18) & 63];
        sortie += alphabet[(v >> 12) & 63];
        sortie += alphabet[(v >> 6) & 63];
        sortie += '=';
    }
    return sortie;
}

// A minisign key pair made with the minisign tool, and signatures of files with it.
struct Cles {
    DossierTemporaire dossier;
    std::string publique_fichier;

    // When the tool fails, publique_fichier stays empty; pretes reports it and the tests skip.
    Cles()
    {
        std::string commande = "minisign -G -W -f -p " + (dossier / "k.pub").string() + " -s " + (dossier / "k.key").string()
            + " >/dev/null 2>&1";
        if (std::system(commande.c_str()) == 0)
            publique_fichier = kelo::tests::lire(dossier / "k.pub");
    }
    bool pretes() const { return !publique_fichier.empty(); }
    // Encodes the whole key file, comment line included, which is the form that
    // lire_cle_publique_minisign and the settings take.
    std::string publique_base64() const { return base64(publique_fichier); }

    // Overwrites the same two files at each call but returns the signature as text, so earlier
    // results remain usable. ancien_format adds -l, with which the tool signs the content itself
    // rather than its hash. An empty string means that the tool failed.
    std::string signer(std::string const& contenu, bool ancien_format = false)
    {
        kelo::tests::ecrire(dossier / "paquet", contenu);
        std::string commande = "minisign -S -W -s " + (dossier / "k.key").string() + " -m " + (dossier / "paquet").string()
            + " -x " + (dossier / "paquet.minisig").string() + " -t essai" + (ancien_format ? " -l" : "") + " >/dev/null 2>&1";
        if (std::system(commande.c_str()) != 0)
            return {};
        return kelo::tests::lire(dossier / "paquet.minisig");
    }
};

// Records events from its construction to its destruction. The receiver is set for the whole
// process and captures `this`, so the object has to stay where it was built.
struct Evenements {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> recus;
    Evenements()
    {
        definir_recepteur_evenements([this](std::string const& nom, std::string const& charge) {
            std::lock_guard verrou(mutex);
            recus.emplace_back(nom, charge);
        });
    }
    // Removes the receiver before the mutex and the list that it uses are destroyed.
    ~Evenements() { definir_recepteur_evenements({}); }
    // Payloads of the update channel alone, in order of arrival, copied under the lock so that the
    // caller can read them while events still come in.
    std::vector<std::string> charges()
    {
        std::lock_guard verrou(mutex);
        std::vector<std::string> sortie;
        for (auto const& [nom, charge] : recus)
            if (nom == "kelo://maj-app")
                sortie.push_back(charge);
        return sortie;
    }
};

// A feed and its package on loopback; each part can be switched to misbehave.
struct Site {
    // By default a feed with no version in it; offrir replaces it with a full one.
    std::string flux = "{}";
    int statut_flux = 200;
    std::string paquet;
    bool paquet_sans_longueur = false;
    bool flux_sans_fin = false;
    // Declared after the fields that its handler reads, so they exist before the server starts and
    // outlive it. The handler looks at them at each request: a test changes the answers by
    // assigning the fields between two calls.
    ServeurHttp serveur { [this](RequeteRecue const& r) {
        // Tested before the ordinary feed, which has the same path. `suite` hands out 64 KiB
        // pieces and never returns nullopt, so the JSON string opened in the first piece is never
        // closed.
        if (r.cible == "/desktop/latest.json" && flux_sans_fin)
            return ReponsePreparee { .morceaux = { "{\"notes\":\"" },
                .suite = []() -> std::optional<std::string> { return std::string(64u << 10, 'n'); } };
        if (r.cible == "/desktop/latest.json")
            return ReponsePreparee { .statut = statut_flux, .corps = flux };
        if (r.cible == "/paquet") {
            // Without an announced length the progress events carry "total":null, which
            // RefuseUnPaquetAltereEtNeToucheARien checks.
            if (paquet_sans_longueur)
                return ReponsePreparee { .corps = paquet, .sans_longueur = true };
            return ReponsePreparee { .corps = paquet };
        }
        return ReponsePreparee { .statut = 404 };
    } };

    // Writes the feed alone: the package is set apart, and the signature is taken as given, so a
    // test can offer one that does not match. The feed holds the signature file wrapped in Base64.
    void offrir(std::string const& version, std::string const& signature, std::string const& plateforme)
    {
        json f { { "version", version }, { "notes", "Nouveautés" }, { "pub_date", "2026-12-01T10:00:00Z" },
            { "platforms", { { plateforme, { { "url", serveur.url() + "/paquet" }, { "signature", base64(signature) } } } } } };
        flux = f.dump();
    }
};

}

TEST(VersionsApp, CinqPartiesComparees)
{
    struct Cas {
        char const* actuelle;
        char const* offerte;
        bool mise_a_jour;
    };
    // The question is whether the versions differ, not which is higher. Build metadata counts too,
    // although Semantic Versioning ignores it for precedence: "0.1.5" against "0.1.5+abc" is an
    // update. An offer with two numbers, a leading zero or an empty pre-release cannot be read and
    // gives false.
    Cas const table[] = {
        { "0.1.5", "0.1.6", true },
        { "0.1.5", "0.1.5", false },
        { "0.1.5", "0.1.4", true },         // lower is offered too
        { "0.1.5", "0.1.5-beta.1", true },  // pre-release differs
        { "0.1.5+abc", "0.1.5+abc", false }, // equal with build metadata
        { "0.1.5", "0.1.5+abc", true },
        { "0.1.5", "0.1", false },           // unreadable: never an update
        { "0.1.5", "01.1.5", false },
        { "0.1.5", "0.1.5-", false },
    };
    for (auto const& [actuelle, offerte, mise_a_jour] : table) {
        SCOPED_TRACE(std::string(actuelle) + " -> " + offerte);
        EXPECT_EQ(comparer_versions_app(actuelle, offerte), mise_a_jour);
    }
}

TEST(VersionsApp, AdresseDEssai)
{
    struct Cas {
        std::optional<std::string> valeur;
        bool acceptee;
    };
    Cas const table[] = {
        { "https://127.0.0.1:8443/latest.json", true },
        { "https://localhost/latest.json", true },
        { "http://localhost/latest.json", false },
        { "https://[::1]/latest.json", false },
        { "https://localhost.example.org/latest.json", false },
        { "https://exemple.org/latest.json", false },
        { "pas une adresse", false },
        { std::nullopt, false },
    };
    for (auto const& [valeur, acceptee] : table) {
        SCOPED_TRACE(valeur.value_or("(absente)"));
        // Set for one turn of the loop; nullopt stands for an absent variable.
        kelo::tests::VariableTemporaire variable("KELO_DESKTOP_MAJ_URL", valeur);
        EXPECT_EQ(url_mise_a_jour().has_value(), acceptee);
    }
    // An accepted address stays in place for the rest of the test, so the answers below vary with
    // the other variables alone.
    kelo::tests::VariableTemporaire url("KELO_DESKTOP_MAJ_URL", "https://127.0.0.1:1/f.json");
    struct Essai {
        std::optional<std::string> valeur;
        bool demande;
    };
    // The value must match to the letter: a capital or a leading space is enough to turn the
    // request down.
    Essai const essais[] = { { "installer", true }, { "Installer", false }, { " installer", false }, { std::nullopt, false } };
    for (auto const& [valeur, demande] : essais) {
        SCOPED_TRACE(valeur.value_or("(absente)"));
        kelo::tests::VariableTemporaire essai("KELO_DESKTOP_MAJ_ESSAI", valeur);
        EXPECT_EQ(essai_maj_demande(), demande);
    }
    kelo::tests::VariableTemporaire essai("KELO_DESKTOP_MAJ_ESSAI", "installer");
    kelo::tests::VariableTemporaire fait("KELO_DESKTOP_MAJ_ESSAI_FAIT", "1");
    // The request itself is still the accepted "installer", so the refusal can come from the _FAIT
    // variable alone.
    EXPECT_FALSE(essai_maj_demande());
}

TEST(Minisign, SignaturesFaitesParLOutil)
{
    Cles cles;
    if (!cles.pretes())
        GTEST_SKIP() << "minisign missing";
    auto cle = lire_cle_publique_minisign(cles.publique_base64());
    ASSERT_TRUE(cle) << cle.error().message();
    std::string contenu = "un programme\n" + std::string(100000, 'x');
    std::string prehachee = cles.signer(contenu);
    std::string ancienne = cles.signer(contenu, true);
    ASSERT_FALSE(prehachee.empty());
    // Both formats pass through the same call; the caller does not say which one the file uses.
    EXPECT_TRUE(verifier_minisign(*cle, prehachee, contenu));
    EXPECT_TRUE(verifier_minisign(*cle, ancienne, contenu));
    EXPECT_FALSE(verifier_minisign(*cle, prehachee, contenu + "!"));
    EXPECT_FALSE(verifier_minisign(*cle, ancienne, "autre"));

    // A changed trusted comment breaks the global signature.
    std::string commentaire_change = prehachee;
    // "untrusted comment: " contains the same words, so the search includes "essai" to land on the
    // trusted line. The 22 characters are the 17 of the prefix and the 5 of the word, replaced by
    // as many.
    commentaire_change.replace(commentaire_change.find("trusted comment: essai"), 22, "trusted comment: autre");
    EXPECT_FALSE(verifier_minisign(*cle, commentaire_change, contenu));

    Cles autres;
    auto autre_cle = lire_cle_publique_minisign(autres.publique_base64());
    ASSERT_TRUE(autre_cle);
    auto refus = verifier_minisign(*autre_cle, prehachee, contenu);
    ASSERT_FALSE(refus);
    // A signature names its key by an id, so a file from another pair gets a message of its own
    // instead of passing for an altered content.
    EXPECT_EQ(refus.error().message(), "la signature vient d’une autre clé");
    // Input that is not a signature file, or not Base64 for the key, comes back as an error result
    // rather than an exception.
    EXPECT_FALSE(verifier_minisign(*cle, "n'importe quoi", contenu));
    EXPECT_FALSE(lire_cle_publique_minisign("pas de la base64 !"));
}

// The arguments are error, stage and version. An absent one is left out of the object instead of
// being written as null, and whole strings are compared, so the order of the fields counts as
// well.
TEST(EssaiMaj, QuatreFormesDuFichier)
{
    EXPECT_EQ(texte_essai_maj(std::nullopt, "rien", std::nullopt), R"({"etape":"rien"})");
    EXPECT_EQ(texte_essai_maj("Vérification impossible : x", "echec", std::nullopt),
        R"({"erreur":"Vérification impossible : x","etape":"echec"})");
    EXPECT_EQ(texte_essai_maj("a: b", "echec", "0.2.0"), R"({"erreur":"a: b","etape":"echec","version":"0.2.0"})");
    EXPECT_EQ(texte_essai_maj(std::nullopt, "installee", "0.2.0"), R"({"etape":"installee","version":"0.2.0"})");
}

struct MiseAJour : ::testing::Test {
    Cles cles;
    Site site;
    DossierTemporaire dossier;
    // Its path is built from `dossier`, which therefore has to be declared above it.
    Etat etat { Chemins { .donnees_app = dossier / "app" } };
    ReglagesMaj reglages;

    // A skip here also keeps the body of the test from running, so the tests below need no check
    // of their own for the tool.
    void SetUp() override
    {
        if (!cles.pretes())
            GTEST_SKIP() << "minisign missing";
        std::filesystem::create_directories(dossier / "app");
        // A text takes the place of the executable: its content tells whether an install went
        // through.
        kelo::tests::ecrire(dossier / "kelo-desktop", "ancien programme");
        // The feeds in the tests are written against these values: version 0.1.5 and platform
        // linux-x86_64. The feed address is known once the server has its port.
        reglages = ReglagesMaj { .version_actuelle = "0.1.5",
            .flux = { site.serveur.url() + "/desktop/latest.json" },
            .cle_publique = cles.publique_base64(),
            .plateforme = "linux-x86_64",
            .executable = dossier / "kelo-desktop" };
    }
};

TEST_F(MiseAJour, FluxSansVersionOuInjoignable)
{
    struct Cas {
        char const* nom;
        int statut;
        std::string flux;
        std::optional<std::string> debut_message;
    };
    // No debut_message means that the message must be null. A 404 and an equal version both count
    // as having nothing to offer, while an unreadable feed, a missing or invalid version and an
    // absent platform are reported as failures.
    Cas const table[] = {
        { "404", 404, "", std::nullopt },
        { "illisible", 200, "<html>", "Vérification impossible : " },
        { "sans version", 200, R"({"notes":"x"})", "Vérification impossible : " },
        { "version invalide", 200, R"({"version":"un","platforms":{}})", "Vérification impossible : version invalide" },
        { "pas pour cette plateforme", 200, R"({"version":"0.2.0","platforms":{"windows-x86_64":{}}})",
            "Vérification impossible : le flux n’offre rien pour la plateforme linux-x86_64" },
        { "meme version", 200, R"({"version":"0.1.5","platforms":{"linux-x86_64":{"url":"u","signature":"cw=="}}})",
            std::nullopt },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        site.statut_flux = cas.statut;
        site.flux = cas.flux;
        json info = chercher_mise_a_jour_app(etat, reglages);
        EXPECT_EQ(info["actuelle"], "0.1.5");
        EXPECT_EQ(info["mode"], "integree");
        EXPECT_TRUE(info["disponible"].is_null());
        if (cas.debut_message)
            EXPECT_TRUE(info["message"].get<std::string>().starts_with(*cas.debut_message)) << info.dump();
        else
            EXPECT_TRUE(info["message"].is_null()) << info.dump();
        // Neither a failure nor an empty answer may leave an update pending, or a later install
        // would act on it.
        EXPECT_FALSE(etat.maj_en_attente.copie().has_value());
    }

    auto injoignable = reglages;
    // Nothing is expected to listen on port 1 of loopback, so the connection is refused at once;
    // 111 is ECONNREFUSED on Linux.
    injoignable.flux = { "http://127.0.0.1:1/desktop/latest.json" };
    json info = chercher_mise_a_jour_app(etat, injoignable);
    EXPECT_EQ(info["message"], "Vérification impossible : Connection refused (os error 111)");
}

TEST_F(MiseAJour, UnFluxSansFinSArreteALaLimite)
{
    // Sent as fast as loopback goes: kept whole for its 60 s, it would weigh gigabytes.
    site.flux_sans_fin = true;
    // The search must give up by size and not by time: some sixty pieces of 64 KiB reach the 4 Mo
    // of the message.
    json info = chercher_mise_a_jour_app(etat, reglages);
    EXPECT_TRUE(info["disponible"].is_null());
    EXPECT_EQ(info["message"], "Vérification impossible : le flux de mise à jour dépasse 4 Mo");
    EXPECT_FALSE(etat.maj_en_attente.copie().has_value());
}

TEST_F(MiseAJour, UnPaquetAuCompteGouttesSArrete)
{
    // delais() gives access to values shared by the whole process, so a copy is kept to put back
    // afterwards.
    Delais const sauvegarde = delais();
    delais().maj_total = std::chrono::seconds(1);
    // Declared before the server, so the server stops first should the download hang.
    std::future<Resultat<json>> installation;
    // One byte every 50 ms makes 20 bytes a second, far below the 1 ko of the message, and the
    // body has no end. Since data keeps arriving, a limit on silence alone would not stop the
    // transfer.
    ServeurHttp goutte([](RequeteRecue const&) {
        return ReponsePreparee { .suite = []() -> std::optional<std::string> { return "p"; },
            .pas = std::chrono::milliseconds(50) };
    });
    // The pending update is put in place directly, without a feed or a search.
    etat.maj_en_attente.avec([&](std::optional<MajEnAttente>& attente) {
        attente = MajEnAttente { "0.2.0", goutte.url() + "/paquet", cles.signer("p") };
    });
    // Runs on its own thread so that the test can bound the wait. The destructor of such a future
    // waits for its task, hence the order of declaration above.
    installation = std::async(std::launch::async, [&] { return installer_maj_app_selon(etat, reglages); });
    bool finie = installation.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Put back before the assertion below, which leaves the test when it fails and would let the
    // one-second limit reach the tests that follow.
    delais() = sauvegarde;
    ASSERT_TRUE(finie) << "a download at 20 bytes a second is still running";
    auto resultat = installation.get();
    ASSERT_FALSE(resultat);
    EXPECT_EQ(resultat.error().message(),
        "Le téléchargement de la mise à jour a échoué: Le transfert est trop lent (moins de 1 ko par seconde pendant 1 s) : "
        "il a été arrêté.");
    // A transfer cut short must leave the installed program as it was.
    EXPECT_EQ(kelo::tests::lire(dossier / "kelo-desktop"), "ancien programme");
}

TEST_F(MiseAJour, InstalleUnPaquetSigneAvecProgression)
{
    site.paquet = std::string(300000, 'N');
    site.offrir("0.2.0", cles.signer(site.paquet), "linux-x86_64");
    json info = chercher_mise_a_jour_app(etat, reglages);
    // Compared as a whole text, so the order of the fields and the explicit null of `message` are
    // part of what is checked.
    EXPECT_EQ(info.dump(), R"({"actuelle":"0.1.5","disponible":"0.2.0","notes":"Nouveautés","date":"2026-12-01T10:00:00Z","mode":"integree","message":null})");

    // Created after the search, so the list holds what the install sends and nothing earlier.
    Evenements evenements;
    auto resultat = installer_maj_app_selon(etat, reglages);
    ASSERT_TRUE(resultat) << resultat.error().message();
    EXPECT_EQ(kelo::tests::lire(dossier / "kelo-desktop"), site.paquet);
    struct stat infos {};
    ASSERT_EQ(::stat((dossier / "kelo-desktop").c_str(), &infos), 0);
    // The package is a bare run of bytes without file permissions, so the install has to make the
    // result executable itself.
    EXPECT_TRUE(infos.st_mode & S_IXUSR);

    auto charges = evenements.charges();
    // At least one download event, then "installation" and "installee". How many download events
    // come depends on how the data arrives, so the test looks at the first event and the last two.
    ASSERT_GE(charges.size(), 3u);
    EXPECT_TRUE(charges.front().starts_with(R"({"etape":"telechargement","recu":)"));
    EXPECT_NE(charges.front().find(R"("total":300000)"), std::string::npos);
    EXPECT_EQ(charges[charges.size() - 2], R"({"etape":"installation","recu":300000,"total":300000})");
    EXPECT_EQ(charges.back(), R"({"etape":"installee","recu":300000,"total":300000})");

    // The update was consumed.
    auto encore = installer_maj_app_selon(etat, reglages);
    ASSERT_FALSE(encore);
    EXPECT_EQ(encore.error().message(), "Aucune mise à jour à installer : vérifiez d’abord.");
}

TEST_F(MiseAJour, RefuseUnPaquetAltereEtNeToucheARien)
{
    std::string vrai = "nouveau programme";
    // The text served differs from `vrai`, the text that was signed.
    site.paquet = "programme altéré";
    site.paquet_sans_longueur = true;
    site.offrir("0.2.0", cles.signer(vrai), "linux-x86_64");
    // The search still succeeds, as it does not judge the package: the mismatch shows up at the
    // install.
    ASSERT_FALSE(chercher_mise_a_jour_app(etat, reglages)["disponible"].is_null());
    Evenements evenements;
    auto resultat = installer_maj_app_selon(etat, reglages);
    ASSERT_FALSE(resultat);
    EXPECT_TRUE(resultat.error().message().starts_with("La signature de la mise à jour ne correspond pas: "))
        << resultat.error().message();
    EXPECT_EQ(kelo::tests::lire(dossier / "kelo-desktop"), "ancien programme");
    for (auto const& charge : evenements.charges()) {
        EXPECT_NE(charge.find(R"("total":null)"), std::string::npos) << charge;
        // The refusal has to come before the "installation" stage is announced, that is, before
        // the executable is touched.
        EXPECT_EQ(charge.find("installation"), std::string::npos);
    }
}

TEST_F(MiseAJour, AttendLaFinDeLInstallationDeKelo)
{
    site.paquet = "p";
    site.offrir("0.2.0", cles.signer(site.paquet), "linux-x86_64");
    ASSERT_FALSE(chercher_mise_a_jour_app(etat, reglages)["disponible"].is_null());
    // Marks an installation of Kelo as running by hand; no such installation is started here.
    etat.controle_installation->avec([](ControleInstallation& c) { c.en_cours = true; });
    auto refuse = installer_maj_app_selon(etat, reglages);
    ASSERT_FALSE(refuse);
    EXPECT_EQ(refuse.error().message(), "Kelo est en cours d’installation : la mise à jour de l’application attendra.");
    // This refusal keeps the pending update, whereas a completed install consumes it: the user can
    // try again without a new search.
    EXPECT_TRUE(etat.maj_en_attente.copie().has_value());
}

TEST_F(MiseAJour, EssaiEcritSonIssueEtRelance)
{
    site.paquet = "programme 0.2.0";
    site.offrir("0.2.0", cles.signer(site.paquet), "linux-x86_64");
    int relances = 0;
    // The old text has 44 bytes and the report expected below 39, so a write that did not truncate
    // the file would leave five stray bytes at its end.
    kelo::tests::ecrire(dossier / "app" / "maj-essai.json", "ancien contenu bien plus long que le nouveau");
    // The callback takes the place of the relaunch and counts the calls.
    essayer_maj_app(etat, reglages, [&] { ++relances; });
    EXPECT_EQ(relances, 1);
    EXPECT_EQ(kelo::tests::lire(dossier / "app" / "maj-essai.json"), R"({"etape":"installee","version":"0.2.0"})");

    // The settings still say 0.1.5, so 0.2.0 is offered again. The package served has not changed,
    // but the signature now covers another text, and the install fails.
    site.offrir("0.2.0", cles.signer("un autre"), "linux-x86_64");
    essayer_maj_app(etat, reglages, [&] { ++relances; });
    std::string echec = kelo::tests::lire(dossier / "app" / "maj-essai.json");
    EXPECT_TRUE(echec.starts_with(R"({"erreur":"La signature de la mise à jour ne correspond pas: )")) << echec;
    EXPECT_TRUE(echec.ends_with(R"(","etape":"echec","version":"0.2.0"})")) << echec;

    site.statut_flux = 404;
    essayer_maj_app(etat, reglages, [&] { ++relances; });
    // A feed that answers 404 is not an error: the report says "rien", with neither message nor
    // version.
    EXPECT_EQ(kelo::tests::lire(dossier / "app" / "maj-essai.json"), R"({"etape":"rien"})");
    // The relaunch follows each of the three outcomes, installed, failed and nothing to do, not
    // success alone.
    EXPECT_EQ(relances, 3);
}

TEST_F(MiseAJour, FluxDEssaiEnHttpsAvecSaRacine)
{
    kelo::tests::CertificatsTest certificats({ "localhost" });
    std::string paquet = "programme de l'essai";
    std::string signature = cles.signer(paquet);
    // Only the feed goes through HTTPS; the package address points to the plain HTTP server of
    // `site`, and the signature is what vouches for the content.
    kelo::tests::ServeurHttps flux(certificats, [&](RequeteRecue const& r) {
        if (r.cible == "/desktop/latest.json") {
            json f { { "version", "0.3.0" },
                { "platforms", { { "linux-x86_64", { { "url", site.serveur.url() + "/paquet" }, { "signature", base64(signature) } } } } } };
            return ReponsePreparee { .corps = f.dump() };
        }
        return ReponsePreparee { .statut = 404 };
    });
    site.paquet = paquet;
    std::string adresse = "https://127.0.0.1:" + std::to_string(flux.port()) + "/desktop/latest.json";
    kelo::tests::VariableTemporaire url("KELO_DESKTOP_MAJ_URL", adresse);

    // The test feed replaces the configured one; without its root the check fails on TLS.
    {
        // Makes sure that a root set in the surrounding environment does not let the check
        // succeed.
        kelo::tests::VariableTemporaire ca("KELO_DESKTOP_MAJ_CA", std::nullopt);
        json info = chercher_mise_a_jour_app(etat, reglages);
        EXPECT_TRUE(info["disponible"].is_null());
        EXPECT_TRUE(info["message"].get<std::string>().starts_with("Vérification impossible : ")) << info.dump();
        // No request reached `site`, so a trial feed that fails is not replaced by the configured
        // one.
        EXPECT_EQ(site.serveur.nombre_requetes(), 0u);
    }
    {
        // A root file that does not exist must lead to a message, not to a search that quietly
        // finds nothing.
        kelo::tests::VariableTemporaire ca("KELO_DESKTOP_MAJ_CA", (dossier / "absent.pem").string());
        EXPECT_FALSE(chercher_mise_a_jour_app(etat, reglages)["message"].is_null());
    }
    // Declared outside a block, unlike the two above, so the root stays set through the search and
    // the install.
    kelo::tests::VariableTemporaire ca("KELO_DESKTOP_MAJ_CA", certificats.racine().string());
    json info = chercher_mise_a_jour_app(etat, reglages);
    ASSERT_EQ(info["disponible"], "0.3.0") << info.dump();
    ASSERT_TRUE(installer_maj_app_selon(etat, reglages));
    EXPECT_EQ(kelo::tests::lire(dossier / "kelo-desktop"), paquet);
}

TEST_F(MiseAJour, AdresseDEssaiRefuseeLaisseLeFluxConfigure)
{
    site.statut_flux = 404;
    // An http address is not accepted for a trial, even on loopback, so the configured feed is
    // used. Had this one been tried, port 1 would have given a connection error.
    kelo::tests::VariableTemporaire url("KELO_DESKTOP_MAJ_URL", "http://127.0.0.1:1/desktop/latest.json");
    json info = chercher_mise_a_jour_app(etat, reglages);
    EXPECT_TRUE(info["message"].is_null()) << info.dump();
    // The null message and the single request together show that the configured feed was asked and
    // that its 404 was the answer used.
    EXPECT_EQ(site.serveur.nombre_requetes(), 1u);
}
