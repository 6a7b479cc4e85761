/*
 * Checks how the room for an installation is worked out, reported and recognised when it runs out,
 * and how folders move between volumes. The requirement comes from an override file or a default,
 * may be raised by a need learned in the same process, and is compared with the free space of the
 * nearest existing folder. TMPDIR decides whether a second volume is measured, so the tests set it
 * themselves. Guards restore the environment and the learned need, which the tests share. A small
 * tmpfs stands for a separate or full volume, and the tests that need it are skipped when it
 * cannot be mounted.
 */
#include "etat/etat.h"
#include "installation/commandes.h"
#include "installation/espace.h"
#include "outils/archives.h"
#include "outils/dossier_temporaire.h"
#include "plateforme/disque.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>

namespace fs = std::filesystem;
using kelo::tests::DossierTemporaire;
using kelo::tests::VariableTemporaire;

namespace {

constexpr std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();

// Forces the requirement through the override file for the guard's life.
struct RequisForce {
    // Declared before the variable because the variable's value is built from this folder's path.
    // Destruction runs the other way: the environment is restored first, then the folder goes.
    DossierTemporaire dossier;
    VariableTemporaire variable;
    explicit RequisForce(std::string const& contenu)
        : variable("KELO_DESKTOP_ESPACE_REQUIS_FICHIER", (dossier / "requis").string())
    {
        // Nothing reads the requirement between setting the variable and this write, so writing
        // the file second does no harm.
        kelo::tests::ecrire(dossier / "requis", contenu);
    }
};

// The learned need belongs to the process, not to a test. It is cleared on entry, against what an
// earlier test left, and on exit, for the next one.
struct OublierBesoin {
    OublierBesoin() { vider(); }
    ~OublierBesoin() { vider(); }
    static void vider()
    {
        kelo::besoin_espace_appris().avec([](auto& valeur) { valeur.reset(); });
    }
};

using VolumeSepare = kelo::tests::VolumeTmpfs;

}

TEST(LireNombreRequis, NAccepteQueDesChiffres)
{
    struct Cas {
        std::string texte;
        std::optional<std::uint64_t> attendu;
    };
    // White space is trimmed at both ends, Unicode spaces included, and one leading plus is
    // allowed; what remains must be ASCII digits. 18446744073709551615 is the largest 64-bit
    // value, and one more is refused rather than wrapped to 0.
    Cas const table[] = {
        { "+5000\n", 5000 },
        { "5000", 5000 },
        { "  \t12 \r\n", 12 },
        { "\xC2\xA0" "42\xE2\x80\x83", 42 }, // no-break space and em space are white space
        { "0", 0 },
        { "18446744073709551615", maximum },
        { "18446744073709551616", std::nullopt },
        { "-1", std::nullopt },
        { "++5", std::nullopt },
        { "+", std::nullopt },
        { "5e9", std::nullopt },
        { "5 000", std::nullopt },
        { "0x10", std::nullopt },
        { "", std::nullopt },
        { "   ", std::nullopt },
        { "\xEF\xBC\x95", std::nullopt }, // a full-width digit is not a digit here
    };
    for (auto const& [texte, attendu] : table) {
        SCOPED_TRACE(texte);
        EXPECT_EQ(kelo::lire_nombre_requis(texte), attendu);
    }
}

TEST(EspaceRequis, LitLeFichierDeLEnvironnementOuPrendLeDefaut)
{
    {
        VariableTemporaire sans("KELO_DESKTOP_ESPACE_REQUIS_FICHIER", std::nullopt);
        EXPECT_EQ(kelo::espace_requis(), 3'000'000'000u);
    }
    {
        // A path that cannot be read gives the default, the same as having no variable at all.
        VariableTemporaire absent("KELO_DESKTOP_ESPACE_REQUIS_FICHIER", "/nulle/part/requis");
        EXPECT_EQ(kelo::espace_requis(), 3'000'000'000u);
    }
    struct Cas {
        std::string contenu;
        std::uint64_t attendu;
    };
    // A refused text falls back to the default, while "0" is a valid requirement of zero bytes.
    // The two must not be confused: "-1" gives 3,000,000,000, not 0.
    Cas const table[] = {
        { "+5000\n", 5000 },
        { "0", 0 },
        { "-1", 3'000'000'000u },
        { "5e9", 3'000'000'000u },
        { "", 3'000'000'000u },
        { "5\xff", 3'000'000'000u },
    };
    for (auto const& [contenu, attendu] : table) {
        SCOPED_TRACE(contenu);
        RequisForce requis(contenu);
        EXPECT_EQ(kelo::espace_requis(), attendu);
    }
}

TEST(MessagePlaceManquante, ArrondiAuDixiemeSuperieur)
{
    struct Cas {
        std::uint64_t manque;
        std::string chiffre;
    };
    // The amount is counted in tenths of 10^9 bytes, rounded up, and is at least one tenth.
    // 1,234,567,890 holds 12.3 tenths, so 13, shown as "1,3"; 100,000,001 just passes one tenth
    // and shows "0,2". The last row guards against overflow: adding 99,999,999 to the maximum
    // before dividing would wrap around.
    Cas const table[] = {
        { 0, "0,1" },
        { 1, "0,1" },
        { 99'999'999, "0,1" },
        { 100'000'000, "0,1" },
        { 100'000'001, "0,2" },
        { 999'999'999, "1,0" },
        { 1'234'567'890, "1,3" },
        { 2'000'000'000, "2,0" },
        { 12'300'000'000, "12,3" },
        { maximum, "18446744073,8" },
    };
    for (auto const& [manque, chiffre] : table) {
        SCOPED_TRACE(manque);
        EXPECT_EQ(kelo::message_place_manquante(manque), "Il manque " + chiffre + " Go sur votre disque pour installer Kelo.");
    }
}

TEST(EstDisquePlein, ReconnaitLesTextesDUnDisquePlein)
{
    struct Cas {
        std::string texte;
        bool attendu;
    };
    // Matching ignores case and looks inside longer messages, so an error wrapped in a context is
    // still found. The near misses matter as much: "os error 2" begins like "os error 28", and "il
    // manque un fichier" lacks the amount in Go that marks a shortage.
    Cas const table[] = {
        { "No space left on device (os error 28)", true },
        { "write: NO SPACE LEFT ON DEVICE", true },
        { "Il n’y a pas assez d’espace sur le disque. Espace insuffisant (os error 112)", true },
        { "There is not enough space on the disk. (os error 112)", true },
        { "disque plein", true },
        { "DISK FULL", true },
        { "dis\xE2\x84\xAA full", true }, // the Kelvin sign lower-cases to k
        { "Espace disque insuffisant", true },
        { "téléchargement de x: os error 28", true },
        { "Il manque 0,1 Go sur votre disque pour installer Kelo.", true },
        { "il manque 3 GO", true },
        { "Installation annulée.", false },
        { "il manque un fichier", false },
        { "Connection refused (os error 111)", false },
        { "os error 2", false },
        { "", false },
    };
    for (auto const& [texte, attendu] : table) {
        SCOPED_TRACE(texte);
        EXPECT_EQ(kelo::est_disque_plein(texte), attendu);
    }
}

TEST(AncetreExistant, RemonteJusquAuPremierDossierExistant)
{
    DossierTemporaire dossier;
    fs::create_directories(dossier / "a");
    struct Cas {
        fs::path chemin;
        fs::path attendu;
    };
    // Missing components are dropped from the end until one exists: a/b/c/d gives a. A relative
    // path with no existing ancestor comes back unchanged rather than empty.
    Cas const table[] = {
        { dossier / "a", dossier / "a" },
        { dossier / "a/b/c/d", dossier / "a" },
        { dossier / "x", dossier.chemin() },
        { "relatif-qui-n-existe-pas/b", "relatif-qui-n-existe-pas/b" },
    };
    for (auto const& [chemin, attendu] : table) {
        SCOPED_TRACE(chemin.string());
        EXPECT_EQ(kelo::ancetre_existant(chemin), attendu);
    }
}

TEST(MemeVolumeWindows, CompareLePremierComposant)
{
    struct Cas {
        std::string a;
        std::string b;
        bool attendu;
    };
    // The volume is the drive letter, or server and share together for a network path: the same
    // server with another share is another volume. Case is ignored and both slashes count alike.
    // Paths that name no volume compare as equal, even when their folders differ.
    Cas const table[] = {
        { "c:\\Users\\x\\AppData\\Local", "C:\\Temp", true },
        { "C:\\", "D:\\Temp", false },
        { "\\\\serveur\\partage\\x", "\\\\SERVEUR\\Partage\\y", true },
        { "\\\\serveur\\a\\x", "\\\\serveur\\b\\x", false },
        { "//serveur/partage/x", "\\\\serveur\\partage", true },
        { "C:\\x", "\\\\serveur\\c", false },
        { "", "", true },
        { "dossier\\a", "dossier\\b", true },
    };
    for (auto const& [a, b, attendu] : table) {
        SCOPED_TRACE(a + " | " + b);
        EXPECT_EQ(kelo::meme_volume_windows(a, b), attendu);
    }
}

TEST(MesurerEspace, MesureLeDossierExistantLePlusProche)
{
    OublierBesoin oublier;
    DossierTemporaire dossier;
    // Keeps the temporary folder on the same volume as the installation, so one volume is listed
    // instead of two.
    VariableTemporaire tmp("TMPDIR", dossier.chemin().string());
    // A requirement of zero makes the result sufficient whatever the machine has free.
    RequisForce requis("0");
    auto espace = kelo::mesurer_espace(dossier / "pas/encore/cree");
    ASSERT_EQ(espace.volumes.size(), 1u);
    // The three missing levels are climbed, and the folder reported is the one really measured,
    // not the one asked for.
    EXPECT_EQ(espace.volumes[0].dossier, dossier.chemin().string());
    EXPECT_FALSE(espace.volumes[0].temporaire);
    EXPECT_EQ(espace.volumes[0].requis, 0u);
    ASSERT_TRUE(espace.volumes[0].disponible);
    EXPECT_GT(*espace.volumes[0].disponible, 0u);
    EXPECT_TRUE(espace.suffisant);
    EXPECT_EQ(espace.manque, 0u);
}

TEST(MesurerEspace, ManqueEstLEcartAuRequis)
{
    OublierBesoin oublier;
    DossierTemporaire dossier;
    VariableTemporaire tmp("TMPDIR", dossier.chemin().string());
    // No disk has this much free, so the shortage is certain and its exact size can be checked
    // against the reported free space.
    RequisForce requis(std::to_string(maximum));
    auto espace = kelo::mesurer_espace(dossier.chemin());
    ASSERT_EQ(espace.volumes.size(), 1u);
    ASSERT_TRUE(espace.volumes[0].disponible);
    EXPECT_FALSE(espace.suffisant);
    EXPECT_EQ(espace.manque, maximum - *espace.volumes[0].disponible);
}

TEST(MesurerEspace, UnBesoinAppriSRemplaceLeRequisPlusPetit)
{
    OublierBesoin oublier;
    DossierTemporaire dossier;
    VariableTemporaire tmp("TMPDIR", dossier.chemin().string());
    RequisForce requis("5000");
    EXPECT_EQ(kelo::mesurer_espace(dossier.chemin()).volumes[0].requis, 5000u);

    // The largest possible value is planted first: if the new need were merged by taking the
    // larger of the two, this one would remain and the test would fail.
    kelo::besoin_espace_appris().avec([](auto& valeur) { valeur = maximum; });
    // The folder does not exist yet, so the free space is taken from its nearest existing
    // ancestor.
    kelo::retenir_besoin_espace(dossier / "pas/cree");
    auto appris = kelo::besoin_espace_appris().copie();
    ASSERT_TRUE(appris);
    // It replaces the earlier need, even a larger one: free space plus the margin.
    auto libre = kelo::plateforme::espace_libre(dossier.chemin());
    ASSERT_TRUE(libre);
    EXPECT_LT(*appris, maximum);
    // Other programs may write to the disk between the two measures, hence a tolerance of 200 MB
    // around free space plus 1 GB.
    EXPECT_NEAR(static_cast<double>(*appris), static_cast<double>(*libre + 1'000'000'000), 200e6);
    // The learned need exceeds the forced 5000, so it becomes the requirement.
    EXPECT_EQ(kelo::mesurer_espace(dossier.chemin()).volumes[0].requis, *appris);

    // A need below the requirement does not lower it.
    kelo::besoin_espace_appris().avec([](auto& valeur) { valeur = 10; });
    EXPECT_EQ(kelo::mesurer_espace(dossier.chemin()).volumes[0].requis, 5000u);
    OublierBesoin::vider();
    // With the learned need forgotten, the override file decides alone again.
    EXPECT_EQ(kelo::mesurer_espace(dossier.chemin()).volumes[0].requis, 5000u);
}

TEST(MesurerEspace, UnDossierTemporaireSurUnAutreVolumeEstMesureAussi)
{
    OublierBesoin oublier;
    // Eight mebibytes on a file system of its own: a different volume from the installation
    // folder, and far too small for the default requirement.
    VolumeSepare volume("8m");
    if (!volume.monte)
        GTEST_SKIP() << volume.raison;
    DossierTemporaire installation;
    RequisForce petit("4096");
    // These subfolders are not created, so the volume's own folder is the one expected in the
    // answer.
    VariableTemporaire tmp("TMPDIR", (volume.dossier / "sous/dossier").string());
    // Optional so that it can end in the middle of the test. While it lives, it hides the variable
    // set by petit and the default applies; reset() brings petit's 4096 back.
    std::optional<VariableTemporaire> sans;
    sans.emplace("KELO_DESKTOP_ESPACE_REQUIS_FICHIER", std::nullopt);

    auto espace = kelo::mesurer_espace(installation / "Programs/Kelo");
    ASSERT_EQ(espace.volumes.size(), 2u);
    EXPECT_EQ(espace.volumes[0].dossier, installation.chemin().string());
    EXPECT_EQ(espace.volumes[0].requis, 3'000'000'000u);
    EXPECT_FALSE(espace.volumes[0].temporaire);
    EXPECT_EQ(espace.volumes[1].dossier, volume.dossier.chemin().string());
    // The temporary volume is asked for 500,000,000 bytes, not for the full 3,000,000,000 of the
    // installation volume.
    EXPECT_EQ(espace.volumes[1].requis, 500'000'000u);
    EXPECT_TRUE(espace.volumes[1].temporaire);
    ASSERT_TRUE(espace.volumes[1].disponible);
    EXPECT_LE(*espace.volumes[1].disponible, 8u * 1024 * 1024);
    // Cannot go below zero: the volume holds 8,388,608 bytes at most, so at least 491,611,392 are
    // missing.
    std::uint64_t manque_tmp = 500'000'000u - *espace.volumes[1].disponible;
    // The values are unsigned, so the subtraction is made only when the free space is below the
    // requirement; otherwise it would wrap to a huge shortage.
    std::uint64_t manque_installation = espace.volumes[0].disponible && *espace.volumes[0].disponible < 3'000'000'000u
        ? 3'000'000'000u - *espace.volumes[0].disponible
        : 0;
    // The worst volume gives the figure. The shortages are not added, since space freed on one
    // volume does not help the other.
    EXPECT_EQ(espace.manque, std::max(manque_tmp, manque_installation));
    EXPECT_FALSE(espace.suffisant);

    // A small requirement is kept as it is on the temporary volume too.
    sans.reset();
    espace = kelo::mesurer_espace(installation / "Programs/Kelo");
    ASSERT_EQ(espace.volumes.size(), 2u);
    EXPECT_EQ(espace.volumes[1].requis, 4096u);
    EXPECT_TRUE(espace.suffisant);
}

TEST(Deplacer, CopiePuisEfface_EntreDeuxVolumes)
{
    VolumeSepare volume("8m");
    if (!volume.monte)
        GTEST_SKIP() << volume.raison;
    DossierTemporaire disque;
    kelo::tests::ecrire(volume.dossier / "git/cmd/git", "programme");
    kelo::tests::ecrire(volume.dossier / "git/etc/config", "[core]");
    // A relative link inside the moved folder, to check that the copy recreates the link instead
    // of following it.
    fs::create_symlink("cmd/git", volume.dossier / "git/lien");
    kelo::tests::ecrire(volume.dossier / "seul.txt", "un fichier");

    struct Cas {
        std::string nom;
        fs::path source;
        fs::path cible;
    };
    // A folder and a lone file, because a rename cannot cross volumes and each must then be copied
    // in its own way.
    Cas const table[] = {
        { "dossier", volume.dossier / "git", disque / "git" },
        { "fichier", volume.dossier / "seul.txt", disque / "seul.txt" },
    };
    for (auto const& [nom, source, cible] : table) {
        SCOPED_TRACE(nom);
        auto resultat = kelo::plateforme::deplacer(source, cible);
        ASSERT_TRUE(resultat) << resultat.error().pour_journal();
        // Asks about the entry itself without following it, so a broken link left behind would be
        // noticed too.
        EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
        // The target's name with ".deplacement" added must not remain once the move is over.
        EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(cible.string() + ".deplacement"))));
    }
    EXPECT_EQ(kelo::tests::lire(disque / "git/cmd/git"), "programme");
    EXPECT_EQ(kelo::tests::lire(disque / "git/etc/config"), "[core]");
    EXPECT_TRUE(fs::is_symlink(disque / "git/lien"));
    EXPECT_EQ(kelo::tests::lire(disque / "seul.txt"), "un fichier");

    // A failed copy leaves the source whole and no partial copy.
    kelo::tests::ecrire(disque / "gros/a", std::string(6 * 1024 * 1024, 'a'));
    kelo::tests::ecrire(disque / "gros/b", std::string(6 * 1024 * 1024, 'b'));
    auto plein = kelo::plateforme::deplacer(disque / "gros", volume.dossier / "gros");
    ASSERT_FALSE(plein);
    // The error must keep the system's wording, by which a full disk is recognised.
    EXPECT_TRUE(kelo::est_disque_plein(plein.error().message())) << plein.error().message();
    // The source may be removed only after a complete copy, so it must be intact here.
    EXPECT_EQ(fs::file_size(disque / "gros/b"), 6u * 1024 * 1024);
    EXPECT_FALSE(fs::exists(volume.dossier / "gros.deplacement"));
    EXPECT_FALSE(fs::exists(volume.dossier / "gros"));
}

TEST(Deplacer, RenommeSurLeMemeVolume)
{
    DossierTemporaire dossier;
    kelo::tests::ecrire(dossier / "a/f", "f");
    ASSERT_TRUE(kelo::plateforme::deplacer(dossier / "a", dossier / "b"));
    EXPECT_EQ(kelo::tests::lire(dossier / "b/f"), "f");
    auto absent = kelo::plateforme::deplacer(dossier / "nulle-part", dossier / "c");
    ASSERT_FALSE(absent);
    // A missing source is reported with the system's text and number, not turned into a copy
    // attempt.
    EXPECT_EQ(absent.error().message(), "No such file or directory (os error 2)");
}

TEST(VerifierEspace, RepondLaMesureAvecSesClesDansLOrdre)
{
    OublierBesoin oublier;
    DossierTemporaire dossier;
    VariableTemporaire tmp("TMPDIR", dossier.chemin().string());
    RequisForce requis("1234");
    // The installation folder is not created, so the answer below names the temporary folder above
    // it.
    kelo::Etat etat(kelo::Chemins { .dossier_installation = dossier / "Programs/Kelo" });
    auto reponse = kelo::verifier_espace(etat);
    ASSERT_TRUE(reponse);
    std::vector<std::string> cles;
    for (auto const& [cle, valeur] : reponse->items())
        cles.push_back(cle);
    // The page receives these keys in this order; they are compared as a list so that a reordering
    // fails as well as a missing key.
    EXPECT_EQ(cles, (std::vector<std::string> { "suffisant", "manque", "volumes" }));
    EXPECT_EQ((*reponse)["suffisant"], true);
    EXPECT_EQ((*reponse)["manque"], 0);
    ASSERT_EQ((*reponse)["volumes"].size(), 1u);
    auto const& volume = (*reponse)["volumes"][0];
    cles.clear();
    for (auto const& [cle, valeur] : volume.items())
        cles.push_back(cle);
    EXPECT_EQ(cles, (std::vector<std::string> { "dossier", "disponible", "requis", "temporaire" }));
    EXPECT_EQ(volume["dossier"], dossier.chemin().string());
    // The amount depends on the machine, so its type is checked and not its value.
    EXPECT_TRUE(volume["disponible"].is_number_unsigned());
    EXPECT_EQ(volume["requis"], 1234);
    EXPECT_EQ(volume["temporaire"], false);

    // Unknown free space is written as null, which differs from 0, a full disk. Leaving out
    // temporaire also shows that it defaults to false.
    kelo::EspaceDisque inconnu { .suffisant = true, .manque = 0, .volumes = { { .dossier = "/x", .disponible = std::nullopt, .requis = 5 } } };
    EXPECT_EQ(kelo::json_compact(kelo::en_json(inconnu)),
        R"({"suffisant":true,"manque":0,"volumes":[{"dossier":"/x","disponible":null,"requis":5,"temporaire":false}]})");
}
