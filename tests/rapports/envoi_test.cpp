/*
 * Exercises report sending from the single HTTP request up to the background sender thread,
 * against a local server that plays back prepared answers. A report is posted directly, sent by
 * hand through the state, or written as a file in the waiting folder and picked up by a pass. The
 * passes take the current time as an argument, so ordering and the hourly limit are tested without
 * waiting. Environment variables, HTTP injection and delays are shared by the process, so the
 * helpers and tests put them in place before sending.
 */
#include "rapports/automatiques.h"
#include "commun/date.h"
#include "commun/delais.h"
#include "commun/http.h"
#include "commun/json.h"
#include "commun/taches.h"
#include "commun/utf8.h"
#include "etat/etat.h"
#include "outils/chemins.h"
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <atomic>
#include <random>
#include <thread>

using namespace kelo;
using kelo::tests::DossierTemporaire;
using kelo::tests::ReponsePreparee;
using kelo::tests::RequeteRecue;
using kelo::tests::ServeurHttp;
using kelo::tests::VariableTemporaire;
namespace fs = std::filesystem;

namespace {

// Base time in Unix seconds. Queue files and passes use offsets from it, which keeps the expected
// values independent of the real clock.
constexpr std::uint64_t t0 = 1'700'000'000;

// Fills the required fields and both automatic ones; contact stays unset, so tests that need it
// add it themselves.
Rapport rapport_simple(std::string message)
{
    return Rapport { .source = "kelo-desktop", .consentement = true, .version = "0.1.5",
        .systeme = { "linux", "Debian", "x86_64", "d" }, .etape = "passerelle", .message = std::move(message),
        .journal = "", .automatique = true, .occurrences = 1 };
}

// Every request for the publisher's site lands on a closed local port, so that no test can
// reach the network even when the code under test picks the wrong address.
struct SansReseau {
    SansReseau()
    {
        definir_injection_http_pour_tests(InjectionHttp { .connecter_a = { "kelo.fr:443:127.0.0.1:9" }, .racine = {} });
    }
    // Resets the injection to nothing rather than to its previous value, so when two of these
    // objects overlap, the first one destroyed ends the redirection for both.
    ~SansReseau() { definir_injection_http_pour_tests(std::nullopt); }
};

// Members are built from top to bottom and destroyed in reverse. The lock and the answers must
// exist before the server whose handler uses them, and the server must exist before its URL goes
// into the variable. The list of answers must not be empty, because the handler calls front()
// without a check.
struct Service {
    SansReseau sans_reseau;
    std::mutex verrou;
    std::vector<ReponsePreparee> reponses; // answered in order; the last one repeats
    ServeurHttp serveur { [this](RequeteRecue const&) {
        // Copying the answer and removing it form one step under the lock. With {400, 201}, the
        // first request gets 400 and removes it; 201 is then alone, stays in the list and serves
        // each later request.
        std::lock_guard garde(verrou);
        ReponsePreparee r = reponses.front();
        if (reponses.size() > 1)
            reponses.erase(reponses.begin());
        return r;
    } };
    // The trailing slash is part of the setup: requests are expected on /api/rapports, so the code
    // under test has to trim it.
    VariableTemporaire adresse { "KELO_DESKTOP_RAPPORTS_URL", serveur.url() + "/api/rapports/" };
    // Clears the switch for the lifetime of the object, so a value set in the developer's shell
    // cannot stop the sending. A test that wants the switch on must declare its own variable after
    // the Service.
    VariableTemporaire coupe { "KELO_RAPPORTS", std::nullopt };

    explicit Service(std::vector<ReponsePreparee> r)
        : reponses(std::move(r))
    {
    }
    // Messages come out in the order the server lists its requests, which lets tests check the
    // sending order. A body that is not JSON, or has no text message, throws and fails the test.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> recus;
        for (auto const& requete : serveur.requetes())
            recus.push_back(json::parse(requete.corps)["message"].get<std::string>());
        return recus;
    }
};

ReponsePreparee repondre(int statut, std::string corps = "")
{
    return ReponsePreparee { .statut = statut, .entetes = { { "Content-Type", "application/json" } }, .corps = std::move(corps) };
}

// A throwaway machine: the consent file lives under kelo_home and the queue under donnees_app. The
// paths are derived from the folder, which must therefore be declared first.
struct Poste {
    DossierTemporaire dossier;
    Chemins chemins = tests::chemins_dans(dossier);
    fs::path en_attente() const { return chemins.donnees_app / "rapports-en-attente"; }
    void permettre(bool oui = true)
    {
        // Doubled braces are fmt's escape for literal ones; the single {} receives the flag,
        // printed as true or false.
        tests::ecrire(chemins.kelo_home / "rapports.json",
            fmt::format(R"({{"automatique":{},"decide_le":"2026-01-01T00:00:00Z","source":"kelo-desktop"}})", oui));
    }
    // The time is kept in the file name alone, as the report's JSON has no field for it. The
    // message is part of the name too, so it must be usable in a path: (t0, "a") gives
    // "1700000000-a.json".
    void deposer(std::uint64_t t, std::string const& message)
    {
        tests::ecrire(en_attente() / fmt::format("{}-{}.json", t, message), json_compact(rapport_en_json(rapport_simple(message))));
    }
    // Counts what the sender's own filter sees, so a leftover .tmp file does not show up here.
    std::size_t nombre_en_attente() const { return filtrer_fichiers_json(en_attente()).size(); }
};

}

TEST(PosterRapport, ClasseChaqueReponse)
{
    struct Cas {
        char const* nom;
        ReponsePreparee reponse;
        // The number is the position of the alternative in the ResultatEnvoi variant, so
        // reordering the variant's types breaks this table.
        int genre; // 0 Reessayer, 1 Rejete, 2 Envoye
        // Holds the reference for a sent report and the user-facing text for the two other
        // outcomes.
        std::string texte;
    };
    ReponsePreparee sans_fin = repondre(201);
    // Never returns nullopt, so the body has no end. Chunks of 64 KiB reach 4 MiB after 64 calls,
    // and the client has to stop by itself instead of reading on.
    sans_fin.suite = []() -> std::optional<std::string> { return std::string(64u << 10, ' '); };
    // The split decides what happens to a queued file: 429, 5xx and an oversized answer can be
    // retried, while other refusals are final. A 2xx status alone is not success: 204 is rejected,
    // and 200 needs an "id" that is a string, though an empty one is accepted.
    std::vector<Cas> const table = {
        { "201 avec référence", repondre(201, R"({"id":"R-42"})"), 2, "R-42" },
        { "200 référence vide", repondre(200, R"({"id":""})"), 2, "" },
        { "200 sans référence", repondre(200, R"({"ok":true})"), 1, "Réponse inattendue du site (pas de référence)." },
        { "200 référence nombre", repondre(200, R"({"id":7})"), 1, "Réponse inattendue du site (pas de référence)." },
        { "200 pas du JSON", repondre(200, "merci"), 1, "Réponse inattendue du site (pas de référence)." },
        { "204", repondre(204), 1, "Le site a refusé le rapport (204) : erreur inconnue" },
        { "400 avec erreur", repondre(400, R"({"erreur":"champ manquant"})"), 1,
            "Le site a refusé le rapport (400) : champ manquant" },
        { "413", repondre(413), 1, "Le rapport est trop gros. Raccourcissez la description." },
        { "429", repondre(429), 0, "Trop de rapports envoyés à la suite. Réessayez dans quelques minutes." },
        { "503", repondre(503, R"({"erreur":"maintenance"})"), 0,
            "Le site de Kelo est indisponible (503). Réessayez plus tard." },
        { "500", repondre(500), 0, "Le site de Kelo est indisponible (500). Réessayez plus tard." },
        { "201 sans fin", sans_fin, 0, "La réponse dépasse 4 Mo : la requête a été arrêtée. Réessayez plus tard." },
    };
    for (auto const& [nom, reponse, genre, texte] : table) {
        SCOPED_TRACE(nom);
        Service service({ reponse });
        ResultatEnvoi resultat = poster_rapport(rapport_simple("bonjour"));
        // Must stop here on a mismatch, otherwise the visit below would compare the expected text
        // with a field of the wrong alternative.
        ASSERT_EQ(static_cast<int>(resultat.index()), genre);
        std::visit([&](auto const& r) {
            // Chosen at compile time for each alternative: those with a texte member compare it,
            // and Envoye, which has none, compares its reference.
            if constexpr (requires { r.texte; })
                EXPECT_EQ(r.texte, texte);
            else
                EXPECT_EQ(r.reference, texte);
        },
            resultat);
    }
}

TEST(PosterRapport, EnvoieLeJsonCompactAuBonEndroit)
{
    kelo::tests::VersionTemporaire version("4.7.2");
    Service service({ repondre(201, R"({"id":"a"})") });
    // An accent and quotes in the message make the body comparison below cover UTF-8 and escaping.
    Rapport rapport = rapport_simple("é \"guillemets\"");
    ASSERT_TRUE(std::holds_alternative<Envoye>(poster_rapport(rapport)));
    auto requetes = service.serveur.requetes();
    // Stops the test before requetes[0] is read when nothing arrived.
    ASSERT_EQ(requetes.size(), 1u);
    EXPECT_EQ(requetes[0].methode, "POST");
    EXPECT_EQ(requetes[0].cible, "/api/rapports") << "trailing slashes removed";
    EXPECT_EQ(requetes[0].entete("content-type"), "application/json");
    EXPECT_EQ(requetes[0].entete("user-agent"), "kelo-desktop/4.7.2");
    EXPECT_EQ(requetes[0].corps, json_compact(rapport_en_json(rapport)));
}

TEST(PosterRapport, UneConnexionCoupeeOuAbsenteSeRetente)
{
    // The server accepts the request and closes without answering, which must count as temporary,
    // like a refused connection.
    Service service({ ReponsePreparee { .fermer_sans_reponse = true } });
    ResultatEnvoi coupe = poster_rapport(rapport_simple("x"));
    ASSERT_TRUE(std::holds_alternative<Reessayer>(coupe));
    // Only the two ends of the text are compared, because the middle carries the transport's own
    // error wording.
    EXPECT_TRUE(std::get<Reessayer>(coupe).texte.starts_with("Le site de Kelo est injoignable : "));
    EXPECT_TRUE(std::get<Reessayer>(coupe).texte.ends_with(". Réessayez plus tard."));

    // Nobody listens on port 9: refused at once.
    VariableTemporaire ferme("KELO_DESKTOP_RAPPORTS_URL", "http://127.0.0.1:9/api/rapports");
    // The variable declared just above replaces the one set by the Service; being declared later,
    // it is also undone first.
    ResultatEnvoi refuse = poster_rapport(rapport_simple("x"));
    ASSERT_TRUE(std::holds_alternative<Reessayer>(refuse));
    EXPECT_TRUE(std::get<Reessayer>(refuse).texte.starts_with("Le site de Kelo est injoignable : "));
}

TEST(PointEnvoi, SeulUneAdresseDeBoucleLocaleRemplaceLeSite)
{
    struct Cas {
        std::optional<std::string> variable;
        std::string attendu;
    };
    std::string const site(url_service_rapports);
    Cas const table[] = {
        { std::nullopt, site },
        { "http://127.0.0.1:8080/x/", "http://127.0.0.1:8080/x" },
        { "http://localhost:1234//", "http://localhost:1234" },
        { "http://127.0.0.1", "http://127.0.0.1" },
        { "https://127.0.0.1:8080/x", site },
        { "http://localhost.example.org/api", site },
        { "http://127.0.0.1.example.org/api", site },
        { "http://localhost@example.org/api", site },
        { "http://example.org/?h=http://127.0.0.1", site },
        { "ftp://127.0.0.1/x", site },
        { "", site },
    };
    for (auto const& [variable, attendu] : table) {
        SCOPED_TRACE(variable.value_or("(absente)"));
        VariableTemporaire adresse("KELO_DESKTOP_RAPPORTS_URL", variable);
        EXPECT_EQ(point_envoi_rapports(), attendu);
    }
}

TEST(PosterRapport, KeloRapportsCoupeLEnvoiSaufVersLaBoucleLocale)
{
    SansReseau sans_reseau;
    // The values cover letter case and surrounding spaces as well as the different words for off.
    for (char const* valeur : { " OFF ", "0", "non", "False", "no" }) {
        SCOPED_TRACE(valeur);
        VariableTemporaire coupe("KELO_RAPPORTS", valeur);
        // Without an override the target is the public site, the case in which the switch applies.
        VariableTemporaire adresse("KELO_DESKTOP_RAPPORTS_URL", std::nullopt);
        ResultatEnvoi resultat = poster_rapport(rapport_simple("x"));
        ASSERT_TRUE(std::holds_alternative<Rejete>(resultat));
        EXPECT_EQ(std::get<Rejete>(resultat).texte, "Envoi des rapports coupé (KELO_RAPPORTS=0).");
    }
    Service service({ repondre(201, R"({"id":"local"})") });
    // Has to come after the Service, whose constructor clears this same variable. With a loopback
    // address the report leaves even though the switch says off.
    VariableTemporaire coupe("KELO_RAPPORTS", " OFF ");
    EXPECT_TRUE(std::holds_alternative<Envoye>(poster_rapport(rapport_simple("x"))));
    VariableTemporaire actif("KELO_RAPPORTS", "oui");
    EXPECT_TRUE(std::holds_alternative<Envoye>(poster_rapport(rapport_simple("x"))));
    // Both reports reached the server, the one sent with the switch off and the one with it on.
    EXPECT_EQ(service.serveur.nombre_requetes(), 2u);
}

TEST(EnvoyerRapport, NettoieEtDonneLeConsentement)
{
    Service service({ repondre(201, R"({"id":"REF-1"})") });
    Poste poste;
    Etat etat(poste.chemins);
    std::string profil = poste.chemins.profil.string();

    // Spaces and line breaks count as blank, and the journal is empty too, so nothing is left to
    // send; the refusal comes before any request.
    Rapport vide = rapport_simple(" \n ");
    EXPECT_EQ(envoyer_rapport(etat, vide).error().message(), "Décrivez le problème en quelques mots.");
    EXPECT_EQ(service.serveur.nombre_requetes(), 0u);

    // One message covers the profile path, a secret and the length limit. Redaction comes first,
    // so the 4000 characters kept are counted on the shortened text, starting at "~/x".
    Rapport rapport = rapport_simple(profil + "/x password=abc " + std::string(5000, 'y'));
    // Values the caller must not decide: an unknown source becomes "kelo-desktop", and sending by
    // hand sets consent to true.
    rapport.source = "autre";
    rapport.consentement = false;
    rapport.journal = "token: zzz";
    // Trimmed before it is cut: 250 letters between spaces give exactly 200 letters, with no space
    // taking up room.
    rapport.contact = "   " + std::string(250, 'c') + "  ";
    auto reponse = envoyer_rapport(etat, rapport);
    ASSERT_TRUE(reponse.has_value()) << reponse.error().message();
    EXPECT_EQ(json_compact(*reponse), R"({"id":"REF-1"})");

    json envoye = json::parse(service.serveur.requetes().back().corps);
    EXPECT_EQ(envoye["source"], "kelo-desktop");
    EXPECT_EQ(envoye["consentement"], true);
    EXPECT_TRUE(envoye["message"].get<std::string>().starts_with("~/x password=<retiré> yyy"));
    EXPECT_EQ(nombre_scalaires(envoye["message"].get<std::string>()), 4000u);
    EXPECT_EQ(envoye["journal"], "token: <retiré>");
    EXPECT_EQ(envoye["contact"], std::string(200, 'c'));
    EXPECT_EQ(envoye["automatique"], true) << "kept as received";

    // A blank message with a journal is sent; "install.sh" is kept; a blank contact is dropped.
    Rapport installeur = rapport_simple("");
    installeur.source = "install.sh";
    installeur.journal = "étape 3 échouée";
    installeur.contact = "  ";
    ASSERT_TRUE(envoyer_rapport(etat, installeur).has_value());
    envoye = json::parse(service.serveur.requetes().back().corps);
    EXPECT_EQ(envoye["source"], "install.sh");
    EXPECT_FALSE(envoye.contains("contact"));
}

TEST(EnvoyerRapport, EchoueAvecLeTexteDuResultat)
{
    Service service({ repondre(429) });
    Poste poste;
    Etat etat(poste.chemins);
    // A temporary failure comes back as an error carrying the same text as the posting result,
    // leaving the retry to the user.
    EXPECT_EQ(envoyer_rapport(etat, rapport_simple("m")).error().message(),
        "Trop de rapports envoyés à la suite. Réessayez dans quelques minutes.");
    EXPECT_EQ(poste.nombre_en_attente(), 0u) << "a report sent by hand is never queued";
}

TEST(FiltrerFichiersJson, GardeSeulementLExtensionJson)
{
    DossierTemporaire dossier;
    // The match is on the last extension and is case-sensitive, so "3-c.JSON" and "4-d.json.tmp"
    // are both left out.
    for (char const* nom : { "1-a.json", "2-b.tmp", "3-c.JSON", "4-d.json.tmp", "5.json" })
        tests::ecrire(dossier / nom, "{}");
    auto fichiers = filtrer_fichiers_json(dossier.chemin());
    // Directory iteration has no guaranteed order, so the names are sorted before being compared
    // by position.
    std::sort(fichiers.begin(), fichiers.end());
    ASSERT_EQ(fichiers.size(), 2u);
    EXPECT_EQ(fichiers[0].filename(), "1-a.json");
    EXPECT_EQ(fichiers[1].filename(), "5.json");
    // A missing folder reads as an empty queue, which is the normal state before any report is
    // filed.
    EXPECT_TRUE(filtrer_fichiers_json(dossier / "absent").empty());
}

// No consent file and a file that says false lead to the same result: waiting reports are deleted
// with their folder and nothing is sent.
TEST(Passe, SansConsentementLeDossierDisparait)
{
    Service service({ repondre(201, R"({"id":"x"})") });
    Poste poste;
    poste.deposer(t0, "a");
    BilanPasse bilan = passe_envoi(poste.chemins, t0);
    EXPECT_TRUE(bilan.dossier_supprime);
    EXPECT_FALSE(fs::exists(poste.en_attente()));
    poste.permettre(false);
    poste.deposer(t0, "b");
    passe_envoi(poste.chemins, t0);
    EXPECT_FALSE(fs::exists(poste.en_attente()));
    EXPECT_EQ(service.serveur.nombre_requetes(), 0u);
}

TEST(Passe, LesPlusAnciensDAbordEtLeRegistreCompte)
{
    Service service({ repondre(201, R"({"id":"x"})") });
    Poste poste;
    poste.permettre();
    std::vector<std::uint64_t> temps = { t0 + 2, t0, t0 + 1 };
    // Files are created in shuffled order, with a fixed seed for repeatable runs, so creation
    // order cannot pass for the sorting under test.
    std::shuffle(temps.begin(), temps.end(), std::mt19937(3));
    for (std::uint64_t t : temps)
        poste.deposer(t, fmt::format("m{}", t - t0));
    // The unreadable file is removed without stopping the pass, or it would block the queue at
    // each pass. The .tmp file must stay, since another writer may still be completing it.
    tests::ecrire(poste.en_attente() / "0-illisible.json", "pas un rapport");
    tests::ecrire(poste.en_attente() / "0-tmp.tmp", "en cours d’écriture");

    BilanPasse bilan = passe_envoi(poste.chemins, t0 + 10);
    EXPECT_EQ(bilan.envoyes, 3u);
    EXPECT_EQ(service.messages(), (std::vector<std::string> { "m0", "m1", "m2" }));
    EXPECT_EQ(poste.nombre_en_attente(), 0u) << "sent files and the unreadable one are gone";
    EXPECT_TRUE(fs::exists(poste.en_attente() / "0-tmp.tmp"));
    // The register records the time of the pass, t0 + 10, and not the time in each file name; the
    // hourly limit counts from the moment of sending.
    EXPECT_EQ(lire_registre_rapports(poste.chemins.donnees_app).envois,
        (std::vector<std::uint64_t> { t0 + 10, t0 + 10, t0 + 10 }));
}

// If the service is down for one report it is down for the next, so the pass ends at the first 503
// and both files remain.
TEST(Passe, UnEchecPassagerArreteLaPasseEtGardeLeFichier)
{
    Service service({ repondre(503) });
    Poste poste;
    poste.permettre();
    poste.deposer(t0, "a");
    poste.deposer(t0 + 1, "b");
    BilanPasse bilan = passe_envoi(poste.chemins, t0 + 5);
    EXPECT_TRUE(bilan.reessai);
    EXPECT_EQ(service.serveur.nombre_requetes(), 1u) << "later files wait for the next pass";
    EXPECT_EQ(poste.nombre_en_attente(), 2u);
}

// A final refusal deletes its file so that it cannot hold back the reports behind it, and it uses
// none of the hourly allowance.
TEST(Passe, UnRefusSupprimeEtContinue)
{
    Service service({ repondre(400, R"({"erreur":"non"})"), repondre(201, R"({"id":"ok"})") });
    Poste poste;
    poste.permettre();
    poste.deposer(t0, "refuse");
    poste.deposer(t0 + 1, "accepte");
    BilanPasse bilan = passe_envoi(poste.chemins, t0 + 5);
    EXPECT_EQ(bilan.supprimes, 1u);
    EXPECT_EQ(bilan.envoyes, 1u);
    EXPECT_EQ(poste.nombre_en_attente(), 0u);
    EXPECT_EQ(lire_registre_rapports(poste.chemins.donnees_app).envois.size(), 1u) << "a refusal is not a delivery";
}

TEST(Passe, DixEnvoisParHeureAuPlus)
{
    Service service({ repondre(201, R"({"id":"x"})") });
    Poste poste;
    poste.permettre();
    rapport_auto::Etat registre;
    // Ten past sends, one a minute from t0 to t0 + 540, fill the hourly allowance exactly.
    for (std::uint64_t k = 0; k < 10; ++k)
        registre.envois.push_back(t0 + k * 60);
    ecrire_registre_rapports(poste.chemins.donnees_app, registre, t0 + 600);
    poste.deposer(t0 + 1000, "a");
    poste.deposer(t0 + 1001, "b");

    // The oldest send is 3599 seconds old and still counts, so all ten places are taken and
    // nothing leaves.
    BilanPasse plein = passe_envoi(poste.chemins, t0 + 3599);
    EXPECT_TRUE(plein.limite_atteinte);
    EXPECT_EQ(service.serveur.nombre_requetes(), 0u);
    EXPECT_EQ(poste.nombre_en_attente(), 2u);

    // An hour after the oldest, one place is free: one report leaves, then the limit holds again.
    BilanPasse une_place = passe_envoi(poste.chemins, t0 + 3600);
    // At 3600 seconds the send at t0 no longer counts, leaving nine. Sending "a" brings the total
    // back to ten, so "b" stays in the queue.
    EXPECT_EQ(une_place.envoyes, 1u);
    EXPECT_TRUE(une_place.limite_atteinte);
    EXPECT_EQ(service.messages(), (std::vector<std::string> { "a" }));
}

TEST(Expediteur, UnReveilEstServiAussitot)
{
    Service service({ repondre(201, R"({"id":"x"})") });
    Poste poste;
    poste.permettre();
    poste.deposer(t0, "deja-la");

    // The delays are shared by the process, so they are saved here and restored at the end for the
    // tests that follow.
    Delais anciens = delais();
    delais().attente_expediteur_rapports = std::chrono::milliseconds(1);
    // Ten minutes is far beyond the test's waits, so a second request can come only from the
    // wake-up and not from the period.
    delais().periode_expediteur_rapports = std::chrono::minutes(10);
    // A zero wait uses up a ring left over from an earlier test, which would otherwise start an
    // extra pass.
    reveil_rapports().attendre(std::chrono::milliseconds(0));
    Signal arret;
    // The thread works on poste and arret by reference, so it must be joined before they go out of
    // scope.
    std::thread expediteur([&] { envoyer_rapports_en_attente(poste.chemins, &arret); });

    // The first pass runs right after the initial wait.
    EXPECT_TRUE(tests::attendre_que([&] { return service.serveur.nombre_requetes() == 1; }));
    // The server sees the request before the sender deletes the file, so the empty queue is a
    // separate wait. It must be over before the next report is filed, or the two would mix.
    ASSERT_TRUE(tests::attendre_que([&] { return poste.nombre_en_attente() == 0; }));

    // A report filed through the pipeline rings the sender, which does not wait its ten minutes.
    ASSERT_TRUE(rapporter_erreur(poste.chemins, "interface", "prête", "nouvelle erreur"));
    EXPECT_TRUE(tests::attendre_que([&] { return service.serveur.nombre_requetes() == 2; }));
    EXPECT_TRUE(tests::attendre_que([&] { return poste.nombre_en_attente() == 0; }));
    EXPECT_EQ(service.messages().back(), "Rapport automatique : nouvelle erreur");

    // Stop is signalled before the ring. In the other order the sender could wake, see no stop
    // request and go back to its ten-minute wait.
    arret.declencher();
    reveil_rapports().sonner();
    expediteur.join();
    // Restored after the join, because the sender thread reads these delays while it runs.
    delais() = anciens;
}

// Follows three kinds of failure from the function that files them to the body received by the
// server, with consent given.
TEST(Bout, UneErreurDePageUnPlantageEtUnePasserelleEnErreurArriventAuService)
{
    Service service({ repondre(201, R"({"id":"ok"})") });
    Poste poste;
    Etat etat(poste.chemins);
    poste.permettre();
    std::string profil = poste.chemins.profil.string();

    // The value true means the error was filed for sending. The profile path in the message must
    // be gone by the time it arrives.
    ASSERT_EQ(signaler_erreur_interface(etat, "TypeError dans " + profil + "/page", std::string("at f (x.js:1)")).value(),
        json(true));
    ASSERT_TRUE(rapporter_plantage(poste.chemins, "Kelo Desktop a rencontré une erreur interne : token=abc"));
    ASSERT_TRUE(rapporter_erreur(poste.chemins, "passerelle", "en erreur", "sortie 1, écrire à a.b@exemple.fr"));
    // The same gateway failure again is only counted.
    EXPECT_FALSE(rapporter_erreur(poste.chemins, "passerelle", "en erreur", "sortie 2, écrire à a.b@exemple.fr"));
    EXPECT_EQ(poste.nombre_en_attente(), 3u);

    // These reports were filed with the real clock, so the pass uses it too instead of an offset
    // from t0.
    BilanPasse bilan = passe_envoi(poste.chemins, static_cast<std::uint64_t>(maintenant_unix()));
    EXPECT_EQ(bilan.envoyes, 3u);
    EXPECT_EQ(poste.nombre_en_attente(), 0u);
    std::vector<std::string> etapes, messages;
    for (auto const& requete : service.serveur.requetes()) {
        json corps = json::parse(requete.corps);
        etapes.push_back(corps["etape"].get<std::string>());
        messages.push_back(corps["message"].get<std::string>());
        EXPECT_EQ(corps["automatique"], true);
        EXPECT_EQ(corps["consentement"], true);
    }
    // Sorted because the three reports are filed almost at once; their order is not what this test
    // checks.
    std::sort(etapes.begin(), etapes.end());
    EXPECT_EQ(etapes, (std::vector<std::string> { "interface", "passerelle", "plantage" }));
    for (auto const& message : messages) {
        SCOPED_TRACE(message);
        EXPECT_EQ(message.find(profil), std::string::npos);
        EXPECT_EQ(message.find("abc"), std::string::npos);
        EXPECT_EQ(message.find("a.b@exemple.fr"), std::string::npos);
    }
}
