#include "commun/delais.h"
#include "etat/evenements.h"
#include "installation/outils.h"
#include "outils/archives.h"
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include "installation/telechargement.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace fs = std::filesystem;
using kelo::StyleChemins;
using kelo::tests::DossierTemporaire;
using kelo::tests::ReponsePreparee;
using kelo::tests::RequeteRecue;
using kelo::tests::ServeurHttp;

namespace {

std::string script_uv(std::string const& version, std::string const& cible = "x86_64-unknown-linux-gnu")
{
    return "#!/bin/sh\necho \"uv " + version + " (" + cible + ")\"\n";
}

void ecrire_programme(fs::path const& chemin, std::string const& contenu)
{
    kelo::tests::ecrire(chemin, contenu);
    fs::permissions(chemin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
            | fs::perms::others_read | fs::perms::others_exec);
}

std::string asset_linux(std::string const& cible, std::string const& version = "0.12.23")
{
    return kelo::tests::archive({
        { .nom = "uv-" + cible + "/", .type = '5', .mode = 0755 },
        { .nom = "uv-" + cible + "/uv", .contenu = script_uv(version, cible), .mode = 0755 },
        { .nom = "uv-" + cible + "/uvx", .contenu = "#!/bin/sh\n", .mode = 0755 },
    });
}

kelo::FichierEpingle epingle(std::string cible, std::string const& octets)
{
    return { .cible = std::move(cible), .taille = octets.size(), .empreinte = kelo::tests::sha256(octets) };
}

// uv's release downloads on loopback, serving a Linux asset per machine built at test time.
struct HoteCode {
    std::map<std::string, std::string> assets {
        { "x86_64-unknown-linux-gnu", asset_linux("x86_64-unknown-linux-gnu") },
        { "aarch64-unknown-linux-gnu", asset_linux("aarch64-unknown-linux-gnu") },
    };
    std::string& asset = assets["x86_64-unknown-linux-gnu"];
    ServeurHttp serveur { [this](RequeteRecue const& requete) {
        for (auto const& [cible, octets] : assets)
            if (requete.cible == "/astral-sh/uv/releases/download/0.12.23/uv-" + cible + ".tar.gz")
                return ReponsePreparee { .corps = octets };
        return ReponsePreparee { .statut = 404 };
    } };
    DossierTemporaire installation;
    kelo::OptionsOutils options;

    HoteCode()
    {
        fs::create_directories(installation / "tmp");
        options.dossier_installation = installation.chemin();
        options.dossier_tmp = installation / "tmp";
        options.machine = "x86_64";
        options.reglages.hote_code = serveur.url();
        options.reglages.uv_linux_x86_64 = epingle("x86_64-unknown-linux-gnu", asset);
        options.reglages.uv_linux_aarch64 = epingle("aarch64-unknown-linux-gnu", assets["aarch64-unknown-linux-gnu"]);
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

TEST(OutilsEpingles, LesFichiersLivresSontEpingles)
{
    kelo::ReglagesOutils const& livres = kelo::reglages_outils();
    struct Cas {
        std::string nom;
        kelo::FichierEpingle const& fichier;
        std::string cible;
        std::uint64_t taille;
        std::string empreinte;
    };
    Cas const table[] = {
        { "uv Linux x86_64", livres.uv_linux_x86_64, "x86_64-unknown-linux-gnu", 19'906'150,
            "9167d72b3319674b6303c4cbe071854bba13ebdf3d76b1a7cbdc175471fb66d6" },
        { "uv Linux aarch64", livres.uv_linux_aarch64, "aarch64-unknown-linux-gnu", 18'965'616,
            "6524bd338177ed50d035d39354e12545e993bbeba2ecbddf0480c5b3a81d313f" },
        { "uv Windows", livres.uv_windows, "x86_64-pc-windows-msvc", 18'043'715,
            "75d05de6762778c31ee183398de7dd15093fad0ed90b1f236d8205ea5ec00c90" },
        // Its size is not published with it: the digest alone pins it.
        { "Git pour Windows", livres.git, "", 0, "b365da794b1d2225eb24d5f5e09ef7792cfd5fa26c3a3586210280c80dff3a2a" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        EXPECT_TRUE(kelo::empreinte_valide(cas.fichier.empreinte)) << cas.fichier.empreinte;
        EXPECT_EQ(cas.fichier.empreinte, cas.empreinte);
        EXPECT_EQ(cas.fichier.taille, cas.taille);
        EXPECT_EQ(cas.fichier.cible, cas.cible);
    }
    EXPECT_EQ(livres.hote_code, "https://github.com");
    EXPECT_EQ(livres.version_uv, "0.12.23");
}

TEST(OutilsEpingles, ChaqueMachineSonAsset)
{
    kelo::ReglagesOutils const& livres = kelo::reglages_outils();
    std::string const racine = "https://github.com/astral-sh/uv/releases/download/0.12.23/";
    struct Cas {
        StyleChemins style;
        std::string machine;
        std::string url;
        std::string empreinte;
        fs::path dans_archive;
        std::string nom_local;
    };
    Cas const table[] = {
        { StyleChemins::Posix, "x86_64", racine + "uv-x86_64-unknown-linux-gnu.tar.gz", livres.uv_linux_x86_64.empreinte,
            "uv-x86_64-unknown-linux-gnu/uv", "uv.tar.gz" },
        { StyleChemins::Posix, "aarch64", racine + "uv-aarch64-unknown-linux-gnu.tar.gz", livres.uv_linux_aarch64.empreinte,
            "uv-aarch64-unknown-linux-gnu/uv", "uv.tar.gz" },
        // Windows on Arm runs the x86_64 build.
        { StyleChemins::Windows, "aarch64", racine + "uv-x86_64-pc-windows-msvc.zip", livres.uv_windows.empreinte, "uv.exe",
            "uv.zip" },
        { StyleChemins::Windows, "x86_64", racine + "uv-x86_64-pc-windows-msvc.zip", livres.uv_windows.empreinte, "uv.exe",
            "uv.zip" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.machine + (cas.style == StyleChemins::Windows ? " windows" : " linux"));
        auto asset = kelo::asset_uv(livres, cas.style, cas.machine);
        ASSERT_TRUE(asset) << asset.error().message();
        EXPECT_EQ(asset->url, cas.url);
        EXPECT_EQ(asset->fichier.empreinte, cas.empreinte);
        EXPECT_EQ(asset->dans_archive, cas.dans_archive);
        EXPECT_EQ(asset->nom_local, cas.nom_local);
    }
    for (std::string machine : { "riscv64", "armv7l", "i686", "", "X86_64", "arm64" }) {
        SCOPED_TRACE(machine);
        auto refus = kelo::asset_uv(livres, StyleChemins::Posix, machine);
        ASSERT_FALSE(refus);
        EXPECT_EQ(refus.error().message(), "Kelo ne peut pas s’installer sur cet ordinateur : son processeur (" + machine
                + ") n’est pas pris en charge, seuls x86_64 et aarch64 le sont.");
    }
    EXPECT_EQ(kelo::url_git(livres),
        "https://github.com/git-for-windows/git/releases/download/v2.53.0.windows.3/PortableGit-2.53.0.3-64-bit.7z.exe");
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

TEST(PreparerUv, ChaqueMachineRecoitLeSien)
{
    for (std::string machine : { "x86_64", "aarch64" }) {
        SCOPED_TRACE(machine);
        HoteCode hote;
        hote.options.machine = machine;
        auto uv = kelo::preparer_uv(hote.options);
        ASSERT_TRUE(uv) << uv.error().pour_journal();
        EXPECT_EQ(kelo::tests::lire(hote.uv()), script_uv("0.12.23", machine + "-unknown-linux-gnu"));
        EXPECT_EQ(hote.serveur.nombre_requetes(), 1u);
    }

    HoteCode hote;
    hote.options.machine = "riscv64";
    auto refus = kelo::preparer_uv(hote.options);
    ASSERT_FALSE(refus);
    EXPECT_EQ(refus.error().message(), "Kelo ne peut pas s’installer sur cet ordinateur : son processeur (riscv64) n’est pas "
                                       "pris en charge, seuls x86_64 et aarch64 le sont.");
    EXPECT_EQ(hote.serveur.nombre_requetes(), 0u);
}

TEST(PreparerUv, RefuseUnTelechargementNonConforme)
{
    struct Cas {
        std::string nom;
        std::function<void(HoteCode&)> regler;
        std::string erreur;
    };
    Cas const table[] = {
        { "empreinte différente", [](HoteCode& h) { h.options.reglages.uv_linux_x86_64.empreinte = kelo::tests::sha256("autre"); },
            "Empreinte de uv incorrecte : téléchargement corrompu ou altéré." },
        { "empreinte non épinglée", [](HoteCode& h) { h.options.reglages.uv_linux_x86_64.empreinte.clear(); },
            "Empreinte de uv incorrecte : téléchargement corrompu ou altéré." },
        // The right digest with a wrong pinned size: the size is checked first.
        { "taille différente", [](HoteCode& h) { h.options.reglages.uv_linux_x86_64.taille += 1; },
            "Empreinte de uv incorrecte : téléchargement corrompu ou altéré." },
        { "archive sans uv",
            [](HoteCode& h) {
                h.asset = kelo::tests::archive({ { .nom = "uv-x86_64-unknown-linux-gnu/uvx", .contenu = "x" } });
                h.options.reglages.uv_linux_x86_64 = epingle("x86_64-unknown-linux-gnu", h.asset);
            },
            "Archive uv inattendue (uv absent)." },
        { "archive illisible pour tar",
            [](HoteCode& h) {
                h.asset = "ceci n'est pas une archive";
                h.options.reglages.uv_linux_x86_64 = epingle("x86_64-unknown-linux-gnu", h.asset);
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
