/*
 * Puts the secret functions through a fake in-memory vault first and then through the system
 * keyring. The fixture gives the fake to the code under test and keeps a shared pointer to its
 * contents, so a test can plant entries, turn refusals on and see what was written. The last two
 * tests talk to the platform vault directly, one inside a private keyring and one with a bus
 * address that leads nowhere. Secret names are checked as well, since a changed name would orphan
 * what is already stored.
 */
#include "distant/secrets.h"
#include "outils/coffre_factice.h"
#include "outils/trousseau.h"
#include <gtest/gtest.h>
#include <map>

using namespace kelo;

namespace {

struct AvecCoffreFactice : ::testing::Test {
    std::shared_ptr<kelo::tests::CoffreFactice::Contenu> coffre = std::make_shared<kelo::tests::CoffreFactice::Contenu>();
    void SetUp() override
    {
        // In-memory copies belong to the process rather than to the fixture, so an earlier test's
        // secret could otherwise answer for this one.
        oublier_secrets_en_memoire_pour_tests();
        definir_coffre_pour_tests(std::make_unique<kelo::tests::CoffreFactice>(coffre));
    }
};

}

TEST_F(AvecCoffreFactice, EcritureAccepteeLueDuCoffre)
{
    EXPECT_TRUE(enregistrer_secret("api:https://s.example", "cle-1"));
    EXPECT_EQ(coffre->entrees["api:https://s.example"], "cle-1");
    // Changing the entry behind the API's back tells the two sources apart: after an accepted
    // write, the vault's value wins over a copy in memory.
    coffre->entrees["api:https://s.example"] = "cle-du-coffre";
    EXPECT_EQ(lire_secret("api:https://s.example"), "cle-du-coffre");
}

TEST_F(AvecCoffreFactice, RefusGardeLaCopieEnMemoire)
{
    coffre->refuse_ecriture = true;
    EXPECT_FALSE(enregistrer_secret("ssh-mot-de-passe:moi@hote", "secret"));
    EXPECT_TRUE(coffre->entrees.empty());
    // The vault still answers here but has no entry; two lines below it refuses to answer at all.
    // The memory copy has to serve in both cases.
    EXPECT_EQ(lire_secret("ssh-mot-de-passe:moi@hote"), "secret");
    coffre->refuse_lecture = true;
    EXPECT_EQ(lire_secret("ssh-mot-de-passe:moi@hote"), "secret");
    EXPECT_EQ(lire_secret("inconnu"), std::nullopt);
}

TEST_F(AvecCoffreFactice, EffacerRetireLesDeux)
{
    EXPECT_TRUE(enregistrer_secret("api:x", "k"));
    effacer_secret("api:x");
    EXPECT_EQ(coffre->effacements, 1);
    EXPECT_EQ(lire_secret("api:x"), std::nullopt);
    effacer_secret("jamais-ecrit");
    EXPECT_EQ(lire_secret("jamais-ecrit"), std::nullopt);
    EXPECT_EQ(nom_secret_phrase("/home/u/.ssh/id_ed25519"), "ssh-phrase:/home/u/.ssh/id_ed25519");
}

TEST(NomsDeSecrets, SuiventLIdentiteDuServeur)
{
    Reglage direct;
    direct.mode = ModeConnexion::Direct;
    direct.url = "https://kelo.example:8443";
    EXPECT_EQ(nom_secret_api(direct), "api:https://kelo.example:8443");
    Reglage sans_identite;
    sans_identite.mode = ModeConnexion::Direct;
    EXPECT_EQ(nom_secret_api(sans_identite), "api:");
    EXPECT_EQ(nom_secret_mot_de_passe(CibleSsh { "moi", "serveur", 2222 }), "ssh-mot-de-passe:moi@serveur:2222");
    // Port 22 is left out and an IPv6 host gets brackets, whereas 2222 above stays in the name.
    EXPECT_EQ(nom_secret_mot_de_passe(CibleSsh { "moi", "::1", 22 }), "ssh-mot-de-passe:moi@[::1]");
}

TEST(SecretsTrousseau, AllerRetourDansUnVraiTrousseau)
{
    kelo::tests::TrousseauPrive trousseau;
    if (!trousseau.pret())
        GTEST_SKIP() << trousseau.raison();
    auto coffre = plateforme::coffre_systeme("fr.kelo.desktop.tests");
    // The keyring may still be registering on the bus; its first answer can take a moment.
    bool ecrit = false;
    for (int essai = 0; essai < 50 && !ecrit; ++essai) {
        ecrit = coffre->ecrire("api:https://serveur.example", "clé-secrète").has_value();
        if (!ecrit)
            usleep(100'000);
    }
    ASSERT_TRUE(ecrit);
    auto lu = coffre->lire("api:https://serveur.example");
    ASSERT_TRUE(lu);
    // Two layers: the outer result says whether the vault answered, the inner optional whether the
    // entry exists.
    EXPECT_EQ(*lu, std::optional<std::string>("clé-secrète"));
    // The same entry name under another service must stay invisible.
    auto autre_service = plateforme::coffre_systeme("autre.service")->lire("api:https://serveur.example");
    ASSERT_TRUE(autre_service);
    EXPECT_EQ(*autre_service, std::nullopt);
    ASSERT_TRUE(coffre->effacer("api:https://serveur.example"));
    auto apres = coffre->lire("api:https://serveur.example");
    ASSERT_TRUE(apres);
    EXPECT_EQ(*apres, std::nullopt);
    EXPECT_TRUE(coffre->effacer("absent"));
}

TEST(SecretsTrousseau, SansBusLeCoffreRefuseSansAttendre)
{
    kelo::tests::VariableTemporaire bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelo-bus");
    auto coffre = plateforme::coffre_systeme("fr.kelo.desktop.tests");
    auto debut = std::chrono::steady_clock::now();
    EXPECT_FALSE(coffre->ecrire("api:x", "k"));
    EXPECT_FALSE(coffre->lire("api:x"));
    // One bound covers both calls, so neither may sit waiting for a bus.
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(5));
}
