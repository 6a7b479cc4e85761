/*
 * Checks how an installation reports its progress and how one run at a time is admitted. A
 * recorder takes the place of the page: each signalled step passes through the event receiver as
 * JSON text and is parsed back, while the same lines are read from installation.log. The log has
 * to be opened before the steps if their text is to be kept, yet events go out without it.
 * Cancellation and lack of space are told apart by the kind of error, and the admission tests
 * follow the shared control from entry to release.
 */
#include "etat/evenements.h"
#include "installation/controle.h"
#include "outils/dossier_temporaire.h"
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Records the installation events as the page would receive them.
struct Enregistreur {
    // Held while the receiver appends. The tests read the vector without it, once the signalling
    // calls have returned.
    std::mutex mutex;
    std::vector<kelo::json> evenements;
    // The receiver captures this, so the recorder must stay at the same address for as long as it
    // is registered.
    Enregistreur()
    {
        kelo::definir_recepteur_evenements([this](std::string const& nom, std::string const& charge) {
            // Events with another name are dropped, so the counts in the tests cover installation
            // events alone.
            if (nom != kelo::evenement_installation)
                return;
            std::lock_guard verrou(mutex);
            // The payload arrives as text; parsing it lets the tests check single fields as well
            // as the exact key order.
            evenements.push_back(kelo::json::parse(charge));
        });
    }
    // An empty receiver replaces the lambda, which would otherwise write into a destroyed vector
    // at the next event.
    ~Enregistreur() { kelo::definir_recepteur_evenements({}); }
};

// Returns the keys in iteration order. The expected lists are not alphabetical, so comparing with
// them also proves that kelo::json keeps the order in which the keys were written.
std::vector<std::string> cles(kelo::json const& objet)
{
    std::vector<std::string> resultat;
    for (auto const& [cle, valeur] : objet.items())
        resultat.push_back(cle);
    return resultat;
}

}

TEST(ProgressionInstallation, SEcritAvecSesHuitClesDansLOrdre)
{
    // Three fields are set; the other five must still be written with their defaults, false or
    // null, so that the reader finds the same keys in each event.
    kelo::ProgressionInstallation progression { .etape = "outils", .statut = "info", .ligne = "✓ uv 0.12.23" };
    EXPECT_EQ(kelo::json_compact(kelo::en_json(progression)),
        R"({"etape":"outils","statut":"info","ligne":"✓ uv 0.12.23","fini":false,"reussi":false,)"
        R"("message":null,"espaceInsuffisant":false,"rapportInstalleur":null})");
}

TEST(SignalerEtape, JournaliseLesLignesPuisEmetDansLOrdre)
{
    kelo::tests::DossierTemporaire donnees;
    // Old text is put there first, so that the empty log read after opening shows that opening
    // truncates it.
    kelo::tests::ecrire(donnees / "installation.log", "ancienne installation\n");
    Enregistreur enregistreur;
    kelo::ouvrir_journal_installation(donnees.chemin());
    EXPECT_EQ(kelo::tests::lire(donnees / "installation.log"), "");

    using kelo::EtapeInstallation;
    using kelo::StatutEtape;
    // A step without a line adds nothing to the log and carries a null ligne in its event.
    kelo::signaler_etape(EtapeInstallation::Preparation, StatutEtape::EnCours);
    kelo::signaler_etape(EtapeInstallation::Preparation, StatutEtape::Faite, "Dossier : /opt/kelo");
    kelo::signaler_etape(EtapeInstallation::Telechargement, StatutEtape::EnCours);
    kelo::signaler_etape(EtapeInstallation::Outils, StatutEtape::Info, "✓ Bash présent : /usr/bin/bash");
    // An empty line still counts as a line: it gives the blank row in the log and "" in the event,
    // not null.
    kelo::signaler_etape(EtapeInstallation::Dependances, StatutEtape::Info, "");
    kelo::signaler_etape(EtapeInstallation::Commande, StatutEtape::Faite, "✓ Commande installée");
    kelo::terminer_installation({ .reussi = false, .message = "téléchargement de x: refusé", .espace_insuffisant = true });

    // Of the six steps, the two without a line leave no trace here, so four lines precede the
    // closing mark. The failure message is repeated in that mark.
    EXPECT_EQ(kelo::tests::lire(donnees / "installation.log"),
        "Dossier : /opt/kelo\n✓ Bash présent : /usr/bin/bash\n\n✓ Commande installée\n=== échec : téléchargement de x: refusé\n");

    struct Attendu {
        std::string etape;
        std::string statut;
        // Typed as JSON rather than as a string so that null, for no line, stays distinct from the
        // empty string.
        kelo::json ligne;
    };
    Attendu const attendus[] = {
        { "preparation", "en-cours", nullptr },
        { "preparation", "faite", "Dossier : /opt/kelo" },
        { "telechargement", "en-cours", nullptr },
        { "outils", "info", "✓ Bash présent : /usr/bin/bash" },
        { "dependances", "info", "" },
        { "commande", "faite", "✓ Commande installée" },
    };
    // One event per step plus the final one. The size is asserted because the loop below indexes
    // by position.
    ASSERT_EQ(enregistreur.evenements.size(), std::size(attendus) + 1);
    for (std::size_t i = 0; i < std::size(attendus); ++i) {
        SCOPED_TRACE(i);
        auto const& evenement = enregistreur.evenements[i];
        EXPECT_EQ(cles(evenement), (std::vector<std::string> { "etape", "statut", "ligne", "fini", "reussi", "message",
                                       "espaceInsuffisant", "rapportInstalleur" }));
        EXPECT_EQ(evenement["etape"], attendus[i].etape);
        EXPECT_EQ(evenement["statut"], attendus[i].statut);
        EXPECT_EQ(evenement["ligne"], attendus[i].ligne);
        EXPECT_EQ(evenement["fini"], false);
        EXPECT_EQ(evenement["message"], nullptr);
        EXPECT_EQ(evenement["rapportInstalleur"], nullptr);
    }
    auto const& fin = enregistreur.evenements.back();
    // The end is an event of its own: etape is "fin", statut follows from reussi, and fini turns
    // true here for the first time.
    EXPECT_EQ(kelo::json_compact(fin),
        R"({"etape":"fin","statut":"echec","ligne":null,"fini":true,"reussi":false,)"
        R"("message":"téléchargement de x: refusé","espaceInsuffisant":true,"rapportInstalleur":null})");

    // A new admission empties the log.
    kelo::ouvrir_journal_installation(donnees.chemin());
    // With no message given, the event holds null and the log's closing mark has no text after it.
    kelo::terminer_installation({ .reussi = true });
    EXPECT_EQ(kelo::tests::lire(donnees / "installation.log"), "=== installation terminée ===\n");
    EXPECT_EQ(kelo::json_compact(enregistreur.evenements.back()),
        R"({"etape":"fin","statut":"faite","ligne":null,"fini":true,"reussi":true,)"
        R"("message":null,"espaceInsuffisant":false,"rapportInstalleur":null})");
}

TEST(SignalerEtape, SansJournalLEvenementPartQuandMeme)
{
    kelo::tests::DossierTemporaire donnees;
    Enregistreur enregistreur;
    // The data folder is missing: the log cannot be opened and the installation goes on.
    kelo::ouvrir_journal_installation(donnees / "absent");
    // The line has no log to go to, but the event must still carry it.
    kelo::signaler_etape(kelo::EtapeInstallation::Outils, kelo::StatutEtape::Info, "ligne perdue");
    ASSERT_EQ(enregistreur.evenements.size(), 1u);
    EXPECT_EQ(enregistreur.evenements[0]["ligne"], "ligne perdue");
    EXPECT_FALSE(fs::exists(donnees / "absent/installation.log"));
}

TEST(ErreursInstallation, SontReconnuesDansToutLaChaine)
{
    // The two expected answers are separate columns because both predicates run on each error: a
    // cancellation must not also pass for a lack of space.
    struct Cas {
        std::string nom;
        kelo::Erreur erreur;
        bool annulation;
        bool place;
    };
    Cas const table[] = {
        { "annulation seule", kelo::erreur_annulation(), true, false },
        { "annulation sous un contexte", kelo::erreur_annulation().contexte("téléchargement de uv"), true, false },
        { "place seule", kelo::erreur_place_insuffisante(1'234'567'890), false, true },
        { "place sous un contexte", kelo::erreur_place_insuffisante(1).contexte("installation"), false, true },
        { "texte cité par le serveur", kelo::Erreur("Le fichier latest.txt publié est invalide (« Installation annulée. »)."),
            false, false },
        { "phrase voisine", kelo::Erreur("Installation annulée"), false, false },
        // The kind decides, not the words: an ordinary failure that says the same is not one.
        { "même phrase, erreur ordinaire", kelo::Erreur("Installation annulée."), false, false },
        { "même phrase sous un contexte", kelo::Erreur("Installation annulée.").contexte("uv"), false, false },
        { "manque en toutes lettres, erreur ordinaire",
            kelo::Erreur("Il manque 1,0 Go sur votre disque pour installer Kelo."), false, false },
        { "annulation sous deux contextes", kelo::erreur_annulation().contexte("a").contexte("Il manque 1,0 Go sur votre disque pour installer Kelo."),
            true, false },
        { "place sous une phrase d’annulation", kelo::erreur_place_insuffisante(5).contexte("Installation annulée."), false, true },
        { "manque sans chiffres", kelo::Erreur("Il manque beaucoup Go sur votre disque pour installer Kelo."), false, false },
        { "erreur ordinaire", kelo::Erreur("No space left on device (os error 28)"), false, false },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        EXPECT_EQ(kelo::est_annulation(cas.erreur), cas.annulation);
        EXPECT_EQ(kelo::est_place_insuffisante(cas.erreur), cas.place);
    }
    EXPECT_EQ(kelo::erreur_annulation().message(), "Installation annulée.");
    // A context goes in front of the message, separated by a colon and a space.
    EXPECT_EQ(kelo::texte_erreur_installation(kelo::Erreur("HTTP status client error (404)").contexte("téléchargement de u")),
        "téléchargement de u: HTTP status client error (404)");
}

TEST(AdmissionInstallation, UneSeuleALaFoisEtLibereeQuoiQuIlArrive)
{
    // Shared because each admission is given the same control and must still reach it to release
    // it when the admission ends.
    auto controle = std::make_shared<kelo::Protege<kelo::ControleInstallation>>();
    // Reads the flag through avec, the access that Protege gives to the value it guards.
    auto en_cours = [&] { return controle->avec([](auto& c) { return c.en_cours; }); };
    {
        // Lives until the inner block closes; its destruction is what clears en_cours for the
        // check just after.
        auto premiere = kelo::AdmissionInstallation::admettre(controle);
        ASSERT_TRUE(premiere);
        EXPECT_TRUE(en_cours());
        auto seconde = kelo::AdmissionInstallation::admettre(controle);
        ASSERT_FALSE(seconde);
        EXPECT_EQ(seconde.error().message(), "Une installation est déjà en cours.");
        // The refused one left the running one's signal in place.
        EXPECT_TRUE(controle->avec([](auto& c) { return c.annulation != nullptr; }));
        EXPECT_FALSE(premiere->annulation().declenche());

        // Cancelling only fires the signal that the running task watches. The place stays taken
        // until the admission ends, so a new installation cannot start while the cancelled one is
        // still winding down.
        kelo::demander_annulation(*controle);
        EXPECT_TRUE(premiere->annulation().declenche());
        EXPECT_TRUE(en_cours()); // cancelling never touches en_cours
        kelo::demander_annulation(*controle); // a second cancel does nothing more
        EXPECT_TRUE(en_cours());
    }
    EXPECT_FALSE(en_cours());
    // The signal leaves with the admission, so a late cancel finds nothing to fire.
    EXPECT_TRUE(controle->avec([](auto& c) { return c.annulation == nullptr; }));

    // A task that ends by an exception releases the control too.
    try {
        auto admission = kelo::AdmissionInstallation::admettre(controle);
        ASSERT_TRUE(admission);
        // Unwinding destroys the admission before the handler is entered, so the flag is already
        // down when it is read next.
        throw std::runtime_error("panne");
    } catch (std::runtime_error const&) {
    }
    EXPECT_FALSE(en_cours());

    // Nothing running: cancelling changes nothing.
    kelo::demander_annulation(*controle);
    EXPECT_FALSE(en_cours());
    auto encore = kelo::AdmissionInstallation::admettre(controle);
    ASSERT_TRUE(encore);
    // Each admission gets a fresh signal: neither the cancel of the first run nor the one asked
    // while idle carries over to this one.
    EXPECT_FALSE(encore->annulation().declenche());
    // Releases by hand while the object is still in scope; the flag must drop at once, without
    // waiting for the destructor.
    encore->liberer();
    EXPECT_FALSE(en_cours());
}
