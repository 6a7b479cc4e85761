/*
 * Checks how the agent's installation is found on disk: which version texts are accepted, how
 * current.txt is read, and how these lead to a program path or to a French sentence saying what is
 * missing. Disque builds a throwaway installation in the style a row asks for, whatever the host,
 * and localiser_kelo receives PATH as an argument. The exiger_kelo test instead goes through the
 * process's own PATH variable, which it clears first. The last tests cover the helpers for PATH
 * lists, path comparison and launcher scripts.
 */
#include "agent/decouverte.h"
#include "agent/version.h"
#include "outils/dossier_temporaire.h"
#include "plateforme/style_chemins.h"
#include <functional>
#include <gtest/gtest.h>

using namespace kelo;
using kelo::tests::DossierTemporaire;
using kelo::tests::ecrire;
namespace fs = std::filesystem;

TEST(VersionValide, SuitLaRegle)
{
    struct Cas {
        std::string texte;
        bool attendu;
    };
    // The accepted rows have two to four parts between dots: 7 has one and 1.2.3.4.5 has five, so
    // both fail. An empty part fails at the start, in the middle or at the end. Letters and
    // hyphens pass in a later part, as in 1.2.3-rc1, but underscore, plus, space and é do not, and
    // a leading v is refused.
    Cas const table[] = {
        { "0.9", true },
        { "0.9.3", true },
        { "1.2.3.4", true },
        { "1.2.3-rc1", true },
        { "2.0.beta", true },
        { "0.9.x-1", true },
        { "", false },
        { "7", false },
        { "latest", false },
        { "1.2.3.4.5", false },
        { "1..2", false },
        { ".1.2", false },
        { "1.2.", false },
        { "v1.2", false },
        { "1.2_3", false },
        { "1.2+3", false },
        { "1.2 3", false },
        { " 1.2", false },
        { "1.é", false },
    };
    for (auto const& [texte, attendu] : table) {
        // EXPECT_EQ does not stop the loop, so this trace is what ties a failure to its row.
        SCOPED_TRACE(texte);
        EXPECT_EQ(version_valide(texte), attendu);
    }
}

TEST(VersionActive, LitCurrentTxt)
{
    // A missing contenu means that no file is written at all, which is a different case from an
    // empty file.
    struct Cas {
        std::optional<std::string> contenu;
        std::optional<std::string> attendu;
    };
    // Spaces and line ends around the version are trimmed, but a UTF-8 byte order mark is not, so
    // it spoils the version behind it. That literal is split in two because a hex escape takes
    // every hex digit that follows: joined up, the 1 of 1.2 would become part of the escape.
    Cas const table[] = {
        { "0.9.3\r\n", "0.9.3" },
        { "\n  1.2 \n\n", "1.2" },
        { "\xEF\xBB\xBF" "1.2", std::nullopt },
        { "1.2 3", std::nullopt },
        { "1.2.3.4.5", std::nullopt },
        { "", std::nullopt },
        { "   \n", std::nullopt },
        { "1.2\xFF", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (auto const& [contenu, attendu] : table) {
        SCOPED_TRACE(contenu.value_or("(absent)"));
        DossierTemporaire dossier;
        if (contenu)
            ecrire(dossier / "current.txt", *contenu);
        EXPECT_EQ(lire_version_active(dossier.chemin()), attendu);
    }
}

namespace {

// An installation laid out in the given style under a throwaway folder.
struct Disque {
    // Owns the folder that the paths in chemins lie under, so the Disque has to stay alive while
    // they are in use.
    DossierTemporaire racine;
    Chemins chemins;
    StyleChemins style;

    // Works out the paths but writes no installation file, so a row that prepares nothing
    // describes a machine without the agent.
    explicit Disque(StyleChemins s)
        : style(s)
    {
        chemins.dossier_installation = racine / "Programs" / "Kelo";
        chemins.chemin_lanceur = chemins.dossier_installation / "bin" / std::string(disposition_agent(s).nom_lanceur);
        chemins.kelo_home = racine / "kelo";
    }
    fs::path venv(std::string const& v) const { return chemins.dossier_installation / "versions" / v / "venv"; }
    // For 0.4.2 this ends in versions/0.4.2/venv/bin/kelo in the Posix style and in
    // versions/0.4.2/venv/Scripts/kelo.exe in the Windows style.
    fs::path programme(std::string const& v) const
    {
        return venv(v) / std::string(disposition_agent(style).dossier_programmes) / std::string(disposition_agent(style).programme);
    }
    // Writes empty files, which is enough because the search accepts them without looking for real
    // programs. Passing false leaves out the interpreter alone, to reach the step after the
    // program check.
    void environnement(std::string const& v, bool python = true) const
    {
        auto const& d = disposition_agent(style);
        ecrire(programme(v), "");
        if (python)
            ecrire(venv(v) / std::string(d.dossier_programmes) / std::string(d.interprete), "");
    }
    // Writes the text as given, so a row controls its line ends and can store an invalid version.
    void courant(std::string const& texte) const { ecrire(chemins.dossier_installation / "current.txt", texte); }
};

}

TEST(LocaliserKelo, SuitLesEtapes)
{
    using Genre = InstallationKelo::Genre;
    struct Cas {
        std::string nom;
        StyleChemins style;
        std::function<std::optional<std::string>(Disque&)> preparer; // answers PATH
        Genre genre;
        // Otherwise the exact sentence expected, which is empty for Absente.
        std::string phrase_ou_programme; // relative to the root for Installee
    };
    auto posix = StyleChemins::Posix;
    auto windows = StyleChemins::Windows;
    // The rows follow the search: current.txt, the version's folder, its program, its interpreter,
    // the home in pyvenv.cfg, then the launcher and PATH. Once current.txt exists, a fault ends
    // the search as Incomplete: the row with an empty file supplies a PATH and still expects the
    // sentence about current.txt.
    Cas const table[] = {
        { "complet", posix, [](Disque& d) { d.courant("0.4.2\n"); d.environnement("0.4.2"); return std::nullopt; },
            Genre::Installee, "Programs/Kelo/versions/0.4.2/venv/bin/kelo" },
        { "complet windows", windows, [](Disque& d) { d.courant("0.4.2\r\n"); d.environnement("0.4.2"); return std::nullopt; },
            Genre::Installee, "Programs/Kelo/versions/0.4.2/venv/Scripts/kelo.exe" },
        { "latest", posix, [](Disque& d) { d.courant("latest"); return std::nullopt; }, Genre::Incomplete,
            "le fichier current.txt de Kelo est illisible" },
        { "vide", posix, [](Disque& d) { d.courant(""); return std::string("/bin"); }, Genre::Incomplete,
            "le fichier current.txt de Kelo est illisible" },
        { "1..2", posix, [](Disque& d) { d.courant("1..2"); return std::nullopt; }, Genre::Incomplete,
            "le fichier current.txt de Kelo est illisible" },
        { "dossier disparu", posix, [](Disque& d) { d.courant("0.5.0"); return std::nullopt; }, Genre::Incomplete,
            "le dossier de Kelo 0.5.0 a disparu" },
        { "sans programme", posix, [](Disque& d) { d.courant("0.4.2"); fs::create_directories(d.venv("0.4.2")); return std::nullopt; },
            Genre::Incomplete, "l’environnement Python de Kelo 0.4.2 est absent" },
        { "programme dossier", posix, [](Disque& d) { d.courant("0.4.2"); fs::create_directories(d.programme("0.4.2")); return std::nullopt; },
            Genre::Incomplete, "l’environnement Python de Kelo 0.4.2 est absent" },
        { "sans python", posix, [](Disque& d) { d.courant("0.4.2"); d.environnement("0.4.2", false); return std::nullopt; },
            Genre::Incomplete, "le Python de Kelo 0.4.2 est introuvable" },
        { "home disparu", posix,
            [](Disque& d) {
                d.courant("0.4.2");
                d.environnement("0.4.2");
                // A virtual environment records the folder of its base Python under home. Both
                // files exist here, so only the vanished base folder can make this installation
                // incomplete.
                ecrire(d.venv("0.4.2") / "pyvenv.cfg", "home = " + (d.racine / "parti").string() + "\n");
                return std::nullopt;
            },
            Genre::Incomplete, "le Python de Kelo 0.4.2 est introuvable" },
        { "home avec espaces", posix,
            [](Disque& d) {
                d.courant("0.4.2");
                d.environnement("0.4.2");
                // Spaces around the key and the value are dropped, and the first home line wins:
                // the later one names /, which exists, so using it would give Installee.
                ecrire(d.venv("0.4.2") / "pyvenv.cfg", "version = 3\n  home   =  " + (d.racine / "parti").string() + " \nhome = /\n");
                return std::nullopt;
            },
            Genre::Incomplete, "le Python de Kelo 0.4.2 est introuvable" },
        { "Home et homes ne comptent pas", posix,
            [](Disque& d) {
                d.courant("0.4.2");
                d.environnement("0.4.2");
                // Both values name a missing folder, so matching the key without regard to case,
                // or by its beginning, would give Incomplete instead.
                ecrire(d.venv("0.4.2") / "pyvenv.cfg", "Home = /parti\nhomes = /parti\n");
                return std::nullopt;
            },
            Genre::Installee, "Programs/Kelo/versions/0.4.2/venv/bin/kelo" },
        { "lanceur rem", windows,
            [](Disque& d) {
                // There is no current.txt, so the marked launcher decides. It comes before PATH:
                // the kelo.exe written next would otherwise be found and reported as installed.
                ecrire(d.chemins.chemin_lanceur, "@echo off\r\nrem kelo-prefixe: C:\\Kelo\r\n");
                ecrire(d.racine / "p" / "kelo.exe", "");
                return (d.racine / "p").string();
            },
            Genre::Incomplete, "la commande kelo existe, mais pas le programme qu’elle lance" },
        { "lanceur indente", posix,
            [](Disque& d) {
                // The space before the hash sign takes the mark out of the first column, so the
                // file does not count as a launcher.
                ecrire(d.chemins.chemin_lanceur, "#!/bin/sh\n # kelo-prefixe: /x\n");
                return std::nullopt;
            },
            Genre::Absente, "" },
        { "troisieme dossier du PATH", posix,
            [](Disque& d) {
                fs::create_directories(d.racine / "a" / "kelo"); // a folder named like the program
                fs::create_directories(d.racine / "b");
                ecrire(d.racine / "c" / "kelo", "");
                // The entries are a, an empty one, b and c. The search has to pass over a folder
                // named kelo, the empty entry and a folder without the program before it reaches
                // c/kelo.
                return (d.racine / "a").string() + "::" + (d.racine / "b").string() + ":" + (d.racine / "c").string();
            },
            Genre::Installee, "c/kelo" },
        { "PATH windows entre guillemets", windows,
            [](Disque& d) {
                ecrire(d.racine / "x;y" / "kelo.exe", "");
                // The quotes keep the semicolon inside the folder name. Without them the entry
                // would split into two paths, neither of which holds kelo.exe.
                return std::string("C:\\rien;\"") + (d.racine / "x;y").string() + "\"";
            },
            Genre::Installee, "x;y/kelo.exe" },
        { "PATH vers un lanceur", posix,
            [](Disque& d) {
                // A file found through PATH is checked for the mark too, so a launcher is not
                // mistaken for the program itself.
                ecrire(d.racine / "bin" / "kelo", "#!/bin/sh\n# kelo-prefixe: /x\n");
                return (d.racine / "bin").string();
            },
            Genre::Incomplete, "la commande kelo existe, mais pas le programme qu’elle lance" },
        { "seul le nom exact", windows,
            [](Disque& d) {
                // In the Windows style only kelo.exe counts; neither a .cmd file nor a name
                // without an extension is taken in its place.
                ecrire(d.racine / "b" / "kelo.cmd", "");
                ecrire(d.racine / "b" / "kelo", "");
                return (d.racine / "b").string();
            },
            Genre::Absente, "" },
        { "rien et pas de PATH", posix, [](Disque&) { return std::nullopt; }, Genre::Absente, "" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        Disque disque(cas.style);
        // Has to run before the search, since it writes the files as well as giving the PATH;
        // nullopt stands for a variable that is not set.
        auto path = cas.preparer(disque);
        InstallationKelo trouve = localiser_kelo(disque.chemins, path, cas.style);
        EXPECT_EQ(trouve.genre, cas.genre);
        if (cas.genre == Genre::Installee) {
            // Guards the dereference below. A failure here leaves the whole test, so later rows
            // are not run.
            ASSERT_TRUE(trouve.kelo);
            EXPECT_EQ(trouve.kelo->programme, disque.racine / cas.phrase_ou_programme);
        } else {
            EXPECT_EQ(trouve.phrase, cas.phrase_ou_programme);
            EXPECT_FALSE(trouve.kelo);
        }
    }
}

TEST(ExigerKelo, FormuleLesPhrases)
{
    DossierTemporaire racine;
    Chemins chemins;
    chemins.dossier_installation = racine / "Programs" / "Kelo";
    chemins.chemin_lanceur = chemins.dossier_installation / "bin" / "kelo";
    // A kelo elsewhere on the machine would make the first call succeed. The object is named so
    // that it lasts until the end of the test.
    tests::VariableTemporaire sans_path("PATH", std::nullopt);

    auto absent = exiger_kelo(chemins);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), "Kelo n’est pas installé.");
    // trouver_kelo answers nullopt both for an absent and for an incomplete installation; only
    // exiger_kelo says which.
    EXPECT_EQ(trouver_kelo(chemins), std::nullopt);

    // The same folder grows from stage to stage: nothing, then current.txt alone, then the program
    // and its interpreter.
    ecrire(chemins.dossier_installation / "current.txt", "0.4.2");
    auto incomplet = exiger_kelo(chemins);
    ASSERT_FALSE(incomplet);
    // The reason after the colon is the sentence localiser_kelo gives for a missing version
    // folder, wrapped in advice on repair.
    EXPECT_EQ(incomplet.error().message(), "Kelo est installé sur cet ordinateur, mais incomplet : le dossier de Kelo 0.4.2 a "
                                           "disparu. Réparez l’installation (relancez Kelo Desktop, il le propose).");
    EXPECT_EQ(trouver_kelo(chemins), std::nullopt);

    ecrire(chemins.dossier_installation / "versions" / "0.4.2" / "venv" / "bin" / "kelo", "");
    ecrire(chemins.dossier_installation / "versions" / "0.4.2" / "venv" / "bin" / "python", "");
    auto installe = exiger_kelo(chemins);
    ASSERT_TRUE(installe);
    EXPECT_EQ(installe->programme, chemins.dossier_installation / "versions" / "0.4.2" / "venv" / "bin" / "kelo");
    EXPECT_EQ(trouver_kelo(chemins), *installe);
    EXPECT_EQ(dossier_version("/i", "1.0"), fs::path("/i/versions/1.0"));
}

TEST(ListeChemins, DecoupeEtJointSelonLeStyle)
{
    using V = std::vector<std::string>;
    // Windows entries lose their quotes and keep a semicolon found inside them, while Posix treats
    // quotes as ordinary characters. Empty entries are kept in both.
    EXPECT_EQ(decouper_liste_chemins("C:\\a;\"C:\\b;c\";;D:\\", StyleChemins::Windows), (V { "C:\\a", "C:\\b;c", "", "D:\\" }));
    EXPECT_EQ(decouper_liste_chemins("/a:\"/b\"::/c", StyleChemins::Posix), (V { "/a", "\"/b\"", "", "/c" }));
    // An empty list gives one empty entry, not zero entries.
    EXPECT_EQ(decouper_liste_chemins("", StyleChemins::Posix), (V { "" }));
    // Joining puts quotes only around the entry that contains the separator, so splitting the
    // result gives the same entries back.
    EXPECT_EQ(joindre_liste_chemins({ "C:\\a", "C:\\b;c" }, StyleChemins::Windows), "C:\\a;\"C:\\b;c\"");
    EXPECT_EQ(joindre_liste_chemins({ "/a", "/b" }, StyleChemins::Posix), "/a:/b");
}

TEST(ListeChemins, CompareCommeDesChemins)
{
    struct Cas {
        std::string a, b;
        StyleChemins style;
        bool attendu;
    };
    auto w = StyleChemins::Windows;
    auto p = StyleChemins::Posix;
    // In the Windows style the drive letter ignores case but the rest of the path does not: C:\a
    // equals c:\a, yet C:\B differs from C:\b. Both slashes are equal there, while in Posix a
    // backslash is part of a name. Repeated and trailing separators do not count in either style.
    Cas const table[] = {
        { "C:\\a", "C:\\a\\", w, true },
        { "C:\\a", "c:\\a", w, true },
        { "C:\\a", "C:/a", w, true },
        { "C:\\\\a", "C:\\a", w, true },
        { "C:\\B", "C:\\b", w, false },
        { "C:\\a", "D:\\a", w, false },
        { "/a/b", "/a//b/", p, true },
        { "/a\\b", "/a/b", p, false },
        { "/A", "/a", p, false },
        { "/a", "a", p, false },
    };
    for (auto const& [a, b, style, attendu] : table) {
        SCOPED_TRACE(a + " | " + b);
        EXPECT_EQ(memes_chemins(a, b, style), attendu);
    }
}

TEST(LanceurPrefixe, ExigeLaMarqueEnPremiereColonne)
{
    struct Cas {
        std::string contenu;
        bool attendu;
    };
    // The mark may stand on a later line but must begin it, in lower case and with its colon;
    // nothing need follow the colon. The last row has a good mark and is still refused, because
    // the byte FF makes the file invalid UTF-8.
    Cas const table[] = {
        { "#!/bin/sh\n# kelo-prefixe: /opt/kelo\nexec x\n", true },
        { "@echo off\r\nrem kelo-prefixe: C:\\K\r\n", true },
        { " # kelo-prefixe: /x\n", false },
        { "REM kelo-prefixe: C:\\K\n", false },
        { "# kelo-prefixe:", true },
        { "# kelo-prefixe\n", false },
        { "# kelo-prefixe: /x\n\xFF", false },
    };
    for (auto const& [contenu, attendu] : table) {
        SCOPED_TRACE(contenu);
        DossierTemporaire dossier;
        ecrire(dossier / "kelo", contenu);
        EXPECT_EQ(est_lanceur_prefixe(dossier / "kelo"), attendu);
    }
    // A file that does not exist gives false, not an exception.
    EXPECT_FALSE(est_lanceur_prefixe("/nulle/part/kelo"));
}
