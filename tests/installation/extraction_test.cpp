/*
 * Builds small tar.gz archives in memory and checks what their extraction writes, refuses or
 * skips. The path is the same nearly throughout: the bytes go to a file, verifier_archive compares
 * their digest and returns a handle, and extraire_archive unpacks from that handle. Extraction
 * needs this order, since it takes the verified handle and not a path. The head folder named after
 * the version is stripped from each name, and a project file must be found at the top. The cases
 * cover hostile names, links, damaged streams, locales, cancellation, a swapped file and a full
 * disk.
 */
#include "installation/archive.h"
#include "installation/espace.h"
#include "installation/extraction.h"
#include "installation/telechargement.h"
#include "outils/archives.h"
#include "outils/dossier_temporaire.h"
#include <clocale>
#include <filesystem>
#include "installation/controle.h"
#include <gtest/gtest.h>
#include <random>

namespace fs = std::filesystem;
using kelo::tests::EntreeTar;

namespace {

constexpr char const* version = "0.9.3";
// The two refusals differ by where the name fails: this one is for a bad path below the right head
// folder, the next for a name that is not under that folder at all.
constexpr char const* refus = "Chemin refusé dans l’archive : ";
constexpr char const* inattendu = "Contenu d’archive inattendu : ";
constexpr char const* incomplete = "Archive incomplète : pyproject.toml absent.";

// Type '0' is a regular file in the tar format, and '5' below is a directory.
EntreeTar fichier(std::string nom, std::string contenu = "x")
{
    return EntreeTar { .nom = std::move(nom), .type = '0', .contenu = std::move(contenu) };
}

EntreeTar dossier(std::string nom) { return EntreeTar { .nom = std::move(nom), .type = '5', .mode = 0755 }; }

// Extraction ends in the "incomplete" error without this entry, so archives that test something
// else include it.
EntreeTar projet() { return fichier("kelo-0.9.3/pyproject.toml", "[project]\nname = \"kelo\"\n"); }

// Writes the archive, trusts it by its own digest and unpacks it into a fresh "cible".
struct Extraction {
    kelo::tests::DossierTemporaire dossier;
    // Declared after the folder because its value is built from it.
    fs::path cible = dossier / "cible";

    // The digest is computed from the very bytes written, so verification passes even for damaged
    // archives, and a failure comes from the unpacking under test.
    kelo::Resultat<void> extraire(std::string const& octets, std::string const& version_demandee = version)
    {
        kelo::tests::ecrire(dossier / "archive.tar.gz", octets);
        // Harmless if the folder exists: a test may put files in it beforehand to see them
        // replaced.
        fs::create_directories(cible);
        auto verifiee = kelo::verifier_archive(dossier / "archive.tar.gz", kelo::tests::sha256(octets), "différente");
        if (!verifiee)
            return std::unexpected(verifiee.error());
        return kelo::extraire_archive(*verifiee, cible, version_demandee);
    }
};

// Looks at the entry itself, so a link to a missing target still counts as present. An error other
// than "not found" also counts as present, which makes a check for absence fail rather than pass
// by accident.
bool present(fs::path const& chemin)
{
    std::error_code code;
    return fs::symlink_status(chemin, code).type() != fs::file_type::not_found;
}

}

TEST(PlacerEntree, SuitLesReglesDuDossierDeTete)
{
    struct Cas {
        std::string nom;
        // Absent means the entry is skipped without error, as for the head folder itself; a
        // refusal is told by the next field instead.
        std::optional<std::string> reste; // absent: skipped
        std::string erreur;               // non-empty: refused with this message
        bool projet = false;
    };
    // Backslashes become slashes before the rules apply, so "kelo-0.9.3\..\x" is refused and
    // quoted with slashes. What follows the head folder may not start with a slash, hold a colon
    // or have ".." as a whole component; "a..b" is an ordinary name. The head must match exactly,
    // case included. Bytes that are not UTF-8 become U+FFFD, both in the path and in the message.
    Cas const table[] = {
        { "kelo-0.9.3/", std::nullopt, "" },
        { "kelo-0.9.3", std::nullopt, "" },
        { "kelo-0.9.3///", std::nullopt, std::string(refus) + "kelo-0.9.3///" },
        { "kelo-0.9.3/pyproject.toml", "pyproject.toml", "", true },
        { "kelo-0.9.3\\pyproject.toml", "pyproject.toml", "", true },
        { "kelo-0.9.3/src/app/main.py", "src/app/main.py", "" },
        { "kelo-0.9.3/a/./b", "a/./b", "" },
        { "kelo-0.9.3/a..b", "a..b", "" },
        { "kelo-0.9.3/sub/pyproject.toml", "sub/pyproject.toml", "" },
        { "kelo-0.9.3/PyProject.toml", "PyProject.toml", "" },
        { "kelo-0.9.3//", std::nullopt, std::string(refus) + "kelo-0.9.3//" },
        { "kelo-0.9.3//etc/x", std::nullopt, std::string(refus) + "kelo-0.9.3//etc/x" },
        { "kelo-0.9.3/../x", std::nullopt, std::string(refus) + "kelo-0.9.3/../x" },
        { "kelo-0.9.3/a/../../x", std::nullopt, std::string(refus) + "kelo-0.9.3/a/../../x" },
        { "kelo-0.9.3/..", std::nullopt, std::string(refus) + "kelo-0.9.3/.." },
        { "kelo-0.9.3/a/..", std::nullopt, std::string(refus) + "kelo-0.9.3/a/.." },
        { "kelo-0.9.3\\..\\x", std::nullopt, std::string(refus) + "kelo-0.9.3/../x" },
        { "kelo-0.9.3/C:/x", std::nullopt, std::string(refus) + "kelo-0.9.3/C:/x" },
        { "kelo-0.9.3/file:stream", std::nullopt, std::string(refus) + "kelo-0.9.3/file:stream" },
        { "./kelo-0.9.3/pyproject.toml", std::nullopt, std::string(inattendu) + "./kelo-0.9.3/pyproject.toml" },
        { "kelo-0.9.4/pyproject.toml", std::nullopt, std::string(inattendu) + "kelo-0.9.4/pyproject.toml" },
        { "KELO-0.9.3/x", std::nullopt, std::string(inattendu) + "KELO-0.9.3/x" },
        { "/etc/passwd", std::nullopt, std::string(inattendu) + "/etc/passwd" },
        { "kelo-0.9.3x/y", std::nullopt, std::string(inattendu) + "kelo-0.9.3x/y" },
        { "kelo-0.9.3/\xff.txt", "\xEF\xBF\xBD.txt", "" },
        { "\xffkelo", std::nullopt, std::string(inattendu) + "\xEF\xBF\xBDkelo" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        auto place = kelo::placer_entree(cas.nom, version);
        if (!cas.erreur.empty()) {
            ASSERT_FALSE(place);
            EXPECT_EQ(place.error().message(), cas.erreur);
            continue;
        }
        ASSERT_TRUE(place) << place.error().message();
        EXPECT_EQ(place->reste, cas.reste);
        // Set for the exact name at the top alone: a copy in a subfolder or another case does not
        // count.
        EXPECT_EQ(place->fichier_projet, cas.projet);
    }
}

TEST(ExtraireArchive, DeplieLaVersionSansSonDossierDeTete)
{
    // The fixed seed gives the same bytes on each run.
    std::mt19937 alea(7);
    // Random bytes barely compress, so the stream stays large. The extra 17 bytes leave the last
    // 512-byte tar block partly filled, and its padding must not end up in the file.
    std::string gros(3 * 1024 * 1024 + 17, '\0');
    for (auto& c : gros)
        c = static_cast<char>(alea());
    EntreeTar programme = fichier("kelo-0.9.3/bin/outil", "#!/bin/sh\n");
    programme.mode = 0755;

    Extraction extraction;
    auto resultat = extraction.extraire(kelo::tests::archive({
        dossier("kelo-0.9.3/"),
        projet(),
        fichier("kelo-0.9.3/src/app/main.py", "print('ok')\n"),
        fichier("kelo-0.9.3/donnees/gros.bin", gros),
        programme,
        dossier("kelo-0.9.3/vide/"),
    }));
    ASSERT_TRUE(resultat) << resultat.error().pour_journal();
    fs::path const& cible = extraction.cible;
    EXPECT_EQ(kelo::tests::lire(cible / "pyproject.toml"), "[project]\nname = \"kelo\"\n");
    EXPECT_EQ(kelo::tests::lire(cible / "src/app/main.py"), "print('ok')\n");
    EXPECT_EQ(kelo::tests::lire(cible / "donnees/gros.bin"), gros);
    // The folder has no file in it, so it can only come from its own entry.
    EXPECT_TRUE(fs::is_directory(cible / "vide"));
    EXPECT_FALSE(present(cible / "kelo-0.9.3"));
    // The execute bit must follow the archive: kept for the file marked 0755, missing from the
    // ordinary one just below.
    EXPECT_NE(fs::status(cible / "bin/outil").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(cible / "src/app/main.py").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(ExtraireArchive, RefuseOuPasseLesEntreesHostiles)
{
    struct Cas {
        std::string nom;
        EntreeTar entree;
        std::string erreur;             // empty: the extraction succeeds
        std::vector<std::string> absents; // nothing may exist there afterwards
    };
    // The 120 letters make the name longer than the 100-byte name field of a tar header, so it has
    // to travel in a GNU or pax extension. The path rules must then see the long name, not a
    // shortened one.
    std::string long_dedans = "kelo-0.9.3/" + std::string(120, 'a') + "/fichier.py";
    std::string long_dehors = "kelo-0.9.3/" + std::string(120, 'a') + "/../../../dehors.txt";
    EntreeTar pax_dedans = fichier(long_dedans, "pax");
    pax_dedans.nom_long = EntreeTar::NomLong::Pax;
    EntreeTar pax_dehors = fichier(long_dehors, "pax");
    pax_dehors.nom_long = EntreeTar::NomLong::Pax;

    // Two outcomes are expected. Links, devices and pipes are skipped, whatever they point to, and
    // the extraction goes on; a bad name stops it with an error. In both cases the listed paths
    // must not exist, some of them outside the target.
    Cas const table[] = {
        { "lien dur", { .nom = "kelo-0.9.3/dur", .type = '1', .lien = "kelo-0.9.3/pyproject.toml" }, "", { "cible/dur" } },
        { "lien dur hors de l'archive", { .nom = "kelo-0.9.3/dur", .type = '1', .lien = "/etc/passwd" }, "", { "cible/dur" } },
        { "lien symbolique", { .nom = "kelo-0.9.3/sym", .type = '2', .lien = "/etc/passwd" }, "", { "cible/sym" } },
        { "lien symbolique puis fichier dessous", { .nom = "kelo-0.9.3/sym", .type = '2', .lien = ".." }, "", { "cible/sym" } },
        { "périphérique caractère", { .nom = "kelo-0.9.3/tty", .type = '3' }, "", { "cible/tty" } },
        { "périphérique bloc", { .nom = "kelo-0.9.3/disque", .type = '4' }, "", { "cible/disque" } },
        { "fifo", { .nom = "kelo-0.9.3/tube", .type = '6' }, "", { "cible/tube" } },
        { "chemin absolu", fichier("/tmp/kelo-absolu"), std::string(inattendu) + "/tmp/kelo-absolu", { "cible/apres.txt" } },
        { "remontée", fichier("kelo-0.9.3/../dehors.txt"), std::string(refus) + "kelo-0.9.3/../dehors.txt",
            { "dehors.txt", "cible/apres.txt" } },
        { "remontée en barres obliques inverses", fichier("kelo-0.9.3\\..\\dehors.txt"),
            std::string(refus) + "kelo-0.9.3/../dehors.txt", { "dehors.txt", "cible/apres.txt" } },
        { "racine après le préfixe", fichier("kelo-0.9.3//tmp/x"), std::string(refus) + "kelo-0.9.3//tmp/x",
            { "cible/apres.txt" } },
        { "lecteur", fichier("kelo-0.9.3/C:/x"), std::string(refus) + "kelo-0.9.3/C:/x", { "cible/C:", "cible/apres.txt" } },
        { "nom long GNU dedans", fichier(long_dedans, "gnu"), "", {} },
        { "nom long pax dedans", pax_dedans, "", {} },
        { "nom long GNU qui remonte", fichier(long_dehors), std::string(refus) + long_dehors, { "dehors.txt", "cible/apres.txt" } },
        { "nom long pax qui remonte", pax_dehors, std::string(refus) + long_dehors, { "dehors.txt", "cible/apres.txt" } },
        { "nom non UTF-8", fichier("kelo-0.9.3/\xe9t\xe9.txt", "latin-1"), "", { "cible/\xe9t\xe9.txt" } },
        { "nom non UTF-8 hors du dossier", fichier("\xe9t\xe9/x"), std::string(inattendu) + "\xEF\xBF\xBDt\xEF\xBF\xBD/x",
            { "cible/apres.txt" } },
        { "autre version", fichier("kelo-0.9.4/x"), std::string(inattendu) + "kelo-0.9.4/x", { "cible/x", "cible/apres.txt" } },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        Extraction extraction;
        // The tested entry sits between two good ones. The last file shows whether the extraction
        // went on, and the first shows that what was already written is kept.
        auto resultat = extraction.extraire(kelo::tests::archive({ projet(), cas.entree, fichier("kelo-0.9.3/apres.txt") }));
        if (cas.erreur.empty()) {
            ASSERT_TRUE(resultat) << resultat.error().pour_journal();
            EXPECT_TRUE(fs::exists(extraction.cible / "apres.txt"));
        } else {
            ASSERT_FALSE(resultat);
            EXPECT_EQ(resultat.error().message(), cas.erreur);
            // What came before the refusal stays.
            EXPECT_TRUE(fs::exists(extraction.cible / "pyproject.toml"));
        }
        // The paths start from the folder that holds "cible", so "dehors.txt" is where a name
        // climbing one level would have landed.
        for (auto const& absent : cas.absents)
            EXPECT_FALSE(present(extraction.dossier / absent)) << absent;
    }
    Extraction extraction;
    ASSERT_TRUE(extraction.extraire(kelo::tests::archive({ projet(), fichier(long_dedans, "gnu") })));
    // The prefix "kelo-0.9.3/" is 11 characters long, so this leaves the path as it is on disk.
    EXPECT_EQ(kelo::tests::lire(extraction.cible / long_dedans.substr(11)), "gnu");
    Extraction latin;
    ASSERT_TRUE(latin.extraire(kelo::tests::archive({ projet(), fichier("kelo-0.9.3/\xe9t\xe9.txt", "latin-1") })));
    // Each invalid byte is replaced on its own: the two \xe9 give two U+FFFD around the "t".
    EXPECT_EQ(kelo::tests::lire(latin.cible / "\xEF\xBF\xBDt\xEF\xBF\xBD.txt"), "latin-1");
}

TEST(ExtraireArchive, GardeLesNomsUtf8QuelQueSoitLeLocale)
{
    // The program runs under the user's locale once the window toolkit set it; tests under "C".
    std::string ancien = std::setlocale(LC_ALL, nullptr);
    for (char const* locale : { "C", "C.UTF-8" }) {
        SCOPED_TRACE(locale);
        // A locale missing from the machine is passed over instead of failing the test.
        if (!std::setlocale(LC_ALL, locale))
            continue;
        std::string long_nom = "kelo-0.9.3/" + std::string(110, 'd') + "/\xc3\xa9t\xc3\xa9.py";
        EntreeTar pax = fichier(long_nom, "pax");
        pax.nom_long = EntreeTar::NomLong::Pax;
        Extraction extraction;
        // Three ways for a name to arrive: UTF-8 in the header, UTF-8 in a pax record, and a raw
        // invalid byte. None may depend on the locale for its conversion.
        auto resultat = extraction.extraire(kelo::tests::archive({ projet(), fichier("kelo-0.9.3/\xc3\xa9t\xc3\xa9.txt", "ustar"),
            pax, fichier("kelo-0.9.3/\xff.bin", "brut") }));
        ASSERT_TRUE(resultat) << resultat.error().pour_journal();
        EXPECT_EQ(kelo::tests::lire(extraction.cible / "\xc3\xa9t\xc3\xa9.txt"), "ustar");
        EXPECT_EQ(kelo::tests::lire(extraction.cible / long_nom.substr(11)), "pax");
        EXPECT_EQ(kelo::tests::lire(extraction.cible / "\xEF\xBF\xBD.bin"), "brut");
    }
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, ancien.c_str());
}

TEST(ExtraireArchive, ExigeLeFichierProjetAuSommet)
{
    struct Cas {
        std::string nom;
        std::vector<EntreeTar> entrees;
        bool reussi;
    };
    // The project file is looked for by its exact name directly under the head folder, after
    // backslashes are converted. An archive with no entry at all fails the same way as one that
    // has other files.
    Cas const table[] = {
        { "archive vide", {}, false },
        { "dossier de tête seul", { dossier("kelo-0.9.3/") }, false },
        { "projet dans un sous-dossier", { fichier("kelo-0.9.3/sub/pyproject.toml") }, false },
        { "autre casse", { fichier("kelo-0.9.3/PyProject.toml") }, false },
        { "barres obliques inverses", { fichier("kelo-0.9.3\\pyproject.toml") }, true },
        { "lien symbolique du même nom", { { .nom = "kelo-0.9.3/pyproject.toml", .type = '2', .lien = "/etc/passwd" } }, true },
        { "dossier de tête sans barre", { dossier("kelo-0.9.3"), projet() }, true },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        Extraction extraction;
        auto resultat = extraction.extraire(kelo::tests::archive(cas.entrees));
        if (cas.reussi) {
            EXPECT_TRUE(resultat) << resultat.error().pour_journal();
        } else {
            ASSERT_FALSE(resultat);
            EXPECT_EQ(resultat.error().message(), incomplete);
        }
    }
    Extraction lien;
    ASSERT_TRUE(lien.extraire(kelo::tests::archive({ { .nom = "kelo-0.9.3/pyproject.toml", .type = '2', .lien = "/etc/passwd" } })));
    // The link is skipped like other links, so nothing is written under that name.
    EXPECT_FALSE(present(lien.cible / "pyproject.toml"));
}

TEST(ExtraireArchive, EchoueSurUnFluxAbime)
{
    std::string bonne = kelo::tests::archive({ projet(), fichier("kelo-0.9.3/a.txt", std::string(100000, 'a')) });
    std::string crc = bonne;
    // A gzip member ends with four bytes of CRC and four of length. The sixth byte from the end is
    // therefore the third of the CRC: the data still inflates, and only the checksum can reveal
    // the damage.
    crc[crc.size() - 6] ^= 0x55; // inside the CRC-32 of the trailer
    struct Cas {
        std::string nom;
        std::string octets;
    };
    // Cutting four bytes removes just the length field, after the whole content has been read, so
    // the reader must check the end of the stream as well. The last case is valid gzip around
    // something that is not a tar.
    Cas const table[] = {
        { "tronquée", bonne.substr(0, bonne.size() / 2) },
        { "sans fin de membre", bonne.substr(0, bonne.size() - 4) },
        { "CRC faux", crc },
        { "pas du gzip", kelo::tests::tar({ projet() }) },
        { "fichier vide", "" },
        { "gzip d'autre chose", kelo::tests::gzip(std::string(3000, 'z')) },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        Extraction extraction;
        auto resultat = extraction.extraire(cas.octets);
        ASSERT_FALSE(resultat);
        // The error has to tell of the damaged stream. Reporting a missing project file would mean
        // that the damage was taken for a normal end.
        EXPECT_NE(resultat.error().message(), incomplete);
        EXPECT_FALSE(resultat.error().message().empty());
    }
}

TEST(ExtraireArchive, LitPlusieursMembresGzip)
{
    std::string flux = kelo::tests::tar({ projet(), fichier("kelo-0.9.3/b.txt", std::string(70000, 'b')) });
    // The project entry takes two blocks of 512 bytes, header and content, and the next header a
    // third. The cut at 1536 thus falls between the header of b.txt and its data.
    std::size_t moitie = 512 * 3;
    // Gzip allows members to follow one another; a reader that stopped after the first would lose
    // the content of b.txt.
    std::string octets = kelo::tests::gzip(flux.substr(0, moitie)) + kelo::tests::gzip(flux.substr(moitie));
    Extraction extraction;
    auto resultat = extraction.extraire(octets);
    ASSERT_TRUE(resultat) << resultat.error().pour_journal();
    EXPECT_EQ(kelo::tests::lire(extraction.cible / "b.txt"), std::string(70000, 'b'));
}

TEST(ExtraireArchive, RemplaceUnFichierExistant)
{
    Extraction extraction;
    // The old file has 5000 bytes and the new one 24, so bytes left over from an overwrite without
    // truncation would show up in the comparison.
    kelo::tests::ecrire(extraction.cible / "pyproject.toml", std::string(5000, 'v'));
    ASSERT_TRUE(extraction.extraire(kelo::tests::archive({ projet() })));
    EXPECT_EQ(kelo::tests::lire(extraction.cible / "pyproject.toml"), "[project]\nname = \"kelo\"\n");
}

TEST(ExtraireArchive, UneAnnulationArreteAvantLEntreeSuivante)
{
    kelo::tests::DossierTemporaire dossier;
    std::string octets = kelo::tests::archive({ projet(), fichier("kelo-0.9.3/a.txt", "a") });
    kelo::tests::ecrire(dossier / "kelo-0.9.3.tar.gz", octets);
    auto verifiee = kelo::verifier_archive(dossier / "kelo-0.9.3.tar.gz", kelo::tests::sha256(octets), "différente");
    ASSERT_TRUE(verifiee);
    fs::create_directories(dossier / "cible");
    kelo::Signal annulation;
    // Fired before the call, so the signal has to be seen before the first entry is written; the
    // empty folder below proves it.
    annulation.declencher();
    auto resultat = kelo::extraire_archive(*verifiee, dossier / "cible", version, &annulation);
    ASSERT_FALSE(resultat);
    EXPECT_TRUE(kelo::est_annulation(resultat.error())) << resultat.error().pour_journal();
    EXPECT_TRUE(fs::is_empty(dossier / "cible"));
    // The same verified archive works again with a signal that has not fired: the cancelled
    // attempt used up nothing.
    kelo::Signal libre;
    EXPECT_TRUE(kelo::extraire_archive(*verifiee, dossier / "cible", version, &libre));
    EXPECT_EQ(kelo::tests::lire(dossier / "cible" / "a.txt"), "a");
}

TEST(ExtraireArchive, LitLeFichierQuiAEteVerifie)
{
    // Whatever happens to the path after the check, what is unpacked is what was hashed.
    kelo::tests::DossierTemporaire dossier;
    std::string saine = kelo::tests::archive({ projet(), fichier("kelo-0.9.3/sain.txt", "sain") });
    // Its second entry would be refused, so reading the wrong file could not go unnoticed.
    std::string hostile = kelo::tests::archive({ projet(), fichier("kelo-0.9.3/../hostile.txt", "hostile") });
    kelo::tests::ecrire(dossier / "kelo-0.9.3.tar.gz", saine);
    auto verifiee = kelo::verifier_archive(dossier / "kelo-0.9.3.tar.gz", kelo::tests::sha256(saine), "différente");
    ASSERT_TRUE(verifiee);
    // Removing first makes the next write create a new file. The verified handle stays on the old
    // one, which keeps its content as long as it is open.
    fs::remove(dossier / "kelo-0.9.3.tar.gz");
    kelo::tests::ecrire(dossier / "kelo-0.9.3.tar.gz", hostile);
    fs::create_directories(dossier / "cible");
    auto resultat = kelo::extraire_archive(*verifiee, dossier / "cible", version);
    ASSERT_TRUE(resultat) << resultat.error().pour_journal();
    EXPECT_EQ(kelo::tests::lire(dossier / "cible/sain.txt"), "sain");
    // Twice from the same handle: each reader starts at the beginning.
    ASSERT_TRUE(kelo::extraire_archive(*verifiee, dossier / "cible", version));

    // The path now leads to the other archive, so its digest no longer matches; the caller's own
    // text comes back as the error.
    auto refusee = kelo::verifier_archive(dossier / "kelo-0.9.3.tar.gz", kelo::tests::sha256(saine), "Empreinte différente.");
    ASSERT_FALSE(refusee);
    EXPECT_EQ(refusee.error().message(), "Empreinte différente.");
}

TEST(ExtraireArchive, UnDisquePleinSeLitCommeTel)
{
    // One mebibyte against a file of three. The archive itself is stored elsewhere, so the volume
    // fills up during the unpacking.
    kelo::tests::VolumeTmpfs volume("1m");
    if (!volume.monte)
        GTEST_SKIP() << volume.raison;
    kelo::tests::DossierTemporaire dossier;
    std::string octets = kelo::tests::archive({ projet(), fichier("kelo-0.9.3/gros.bin", std::string(3 * 1024 * 1024, 'g')) });
    kelo::tests::ecrire(dossier / "a.tar.gz", octets);
    auto verifiee = kelo::verifier_archive(dossier / "a.tar.gz", kelo::tests::sha256(octets), "différente");
    ASSERT_TRUE(verifiee);
    auto resultat = kelo::extraire_archive(*verifiee, volume.dossier.chemin(), version);
    ASSERT_FALSE(resultat);
    EXPECT_EQ(resultat.error().message(), "No space left on device (os error 28)");
    // The log form of the error must be recognised too, not just the bare message.
    EXPECT_TRUE(kelo::est_disque_plein(resultat.error().pour_journal()));
}
