/*
 * Sends the report commands through the dispatcher as a JSON argument text and compares the
 * envelope that comes back with an expected prefix. One fixture holds the application state for
 * the whole table, so a row sees what earlier rows changed. A second test reads the command table
 * itself and checks which commands answer immediately and which run as a task.
 */
#include "commandes/dispatcheur.h"
#include "commun/json.h"
#include "etat/etat.h"
#include "outils/chemins.h"
#include "outils/dossier_temporaire.h"
#include "outils/reponses.h"
#include <gtest/gtest.h>
#include <mutex>

using namespace kelo;
using kelo::tests::DossierTemporaire;

namespace {

// Member order matters: the state is built from the folder's paths, and the context points at the
// state.
struct Appels {
    DossierTemporaire dossier;
    Etat etat { tests::chemins_dans(dossier) };
    // Tasks run on the calling thread, so each answer is there when the call returns.
    ContexteCommandes contexte { .etat = &etat, .lancer = [](std::function<void()> f) { f(); } };

    std::string appeler(std::string_view nom, std::string const& arguments)
    {
        // Each call gets its own collector, so the count of one below means one answer per
        // command, neither zero nor two.
        tests::Reponses reponses;
        Repondeur repondeur = reponses.repondeur();
        EXPECT_TRUE(gestionnaire_commandes(table_commandes(), contexte, nom, json::parse(arguments), repondeur));
        std::lock_guard garde(reponses.mutex);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value; the next line therefore handles an empty list itself.
        EXPECT_EQ(reponses.recues.size(), 1u);
        return reponses.recues.empty() ? "" : reponses.recues.front();
    }
};

}

TEST(CommandesRapports, RepondentParLePont)
{
    tests::VersionTemporaire version("4.7.2");
    Appels appels;
    std::string const systeme = R"("systeme":{"os":"linux","version":"v","arch":"x86_64","detail":"d"})";
    struct Cas {
        char const* nom;
        std::string arguments;
        std::string attendu; // a prefix of the envelope
    };
    // Rows run in order on one state. The two early "boum" reports expect false; the last expects
    // true because the row before it has switched automatic reports on.
    Cas const table[] = {
        { "nettoyer_texte", R"({"texte":"api_key=abc"})", R"({"ok":true,"valeur":"api_key=<retiré>"})" },
        { "nettoyer_texte", "{}", enveloppe_erreur(texte_cle_manquante("nettoyer_texte", "texte")) },
        { "signaler_erreur_interface", R"({"message":"boum","pile":null})", R"({"ok":true,"valeur":false})" },
        { "signaler_erreur_interface", R"({"message":"boum"})", R"({"ok":true,"valeur":false})" },
        { "preparer_rapport", R"({"etape":"autre","message":"x"})",
            R"({"ok":true,"valeur":{"source":"kelo-desktop","consentement":false,"version":"4.7.2","systeme":{"os":"linux",)" },
        { "envoyer_rapport", R"({"rapport":{"source":"s","consentement":true,"version":"v",)" + systeme + R"(,"etape":"e","message":"  ","journal":""}})",
            enveloppe_erreur("Décrivez le problème en quelques mots.") },
        { "envoyer_rapport", R"({"rapport":{"source":"s","consentement":true,"version":"v",)" + systeme + R"(,"etape":"e","message":"m"}})",
            R"({"ok":false,"erreur":"invalid args `rapport` for command `envoyer_rapport`: )" },
        { "decider_rapports_automatiques", R"({"automatique":"oui"})",
            R"({"ok":false,"erreur":"invalid args `automatique` for command `decider_rapports_automatiques`: )" },
        { "decider_rapports_automatiques", R"({"automatique":true})", R"({"ok":true,"valeur":{"automatique":true,"decide_le":")" },
        { "signaler_erreur_interface", R"({"message":"boum","pile":"at x"})", R"({"ok":true,"valeur":true})" },
    };
    for (auto const& [nom, arguments, attendu] : table) {
        SCOPED_TRACE(std::string(nom) + " " + arguments);
        std::string recue = appels.appeler(nom, arguments);
        // A prefix is enough where the rest varies, such as the date after "decide_le" or the
        // parser's own error text.
        EXPECT_TRUE(recue.starts_with(attendu)) << recue;
    }
}

TEST(CommandesRapports, NettoyerTexteRepondAussitot)
{
    // Counts the names found, since a command missing from the table would otherwise skip its
    // check and let the test pass.
    int trouvees = 0;
    for (auto const& commande : table_commandes()) {
        std::string_view nom = commande.nom;
        if (nom == "nettoyer_texte") {
            EXPECT_EQ(commande.execution, Execution::Immediate);
            ++trouvees;
        } else if (nom == "signaler_erreur_interface" || nom == "preparer_rapport" || nom == "envoyer_rapport"
            || nom == "decider_rapports_automatiques") {
            EXPECT_EQ(commande.execution, Execution::Tache) << nom;
            ++trouvees;
        }
    }
    EXPECT_EQ(trouvees, 5);
}
