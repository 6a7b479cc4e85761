#include "commun/delais.h"
#include "etat/evenements.h"
#include "installation/outils.h"
#include "outils/archives.h"
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using kelo::StyleChemins;
using kelo::tests::DossierTemporaire;
using kelo::tests::ReponsePreparee;
using kelo::tests::RequeteRecue;
using kelo::tests::ServeurHttp;

namespace {

std::string script_uv(std::string const& version) { return "#!/bin/sh\necho \"uv " + version + " (x86_64-unknown-linux-gnu)\"\n"; }

void ecrire_programme(fs::path const& chemin, std::string const& contenu)
{
    kelo::tests::ecrire(chemin, contenu);
    fs::permissions(chemin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
            | fs::perms::others_read | fs::perms::others_exec);
}

// uv's release downloads on loopback, serving a Linux asset built at test time.
struct HoteCode {
    std::string asset = kelo::tests::archive({
        { .nom = "uv-x86_64-unknown-linux-gnu/", .type = '5', .mode = 0755 },
        { .nom = "uv-x86_64-unknown-linux-gnu/uv", .contenu = script_uv("0.12.23"), .mode = 0755 },
        { .nom = "uv-x86_64-unknown-linux-gnu/uvx", .contenu = "#!/bin/sh\n", .mode = 0755 },
    });
    ServeurHttp serveur { [this](RequeteRecue const& requete) {
        if (requete.cible == "/astral-sh/uv/releases/download/0.12.23/uv-x86_64-unknown-linux-gnu.tar.gz")
            return ReponsePreparee { .corps = asset };
        return ReponsePreparee { .statut = 404 };
    } };
    DossierTemporaire installation;
    kelo::OptionsOutils options;

    HoteCode()
    {
        fs::create_directories(installation / "tmp");
        options.dossier_installation = installation.chemin();
        options.dossier_tmp = installation / "tmp";
        options.reglages.hote_code = serveur.url();
        options.reglages.empreinte_uv_linux = kelo::tests::sha256(asset);
    }
    fs::path uv() const { return installation / "outils/uv"; }
};

// Shortens the limits of child runs for one test.
struct DelaisCourts {
    kelo::Delais avant = kelo::delais();
    DelaisCourts()
    {
        kelo::delais().outil_version = std::chrono::milliseconds(500);
        kelo::delais().extraction_outil = std::chrono::milliseconds(500);
        kelo::delais().fin_enfant = std::chrono::milliseconds(2000);
    }
    ~DelaisCourts() { kelo::delais() = avant; }
};

}

TEST(UrlsOutils, SuiventLesVersionsEpinglees)
{
    kelo::ReglagesOutils reglages;
    EXPECT_EQ(kelo::url_uv(reglages, StyleChemins::Windows),
        "https://github.com/astral-sh/uv/releases/download/0.12.23/uv-x86_64-pc-windows-msvc.zip");
    EXPECT_EQ(kelo::url_uv(reglages, StyleChemins::Posix),
        "https://github.com/astral-sh/uv/releases/download/0.12.23/uv-x86_64-unknown-linux-gnu.tar.gz");
    EXPECT_EQ(kelo::url_git(reglages),
        "https://github.com/git-for-windows/git/releases/download/v2.53.0.windows.3/PortableGit-2.53.0.3-64-bit.7z.exe");
    EXPECT_EQ(kelo::uv_dans_archive("/t/uv", reglages, StyleChemins::Posix), fs::path("/t/uv/uv-x86_64-unknown-linux-gnu/uv"));
    EXPECT_EQ(kelo::uv_dans_archive("/t/uv", reglages, StyleChemins::Windows), fs::path("/t/uv/uv.exe"));
    EXPECT_EQ(kelo::chemin_uv("/i", StyleChemins::Posix), fs::path("/i/outils/uv"));
}

TEST(OutilsWindows, DossierSystemeEtTar)
{
    struct Cas {
        std::optional<std::string> system_root;
        std::string dossier;
        std::string tar;
    };
    Cas const table[] = {
        { "D:\\Win", "D:\\Win", "D:\\Win\\System32\\tar.exe" },
        { "D:\\Win\\", "D:\\Win\\", "D:\\Win\\System32\\tar.exe" },
        { std::nullopt, "C:\\Windows", "C:\\Windows\\System32\\tar.exe" },
        { "\xff", "C:\\Windows", "C:\\Windows\\System32\\tar.exe" },
    };
    for (auto const& [system_root, dossier, tar] : table) {
        SCOPED_TRACE(system_root.value_or("(absente)"));
        EXPECT_EQ(kelo::dossier_systeme(system_root), dossier);
        EXPECT_EQ(kelo::chemin_tar_windows(system_root), tar);
    }
}

TEST(OutilsWindows, CandidatsGitBashDansLOrdre)
{
    struct Cas {
        std::optional<std::string> program_files;
        std::optional<std::string> locales;
        std::vector<std::string> attendu;
    };
    Cas const table[] = {
        { "D:\\Programmes", "C:\\Users\\lea\\AppData\\Local",
            { "D:\\Programmes\\Git\\bin\\bash.exe", "C:\\Users\\lea\\AppData\\Local\\Programs\\Git\\bin\\bash.exe",
                "C:\\Users\\lea\\AppData\\Local\\kelo\\git\\bin\\bash.exe" } },
        { std::nullopt, std::nullopt,
            { "C:\\Program Files\\Git\\bin\\bash.exe", "Programs\\Git\\bin\\bash.exe", "kelo\\git\\bin\\bash.exe" } },
    };
    for (auto const& [program_files, locales, attendu] : table) {
        SCOPED_TRACE(program_files.value_or("(absente)"));
        EXPECT_EQ(kelo::candidats_git_bash(program_files, locales), attendu);
    }
}

TEST(OutilsWindows, ArgumentsDeLExtracteurEtDePowerShell)
{
    EXPECT_EQ(kelo::arguments_extracteur_git("C:\\K\\tmp\\git"), (std::vector<std::string> { "-oC:\\K\\tmp\\git", "-y" }));
    auto arguments = kelo::arguments_ajout_path("C:\\Users\\l'ea\\bin");
    ASSERT_EQ(arguments.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 5),
        (std::vector<std::string> { "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command" }));
    std::string const& script = arguments[5];
    // The quote is doubled inside a single-quoted string: the path cannot end the string.
    EXPECT_NE(script.find("$d = 'C:\\Users\\l''ea\\bin';"), std::string::npos) << script;
    EXPECT_EQ(script.find("l'ea"), std::string::npos);
    EXPECT_NE(script.find("GetEnvironmentVariable('Path', 'User')"), std::string::npos);
    EXPECT_NE(script.find("-contains $d"), std::string::npos);
    EXPECT_NE(script.find("TrimEnd(';')"), std::string::npos);
    EXPECT_NE(script.find("SetEnvironmentVariable('Path', $n, 'User')"), std::string::npos);
}

TEST(OutilsWindows, ScriptPowerShellExact)
{
    std::string const attendu = "$d = 'C:\\Users\\lea\\AppData\\Local\\Programs\\Kelo\\bin'; "
                                "$p = [Environment]::GetEnvironmentVariable('Path', 'User'); "
                                "if ($null -eq $p) { $p = '' }; "
                                "if (-not (($p -split ';') -contains $d)) { "
                                "if ($p -eq '') { $n = $d } else { $n = $p.TrimEnd(';') + ';' + $d }; "
                                "[Environment]::SetEnvironmentVariable('Path', $n, 'User') }";
    EXPECT_EQ(kelo::arguments_ajout_path("C:\\Users\\lea\\AppData\\Local\\Programs\\Kelo\\bin"),
        (std::vector<std::string> { "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", attendu }));
}

TEST(OutilsWindows, LeDossierNeSortJamaisDeSaChaine)
{
    // PowerShell closes a single-quoted string at ' and at the typographic ‘ ’ ‚ ‛ alike; each
    // doubled stands for itself. Dollars, backticks and semicolons are literal there.
    struct Cas { std::string dossier; std::string cite; };
    Cas const table[] = {
        { "C:\\Users\\O'Brien\\bin", "'C:\\Users\\O''Brien\\bin'" },
        { "C:\\Dossier d’Éloïse\\bin", "'C:\\Dossier d’’Éloïse\\bin'" },
        { "C:\\‘a’\\‚b‛", "'C:\\‘‘a’’\\‚‚b‛‛'" },
        { "C:\\x'; Remove-Item C:\\ -Recurse; '", "'C:\\x''; Remove-Item C:\\ -Recurse; '''" },
        { "C:\\$env:TEMP\\`n;bin", "'C:\\$env:TEMP\\`n;bin'" },
        { "C:\\“guillemets doubles”", "'C:\\“guillemets doubles”'" },
    };
    for (auto const& [dossier, cite] : table) {
        SCOPED_TRACE(dossier);
        auto arguments = kelo::arguments_ajout_path(dossier);
        ASSERT_EQ(arguments.size(), 6u);
        EXPECT_TRUE(arguments[5].starts_with("$d = " + cite + "; $p = ")) << arguments[5];
    }
}

TEST(OutilsSysteme, CherchentBashEtGitSurLePath)
{
    DossierTemporaire dossier;
    ecrire_programme(dossier / "a/bash", "#!/bin/sh\n");
    kelo::tests::ecrire(dossier / "b/git", "pas exécutable");
    ecrire_programme(dossier / "c/git", "#!/bin/sh\n");
    ecrire_programme(dossier / "c/bash", "#!/bin/sh\n");
    fs::create_directories(dossier / "d/bash");
    std::string a = (dossier / "a").string(), b = (dossier / "b").string(), c = (dossier / "c").string(),
                d = (dossier / "d").string();

    struct Cas {
        std::string nom;
        std::optional<std::string> path;
        std::optional<fs::path> bash;
        std::optional<fs::path> git;
    };
    Cas const table[] = {
        { "premier trouvé", a + ":" + b + ":" + c, dossier / "a/bash", dossier / "c/git" },
        { "dossier du même nom ignoré", d + "::" + c, dossier / "c/bash", dossier / "c/git" },
        { "rien", b, std::nullopt, std::nullopt },
        { "PATH absent", std::nullopt, std::nullopt, std::nullopt },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        auto outils = kelo::chercher_outils_systeme(cas.path);
        EXPECT_EQ(outils.bash, cas.bash);
        EXPECT_EQ(outils.git, cas.git);
    }

    EXPECT_EQ(kelo::lignes_outils_systeme({ .bash = "/usr/bin/bash", .git = "/usr/bin/git" }),
        (std::vector<std::string> { "✓ Bash présent : /usr/bin/bash", "✓ Git présent : /usr/bin/git" }));
    auto sans_git = kelo::lignes_outils_systeme({ .bash = "/usr/bin/bash" });
    ASSERT_EQ(sans_git.size(), 2u);
    EXPECT_TRUE(sans_git[1].starts_with("! Git introuvable")) << sans_git[1];

    std::vector<std::string> evenements;
    kelo::definir_recepteur_evenements([&](std::string const&, std::string const& charge) { evenements.push_back(charge); });
    kelo::preparer_git_systeme(a);
    kelo::definir_recepteur_evenements({});
    ASSERT_EQ(evenements.size(), 2u);
    EXPECT_EQ(kelo::json::parse(evenements[0])["ligne"], "✓ Bash présent : " + (dossier / "a/bash").string());
    EXPECT_EQ(kelo::json::parse(evenements[0])["etape"], "outils");
    EXPECT_EQ(kelo::json::parse(evenements[0])["statut"], "info");
}

TEST(PreparerUv, TelechargeVerifieEtInstalleUneFois)
{
    HoteCode hote;
    auto uv = kelo::preparer_uv(hote.options);
    ASSERT_TRUE(uv) << uv.error().pour_journal();
    EXPECT_EQ(*uv, hote.uv());
    EXPECT_TRUE(kelo::uv_present(hote.uv(), "0.12.23", std::chrono::seconds(10)));
    EXPECT_EQ(hote.serveur.nombre_requetes(), 1u);

    // Present and of the pinned release: nothing is downloaded.
    ASSERT_TRUE(kelo::preparer_uv(hote.options));
    EXPECT_EQ(hote.serveur.nombre_requetes(), 1u);

    // An older uv is replaced.
    ecrire_programme(hote.uv(), script_uv("0.11.0"));
    ASSERT_TRUE(kelo::preparer_uv(hote.options));
    EXPECT_EQ(hote.serveur.nombre_requetes(), 2u);
    EXPECT_EQ(kelo::tests::lire(hote.uv()), script_uv("0.12.23"));
}

TEST(PreparerUv, RefuseUnTelechargementNonConforme)
{
    struct Cas {
        std::string nom;
        std::function<void(HoteCode&)> regler;
        std::string erreur;
    };
    Cas const table[] = {
        { "empreinte différente", [](HoteCode& h) { h.options.reglages.empreinte_uv_linux = kelo::tests::sha256("autre"); },
            "Empreinte de uv incorrecte : téléchargement corrompu ou altéré." },
        { "empreinte non épinglée", [](HoteCode& h) { h.options.reglages.empreinte_uv_linux.clear(); },
            "Empreinte de uv incorrecte : téléchargement corrompu ou altéré." },
        { "archive sans uv",
            [](HoteCode& h) {
                h.asset = kelo::tests::archive({ { .nom = "uv-x86_64-unknown-linux-gnu/uvx", .contenu = "x" } });
                h.options.reglages.empreinte_uv_linux = kelo::tests::sha256(h.asset);
            },
            "Archive uv inattendue (uv absent)." },
        { "archive illisible pour tar",
            [](HoteCode& h) {
                h.asset = "ceci n'est pas une archive";
                h.options.reglages.empreinte_uv_linux = kelo::tests::sha256(h.asset);
            },
            "Archive uv inattendue (uv absent)." },
        { "version absente du site", [](HoteCode& h) { h.options.reglages.version_uv = "0.0.1"; }, "" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        HoteCode hote;
        ecrire_programme(hote.uv(), script_uv("0.11.0"));
        cas.regler(hote);
        auto uv = kelo::preparer_uv(hote.options);
        ASSERT_FALSE(uv);
        if (!cas.erreur.empty())
            EXPECT_EQ(uv.error().message(), cas.erreur);
        else
            EXPECT_TRUE(uv.error().message().starts_with("téléchargement de ")) << uv.error().message();
        // The uv in place is left as it was.
        EXPECT_EQ(kelo::tests::lire(hote.uv()), script_uv("0.11.0"));
    }
}

TEST(PreparerUv, ChaqueEnfantABorneDeTemps)
{
    DelaisCourts courts;
    HoteCode hote;
    // A uv that hangs on --version counts as absent once its limit passes.
    ecrire_programme(hote.uv(), "#!/bin/sh\nexec sleep 30\n");
    auto debut = std::chrono::steady_clock::now();
    EXPECT_FALSE(kelo::uv_present(hote.uv(), "0.12.23", kelo::delais().outil_version));
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(10));

    // A tar that hangs is ended at its limit and the stage fails.
    ecrire_programme(hote.installation / "faux-tar", "#!/bin/sh\nexec sleep 30\n");
    hote.options.tar = hote.installation / "faux-tar";
    debut = std::chrono::steady_clock::now();
    auto uv = kelo::preparer_uv(hote.options);
    ASSERT_FALSE(uv);
    EXPECT_EQ(uv.error().message(), "Extraction de uv trop longue.");
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(15));

    hote.options.tar = hote.installation / "tar-absent";
    auto absent = kelo::preparer_uv(hote.options);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), "extraction de uv (tar)");
}
