/*
 * Runs the installer end to end on a POSIX machine, with loopback servers and a shell script in
 * place of uv. The Installation fixture ties together a published site, a temporary folder tree,
 * the application state and an event recorder. A test picks a uv scenario, starts the command,
 * waits for the final event, then compares events, log and files on disk. The last group sends the
 * same commands as JSON messages through the command table. Smaller tests check launcher texts,
 * the PATH line, version order and the update switch directly. Environment variables, settings and
 * the learned disk need are process-wide, so helpers put them back after each test.
 */
#include "commandes/dispatcheur.h"
#include "commun/delais.h"
#include "commun/taches.h"
#include "etat/etat.h"
#include "etat/evenements.h"
#include "installation/commandes.h"
#include "installation/espace.h"
#include "installation/lanceur.h"
#include "installation/mise_a_jour.h"
#include "installation/path.h"
#include "installation/sequence.h"
#include "outils/archives.h"
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include "plateforme/dossiers.h"
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;
using kelo::json;
using kelo::tests::DossierTemporaire;
using kelo::tests::ReponsePreparee;
using kelo::tests::RequeteRecue;
using kelo::tests::ServeurHttp;

namespace {

// Records every "kelo://installation" event in order.
struct Enregistreur {
    // Guards evenements: the installation goes on after the command returns and sends events while
    // the test thread reads them.
    std::mutex mutex;
    std::vector<json> evenements;
    // The receiver captures this, so the recorder must stay at one address while it is registered.
    // Events with another name are dropped before the lock is taken.
    Enregistreur()
    {
        kelo::definir_recepteur_evenements([this](std::string const& nom, std::string const& charge) {
            if (nom != "kelo://installation")
                return;
            std::lock_guard verrou(mutex);
            evenements.push_back(json::parse(charge));
        });
    }
    // Replaces the receiver with an empty one before the mutex and the vector are destroyed, so no
    // later event reaches a dead object.
    ~Enregistreur() { kelo::definir_recepteur_evenements({}); }
    // Hands out a copy taken under the lock, so callers can loop over it while new events are
    // still being added.
    std::vector<json> copie()
    {
        std::lock_guard verrou(mutex);
        return evenements;
    }
    // Gives the first final event recorded, or nullopt while none has come. After two
    // installations in one test it still gives the first one's, so tests with several runs count
    // events or look at the last one instead.
    std::optional<json> fin()
    {
        for (auto& e : copie())
            if (e["fini"] == true)
                return e;
        return std::nullopt;
    }
};

// The fake uv: records each call's argv and uv's variables into "uv-appels" beside it, then
// follows "uv-scenario" (ok, echec1, echec2, lent). A sync that succeeds builds the environment
// from the release's stand-in agent, as uv would install the project's entry point.
std::string const script_uv = R"SH(#!/bin/sh
ici=$(dirname "$0")/..
if [ "$1" = "--version" ]; then echo "uv 0.12.23 (x86_64-unknown-linux-gnu)"; exit 0; fi
printf '%s|' "$@" >> "$ici/uv-appels"
printf 'VENV=%s PY=%s NOCFG=%s VIRTUAL_ENV=%s\n' "$UV_PROJECT_ENVIRONMENT" "$UV_PYTHON_INSTALL_DIR" "$UV_NO_CONFIG" "${VIRTUAL_ENV-absent}" >> "$ici/uv-appels"
scenario=$(cat "$ici/uv-scenario" 2>/dev/null)
projet=$3
case "$scenario" in
  lent) sleep 60 & echo $! > "$ici/uv-enfant"; wait; exit 0 ;;
  echec2) echo "Resolved 12 packages" >&2; echo "error: no wheel for tiktoken" >&2; echo "" >&2; exit 2 ;;
  echec1) case "$*" in *--extra*) echo "error: extra failed" >&2; exit 1 ;; esac ;;
  plein) echo "error: failed to write: No space left on device (os error 28)" >&2; exit 1 ;;
esac
mkdir -p "$UV_PROJECT_ENVIRONMENT/bin"
ln -sf /usr/bin/python3 "$UV_PROJECT_ENVIRONMENT/bin/python"
printf 'home = /usr/bin\n' > "$UV_PROJECT_ENVIRONMENT/pyvenv.cfg"
cp "$projet/executions.py" "$projet/sessions.py" "$UV_PROJECT_ENVIRONMENT/bin/"
cp "$projet/kelo.py" "$UV_PROJECT_ENVIRONMENT/bin/kelo"
if [ -d "$projet/kelo_cli" ]; then
  paquets=$("$UV_PROJECT_ENVIRONMENT/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  mkdir -p "$paquets" && cp -R "$projet/kelo_cli" "$paquets/"
fi
chmod 755 "$UV_PROJECT_ENVIRONMENT/bin/kelo"
echo "Installed 12 packages" >&2
exit 0
)SH";

// The agent's routine that rewrites its task script: notes the environment it ran from (and
// so which version) beside the task's marker; fails when "factice-script-echec" is in the home.
std::string const script_tache = R"PY(import os
import sys


def _write_task_script():
    home = os.environ["KELO_HOME"]
    if os.path.exists(os.path.join(home, "factice-script-echec")):
        sys.exit(1)
    with open(os.path.join(home, "gateway-service", "script-reecrit"), "a", encoding="utf-8") as f:
        f.write(sys.prefix + " " + os.environ.get("PYTHONUTF8", "") + "\n")
)PY";

// Read from the test source folder at run time, so the tests need that folder present.
std::string agent(std::string const& nom)
{
    return kelo::tests::lire(kelo::tests::dossier_sources_tests() / "agent_factice" / nom);
}

// The publisher's site and uv's downloads on loopback, versions A, B and C published.
struct Site {
    // Type '5' is tar's mark for a folder. The archive's size and digest are computed from this
    // string in the Installation fixture, so editing the script needs no other change.
    std::string uv = kelo::tests::archive({
        { .nom = "uv-x86_64-unknown-linux-gnu/", .type = '5', .mode = 0755 },
        { .nom = "uv-x86_64-unknown-linux-gnu/uv", .contenu = script_uv, .mode = 0755 },
    });
    // Both this map and derniere are read by the server's handler through this. They are declared
    // before serveur, so they are built before it and destroyed after it.
    std::map<std::string, std::string> archives;
    std::string derniere = "0.5.0";
    // Looks at the members on each request, so a test that changes derniere sees the new value
    // served next time. A path that matches nothing gets a 404.
    ServeurHttp serveur { [this](RequeteRecue const& requete) {
        if (requete.cible == "/astral-sh/uv/releases/download/0.12.23/uv-x86_64-unknown-linux-gnu.tar.gz")
            return ReponsePreparee { .corps = uv };
        // The newline is part of what is published, so the reader has to drop it: "0.10.0\n" must
        // come back as "0.10.0" in the update check.
        if (requete.cible == "/releases/latest.txt")
            return ReponsePreparee { .corps = derniere + "\n" };
        for (auto const& [version, octets] : archives) {
            std::string nom = "kelo-" + version + ".tar.gz";
            if (requete.cible == "/releases/" + nom)
                return ReponsePreparee { .corps = octets };
            // The digest is taken from the very bytes served, in the "digest, two blanks, name"
            // form of sha256sum, so it matches the archive above.
            if (requete.cible == "/releases/" + nom + ".sha256")
                return ReponsePreparee { .corps = kelo::tests::sha256(octets) + "  " + nom + "\n" };
        }
        return ReponsePreparee { .statut = 404 };
    } };

    Site()
    {
        for (std::string v : { "0.4.0", "0.5.0", "0.6.0" }) {
            std::string haut = "kelo-" + v + "/";
            archives[v] = kelo::tests::archive({
                { .nom = haut, .type = '5', .mode = 0755 },
                { .nom = haut + "pyproject.toml", .contenu = "[project]\nname = \"kelo\"\n" },
                { .nom = haut + "kelo.py", .contenu = agent("kelo.py"), .mode = 0755 },
                { .nom = haut + "executions.py", .contenu = agent("executions.py") },
                { .nom = haut + "sessions.py", .contenu = agent("sessions.py") },
                { .nom = haut + "kelo_cli/", .type = '5', .mode = 0755 },
                { .nom = haut + "kelo_cli/__init__.py", .contenu = "" },
                { .nom = haut + "kelo_cli/gateway_windows.py", .contenu = script_tache },
            });
        }
    }
};

// One isolated machine per test. The order of the members matters: the site comes first because
// base needs its address, and on the way out the variables are restored and the recorder detached
// before the state, the folder and the server go away.
struct Installation {
    Site site;
    DossierTemporaire racine;
    // Starts with empty paths; the constructor body fills them in once racine exists.
    kelo::Etat etat { kelo::Chemins {} };
    Enregistreur enregistreur;
    kelo::tests::VariableTemporaire base { "KELO_DESKTOP_BASE_URL", site.serveur.url() };
    // Without a value, the variable is absent during the test, so one set on the host cannot
    // change the space asked for.
    kelo::tests::VariableTemporaire requis { "KELO_DESKTOP_ESPACE_REQUIS_FICHIER", std::nullopt };
    // A copy of the process-wide settings, taken before the constructor body changes them and
    // written back by the destructor.
    kelo::ReglagesInstallation avant = kelo::reglages_installation();

    // Puts every path the installer uses under the temporary folder, so the profile and programs
    // of whoever runs the tests are not touched. The installation folder itself is not created
    // here.
    Installation()
    {
        auto& c = etat.chemins;
        c.profil = racine / "profil";
        c.kelo_home = racine / "kelo";
        c.dossier_installation = racine / "Programs" / "Kelo";
        c.chemin_lanceur = c.dossier_installation / "bin" / "kelo";
        c.donnees_app = racine / "donnees";
        fs::create_directories(c.profil);
        fs::create_directories(c.kelo_home);
        kelo::reglages_installation().outils.hote_code = site.serveur.url();
        // The expected size and digest describe the fake uv archive, so the download passes the
        // same checks as a published one.
        kelo::reglages_installation().outils.uv_linux_x86_64
            = { .cible = "x86_64-unknown-linux-gnu", .taille = site.uv.size(), .empreinte = kelo::tests::sha256(site.uv) };
        // The site serves the x86_64 asset only, whatever machine runs the tests.
        kelo::reglages_installation().machine = "x86_64";
        // The learned need belongs to the process, not to etat. Left over from a test that filled
        // the disk, it could make the next installation ask for more room than it should.
        kelo::besoin_espace_appris().avec([](auto& b) { b.reset(); });
    }
    ~Installation()
    {
        // Settings changed by a test body, such as the machine name, are undone here too.
        kelo::reglages_installation() = avant;
        kelo::besoin_espace_appris().avec([](auto& b) { b.reset(); });
    }
    fs::path dossier() const { return etat.chemins.dossier_installation; }
    // The fake uv reads this file from the parent of its own folder, so it works only while uv
    // sits in a direct subfolder of the installation folder. It may be rewritten between two runs
    // of the same fixture.
    void scenario(std::string const& s) const { kelo::tests::ecrire(dossier() / "uv-scenario", s); }

    // Runs one installation through the command and waits for its final event.
    json installer(std::optional<std::string> version)
    {
        // The recorder keeps the events of earlier runs, so the final ones already there are
        // counted first. On a second call avant_fin is 1, and only the second final event ends the
        // wait.
        std::size_t avant_fin = 0;
        for (auto& e : enregistreur.copie())
            avant_fin += e["fini"] == true;
        // Success here only means the installation was started. Later failures, even a malformed
        // version such as "0.6.0 ", arrive in the final event.
        EXPECT_TRUE(kelo::installer_kelo(etat, version).has_value());
        json fin;
        EXPECT_TRUE(kelo::tests::attendre_que([&] {
            std::size_t n = 0;
            // The count moves only on final events, since the && stops before ++n on the others.
            // With avant_fin at 1, the first gives n = 1 and is skipped, the second gives n = 2
            // and is kept.
            for (auto& e : enregistreur.copie())
                if (e["fini"] == true && ++n > avant_fin)
                    fin = e;
            return n > avant_fin;
        }, std::chrono::seconds(60)));
        // Waits for the running mark to drop as well, so a test can call installer again at once
        // without being refused as already in progress.
        EXPECT_TRUE(kelo::tests::attendre_que([&] { return !etat.controle_installation->avec([](auto& c) { return c.en_cours; }); }));
        return fin;
    }
    // Gives an empty string when no log was written, as lire does for a file that is not there.
    std::string journal() const { return kelo::tests::lire(etat.chemins.donnees_app / "installation.log"); }
};

// Keeps the output lines of one step, in order, and leaves out its status changes, whose "ligne"
// can be null.
std::vector<std::string> lignes_de(std::vector<json> const& evenements, std::string const& etape)
{
    std::vector<std::string> lignes;
    for (auto& e : evenements)
        if (e["etape"] == etape && e["statut"] == "info")
            lignes.push_back(e["ligne"].get<std::string>());
    return lignes;
}

}

// Pins the script byte for byte, CRLF line ends included. The variable is cleared before "set /p",
// so a value inherited from the caller cannot stand in for a missing current.txt, and the last
// line passes on the agent's exit code.
TEST(LanceurWindows, DouzeLignesExactes)
{
    std::string attendu = "@echo off\r\n"
                          "rem Lanceur Kelo, ecrit par l'installeur Kelo. Ne pas modifier : il est regenere a chaque mise a jour.\r\n"
                          "rem kelo-prefixe: C:\\Users\\Léa\\AppData\\Local\\Programs\\Kelo\r\n"
                          "setlocal\r\n"
                          "set \"KELO_VERSION_ACTIVE=\"\r\n"
                          "set /p KELO_VERSION_ACTIVE=<\"%~dp0..\\current.txt\"\r\n"
                          "if not defined KELO_VERSION_ACTIVE (\r\n"
                          "  echo Kelo : version active introuvable. Relancez l'installeur Kelo. 1>&2\r\n"
                          "  exit /b 1\r\n"
                          ")\r\n"
                          "\"%~dp0..\\versions\\%KELO_VERSION_ACTIVE%\\venv\\Scripts\\kelo.exe\" %*\r\n"
                          "exit /b %ERRORLEVEL%\r\n";
    EXPECT_EQ(kelo::texte_lanceur_windows("C:\\Users\\Léa\\AppData\\Local\\Programs\\Kelo"), attendu);
}

// Runs the written launcher in a real shell, first with no active version and then with a stub
// program, to check the arguments and the exit code that come out.
TEST(LanceurPosix, LanceLaVersionActiveOuLeDit)
{
    DossierTemporaire racine;
    // A quote and a blank in the folder must not break the script.
    fs::path dossier = racine / "l'install Kelo";
    fs::path lanceur = dossier / "bin" / "kelo";
    fs::create_directories(lanceur.parent_path());
    ASSERT_TRUE(kelo::ecrire_lanceur(lanceur, dossier.string()));
    // Checks the whole permission set, not just the execute bit, and that no temporary file stays
    // beside the launcher.
    EXPECT_EQ(fs::status(lanceur).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(dossier / "bin" / "kelo.tmp"));
    std::string texte = kelo::tests::lire(lanceur);
    // The prefix line holds the folder as it is, without shell quoting, although this one contains
    // a quote and a blank.
    EXPECT_NE(texte.find("\n# kelo-prefixe: " + dossier.string() + "\n"), std::string::npos);

    // The launcher's path is quoted for the shell because of the quote in it. std::system gives a
    // wait status, from which WEXITSTATUS takes the exit code. The first argument has a blank, to
    // show that it arrives as one argument and not two.
    auto lancer = [&](std::string const& sortie) {
        std::string commande = kelo::citer_sh(lanceur.string()) + " 'un argument' deux > " + kelo::citer_sh(sortie) + " 2>&1";
        return WEXITSTATUS(std::system(commande.c_str()));
    };
    fs::path sortie = racine / "sortie";
    // Nothing is in current.txt yet, so the launcher must stop with code 1 and its own message.
    EXPECT_EQ(lancer(sortie.string()), 1);
    EXPECT_EQ(kelo::tests::lire(sortie), "Kelo : version active introuvable. Relancez l'installeur Kelo.\n");

    // The stub prints each argument in brackets and ends with 3, a code the launcher does not give
    // by itself, so seeing 3 proves it was passed on.
    fs::path programme = dossier / "versions" / "0.5.0" / "venv" / "bin" / "kelo";
    kelo::tests::ecrire(programme, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\nexit 3\n");
    fs::permissions(programme, fs::perms(0755));
    // Written without a final newline, the same form the installer leaves, so the launcher must
    // accept a last line that is not ended.
    kelo::tests::ecrire(dossier / "current.txt", "0.5.0");
    EXPECT_EQ(lancer(sortie.string()), 3);
    EXPECT_EQ(kelo::tests::lire(sortie), "[un argument]\n[deux]\n");
}

// Two calls must leave one line, and what the user had must stay.
TEST(PathProfil, AjouteUneFoisEtGardeLeReste)
{
    DossierTemporaire profil;
    fs::path fichier = profil / ".profile";
    // The last line has no newline on purpose: without one added first, the new line would be
    // glued to the alias and break both.
    kelo::tests::ecrire(fichier, "umask 022\nalias ll='ls -l'");
    ASSERT_TRUE(kelo::ajouter_bin_au_path(profil.chemin(), "/home/léa/Programs/Kelo/bin"));
    ASSERT_TRUE(kelo::ajouter_bin_au_path(profil.chemin(), "/home/léa/Programs/Kelo/bin"));
    std::string attendu = "umask 022\nalias ll='ls -l'\n" + kelo::ligne_profil_path("/home/léa/Programs/Kelo/bin") + "\n";
    EXPECT_EQ(kelo::tests::lire(fichier), attendu);

    // The line does what it says in a shell, and adds nothing when PATH has the folder.
    std::string script = "PATH=/usr/bin:/bin; " + kelo::ligne_profil_path("/k/bin") + "; " + kelo::ligne_profil_path("/k/bin")
        + "; test \"$PATH\" = /k/bin:/usr/bin:/bin";
    // The line is run twice from PATH=/usr/bin:/bin. The folder must come first and appear once,
    // which gives /k/bin:/usr/bin:/bin.
    EXPECT_EQ(std::system(("sh -c " + kelo::citer_sh(script)).c_str()), 0);
}

// Each row asks whether a is strictly older than b.
TEST(VersionAgent, OrdreDesVersions)
{
    struct Cas { char const* a; char const* b; bool plus_ancienne; };
    // Parts compare as numbers, so 0.9.9 is older than 0.10.0 although it sorts after it as text.
    // A missing part makes a version older: 1.2 comes before 1.2.0. The two rows with 1.2.0-rc1
    // are both false, so a suffix makes it neither older nor newer, and a part such as beta does
    // not put 2.0.beta before 2.0.0.
    Cas const table[] = {
        { "0.9.9", "0.10.0", true },
        { "0.10.0", "0.9.9", false },
        { "1.2", "1.2.0", true },
        { "1.2.0-rc1", "1.2.0", false },
        { "1.2.0", "1.2.0-rc1", false },
        { "2.0.beta", "2.0.0", false },
        { "1.99999999999999999999", "1.1", true }, // beyond 64 bits counts as 0
    };
    for (auto const& [a, b, attendu] : table) {
        SCOPED_TRACE(std::string(a) + " < " + b);
        EXPECT_EQ(kelo::plus_ancienne(a, b), attendu);
    }
}

TEST(VersionAgent, InterrupteurDesMisesAJour)
{
    // variable is the value from the process environment and env the text of the .env file;
    // nullopt means that source is absent, which differs from an empty value.
    struct Cas { char const* nom; std::optional<std::string> variable; std::optional<std::string> env; bool attendu; };
    // One true value is enough, from either source: a true variable wins over a 0 in the file, and
    // a later true line wins over an earlier "non". Case does not matter. Blanks around the key
    // and the bare value are dropped, with the carriage return, but blanks inside quotes are kept,
    // so " 1" is not true.
    Cas const table[] = {
        { "variable OUI", "OUI", std::nullopt, true },
        { "variable vide", "", std::nullopt, false },
        { "export et guillemets", std::nullopt, "A=1\nexport KELO_NO_UPDATE=\"yes\"\n", true },
        { "commentée", std::nullopt, "# KELO_NO_UPDATE=1\n", false },
        { "fichier à 0, variable vraie", "true", "KELO_NO_UPDATE=0\n", true },
        { "blanc dans les guillemets", std::nullopt, "KELO_NO_UPDATE=\" 1\"\n", false },
        { "clé entourée de blancs", std::nullopt, "  KELO_NO_UPDATE = on \r\n", true },
        { "autre clé", std::nullopt, "KELO_NO_UPDATES=1\n", false },
        { "première vraie gagne", std::nullopt, "KELO_NO_UPDATE=non\nKELO_NO_UPDATE='true'\n", true },
    };
    for (auto const& [nom, variable, env, attendu] : table) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(kelo::mises_a_jour_bloquees(variable, env), attendu);
    }
}

// Goes through the states in turn on one folder: nothing installed, installed locally, then
// connected to a server, and last a bad published version. Later steps rely on the files and
// variables left by earlier ones.
TEST(VerifierMiseAJour, LocalEtServeur)
{
    Site site;
    site.derniere = "0.10.0";
    DossierTemporaire racine;
    kelo::Etat etat { kelo::Chemins { .profil = racine.chemin(), .kelo_home = racine / "kelo",
        .dossier_installation = racine / "inst", .chemin_lanceur = racine / "inst/bin/kelo", .donnees_app = racine / "app" } };
    kelo::tests::VariableTemporaire base { "KELO_DESKTOP_BASE_URL", site.serveur.url() };
    kelo::tests::VariableTemporaire variable { "KELO_NO_UPDATE", "Oui" };

    // The whole text is compared, so the order of the keys and the explicit nulls are checked too.
    // The published version is still given when updates are blocked.
    json r = *kelo::verifier_mise_a_jour(etat);
    EXPECT_EQ(r.dump(), R"({"installee":null,"disponible":"0.10.0","aJour":false,"message":"Mises à jour de Kelo désactivées sur cet ordinateur (KELO_NO_UPDATE).","distant":false,"bloquee":true})");

    // Newer than the published 0.10.0, so aJour must be true rather than offering a step back. The
    // final newline must not end up in "installee".
    kelo::tests::ecrire(etat.chemins.dossier_installation / "current.txt", "0.10.1\n");
    {
        // The switch is off only inside this block. After it KELO_NO_UPDATE is "Oui" again, which
        // the server part below relies on.
        kelo::tests::VariableTemporaire sans { "KELO_NO_UPDATE", std::nullopt };
        r = *kelo::verifier_mise_a_jour(etat);
        EXPECT_EQ(r.dump(), R"({"installee":"0.10.1","disponible":"0.10.0","aJour":true,"message":null,"distant":false,"bloquee":false})");
        // With the variable absent, the .env file alone must block.
        kelo::tests::ecrire(etat.chemins.kelo_home / ".env", "export KELO_NO_UPDATE=\"yes\"\n");
        EXPECT_EQ((*kelo::verifier_mise_a_jour(etat))["bloquee"], true);
    }

    // A server mode: the link's version, else the saved one; never blocked here.
    kelo::tests::ecrire(etat.chemins.donnees_app / "serveur.json",
        R"({"mode":"direct","ssh":null,"port_api":null,"url":"http://127.0.0.1:1","version":"0.9.9","empreintes":[],"nom":null})");
    // Both the variable and the .env file ask for a block at this point, so "bloquee":false shows
    // that server mode ignores them. The installed version is 0.9.9 from the saved file, not
    // 0.10.1 from the local current.txt.
    r = *kelo::verifier_mise_a_jour(etat);
    EXPECT_EQ(r.dump(), R"({"installee":"0.9.9","disponible":"0.10.0","aJour":false,"message":null,"distant":true,"bloquee":false})");
    etat.lien_distant.avec([](kelo::LienDistant& l) { l.version = "0.11.0"; });
    EXPECT_EQ((*kelo::verifier_mise_a_jour(etat))["installee"], "0.11.0");

    // A malformed version is not an error of the call: it still gives a value, with the reason in
    // message, a null disponible and aJour false.
    site.derniere = "v1.0";
    r = *kelo::verifier_mise_a_jour(etat);
    EXPECT_EQ(r["message"], "Vérification impossible : Le fichier latest.txt publié est invalide (« v1.0 »).");
    EXPECT_EQ(r["disponible"], nullptr);
    EXPECT_EQ(r["aJour"], false);
}

// Follows uv's result through to the events, the recorded command lines, the log and the files,
// once per scenario.
TEST(InstallerKelo, ScenariosDeUv)
{
    // lignes holds the output lines expected for the dependency step, message the final one
    // (nullopt for JSON null), and runs how many times uv must be called.
    struct Cas {
        char const* scenario;
        bool reussi;
        std::vector<std::string> lignes;
        std::optional<std::string> message;
        std::size_t runs;
    };
    // In echec1 the fake uv fails only when it sees --extra, so the second run, without it,
    // succeeds. In echec2 both runs fail with code 2, and the output ends with a blank line: the
    // message must skip it and take "error: no wheel for tiktoken".
    Cas const table[] = {
        { "ok", true, { "Installed 12 packages" }, std::nullopt, 1 },
        { "echec1", true,
            { "error: extra failed", "! Échec avec les modules optionnels : nouvel essai avec l’installation de base.", "Installed 12 packages",
                "! Modules optionnels non installés : Kelo les installera à la demande." },
            std::nullopt, 2 },
        { "echec2", false,
            { "Resolved 12 packages", "error: no wheel for tiktoken", "",
                "! Échec avec les modules optionnels : nouvel essai avec l’installation de base.", "Resolved 12 packages",
                "error: no wheel for tiktoken", "" },
            "L’installation des dépendances Python a échoué. error: no wheel for tiktoken", 2 },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.scenario);
        Installation inst;
        inst.scenario(cas.scenario);
        json fin = inst.installer("0.5.0");
        EXPECT_EQ(fin["reussi"], cas.reussi) << fin.dump();
        EXPECT_EQ(fin["message"], cas.message ? json(*cas.message) : json(nullptr));
        EXPECT_EQ(fin["rapportInstalleur"], nullptr);
        auto evenements = inst.enregistreur.copie();
        // The first event is read by index just below, so a short list must stop the test here.
        ASSERT_GE(evenements.size(), 3u);
        EXPECT_EQ(evenements[0].dump(), R"({"etape":"preparation","statut":"en-cours","ligne":null,"fini":false,"reussi":false,"message":null,"espaceInsuffisant":false,"rapportInstalleur":null})");
        EXPECT_EQ(lignes_de(evenements, "dependances"), cas.lignes);

        // Two runs at most, the first with the optional modules, each with uv's environment.
        std::string appels = kelo::tests::lire(inst.dossier() / "uv-appels");
        fs::path v = inst.dossier() / "versions" / "0.5.0";
        std::string premier = "sync|--project|" + v.string() + "|--no-dev|--frozen|--compile-bytecode|--python|3.12|--extra|all|";
        // VIRTUAL_ENV=absent is what the script prints when the variable is unset: uv must not
        // inherit a virtual environment from whoever started the program. The environment and the
        // Python folder both lie inside the installation folder.
        std::string environnement = "VENV=" + (v / "venv").string() + " PY=" + (inst.dossier() / "python").string() + " NOCFG=1 VIRTUAL_ENV=absent\n";
        std::string attendu = premier + environnement;
        // The second call must be the same but for "--extra|all|"; a third call, or an unneeded
        // second one, breaks the comparison.
        if (cas.runs == 2)
            attendu += "sync|--project|" + v.string() + "|--no-dev|--frozen|--compile-bytecode|--python|3.12|" + environnement;
        EXPECT_EQ(appels, attendu);

        std::string journal = inst.journal();
        if (cas.reussi) {
            EXPECT_EQ(kelo::tests::lire(inst.dossier() / "current.txt"), "0.5.0");
            EXPECT_EQ(kelo::tests::lire(v / ".kelo-installation"),
                "version=0.5.0\nsource=" + inst.site.serveur.url() + "/releases/kelo-0.5.0.tar.gz\ninstalle_par=kelo-desktop\n");
            EXPECT_EQ(kelo::tests::lire(v / ".install_method"), "kelo-installeur\n");
            EXPECT_TRUE(journal.starts_with("Dossier : " + inst.dossier().string() + "\n")) << journal;
            EXPECT_NE(journal.find("✓ Environnement Python prêt (kelo 0.4.2)\n"), std::string::npos) << journal;
            EXPECT_TRUE(journal.ends_with("✓ Commande installée : " + inst.etat.chemins.chemin_lanceur.string()
                + "\n=== installation terminée ===\n")) << journal;
            // The installed agent runs through the launcher.
            std::string commande = "KELO_HOME=" + kelo::citer_sh(inst.etat.chemins.kelo_home.string()) + " "
                + inst.etat.chemins.chemin_lanceur.string() + " --version > " + (inst.racine / "v").string();
            // Goes through the whole chain: the launcher reads current.txt, finds that version's
            // environment and starts the agent in it.
            EXPECT_EQ(std::system(commande.c_str()), 0);
            EXPECT_EQ(kelo::tests::lire(inst.racine / "v"), "kelo 0.4.2\n");
            // The downloaded archive must not stay once the version is in place.
            EXPECT_FALSE(fs::exists(inst.dossier() / "tmp" / "kelo-0.5.0.tar.gz"));
        } else {
            // A failed first installation must leave no active version, or the launcher would
            // point at an environment that was not built.
            EXPECT_FALSE(fs::exists(inst.dossier() / "current.txt"));
            EXPECT_TRUE(journal.ends_with("=== échec : " + *cas.message + "\n")) << journal;
        }
    }
}

// Installs several versions in the same folder and checks which ones stay, and which is marked as
// the previous one.
TEST(InstallerKelo, VersionsSuccessivesEtRetenue)
{
    Installation inst;
    inst.scenario("ok");
    fs::path versions = inst.dossier() / "versions";
    auto presentes = [&] {
        std::set<std::string> noms;
        for (auto& e : fs::directory_iterator(versions))
            noms.insert(e.path().filename().string());
        return noms;
    };
    // The first installation has nothing to go back to, so no precedente.txt is written.
    EXPECT_EQ(inst.installer("0.4.0")["reussi"], true);
    EXPECT_FALSE(fs::exists(inst.dossier() / "precedente.txt"));
    EXPECT_EQ(inst.installer(std::nullopt)["reussi"], true); // the published one, 0.5.0
    EXPECT_EQ(kelo::tests::lire(inst.dossier() / "current.txt"), "0.5.0");
    EXPECT_EQ(kelo::tests::lire(inst.dossier() / "precedente.txt"), "0.4.0");
    EXPECT_EQ(presentes(), (std::set<std::string> { "0.4.0", "0.5.0" }));
    // Only the active version and the one before it are kept: moving to 0.6.0 marks 0.5.0 as
    // previous and removes 0.4.0.
    EXPECT_EQ(inst.installer("0.6.0")["reussi"], true);
    EXPECT_EQ(kelo::tests::lire(inst.dossier() / "precedente.txt"), "0.5.0");
    EXPECT_EQ(presentes(), (std::set<std::string> { "0.5.0", "0.6.0" }));
    // A repair of the active version keeps the mark as it was.
    EXPECT_EQ(inst.installer("0.6.0")["reussi"], true);
    // Copying the active version into the mark on each run would write 0.6.0 here, and 0.5.0 would
    // no longer be the one to go back to.
    EXPECT_EQ(kelo::tests::lire(inst.dossier() / "precedente.txt"), "0.5.0");
    EXPECT_EQ(presentes(), (std::set<std::string> { "0.5.0", "0.6.0" }));
    // uv was fetched once and reused.
    std::size_t telechargements_uv = 0;
    for (auto& r : inst.site.serveur.requetes())
        telechargements_uv += r.cible.find("astral-sh") != std::string::npos;
    // Four installations have ended by now, so one request shows that the last three used the uv
    // already there.
    EXPECT_EQ(telechargements_uv, 1u);
    // A version with a blank is refused untrimmed.
    EXPECT_EQ(inst.installer("0.6.0 ")["message"], "Numéro de version invalide : 0.6.0 ");
}

// Checks a cancel in the middle of uv's work: how fast it ends, what it reports and which
// processes are left.
TEST(InstallerKelo, AnnulationTueLeGroupeDeUv)
{
    Installation inst;
    // In this scenario the fake uv starts a 60-second sleep in the background, writes its process
    // number to uv-enfant and waits for it.
    inst.scenario("lent");
    ASSERT_TRUE(kelo::installer_kelo(inst.etat, "0.5.0"));
    fs::path enfant = inst.dossier() / "uv-enfant";
    // A file with something in it shows that uv and its child are both running, so what follows
    // acts on a live installation.
    ASSERT_TRUE(kelo::tests::attendre_que([&] { return !kelo::tests::lire(enfant).empty(); }, std::chrono::seconds(30)));
    // This is the number of the sleep, not of uv. It is probed later with signal 0, which sends
    // nothing and only fails once the process is gone.
    int pid = std::stoi(kelo::tests::lire(enfant));
    // A second call while it runs is refused and leaves it alone.
    auto second = kelo::installer_kelo(inst.etat, "0.5.0");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Une installation est déjà en cours.");
    EXPECT_FALSE(inst.enregistreur.fin());

    auto debut = std::chrono::steady_clock::now();
    ASSERT_TRUE(kelo::annuler_installation(inst.etat));
    ASSERT_TRUE(kelo::tests::attendre_que([&] { return inst.enregistreur.fin().has_value(); }, std::chrono::seconds(5)));
    // The wait above allows five seconds so that a slow cancel is reported as such; the real limit
    // is one second, far below the 60 of the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(1));
    json fin = *inst.enregistreur.fin();
    EXPECT_EQ(fin["message"], "Installation annulée.");
    EXPECT_EQ(fin["espaceInsuffisant"], false);
    // uv's own child went with it: the whole group was killed.
    EXPECT_TRUE(kelo::tests::attendre_que([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(2)));
    EXPECT_TRUE(inst.journal().ends_with("=== échec : Installation annulée.\n"));
    // Read without waiting: the running mark must already be down when the final event is sent.
    EXPECT_FALSE(inst.etat.controle_installation->avec([](auto& c) { return c.en_cours; }));
    // Nothing running: a cancel changes nothing.
    EXPECT_TRUE(kelo::annuler_installation(inst.etat));
}

// A refusal for lack of room must come before any download or folder work.
TEST(InstallerKelo, PlaceManquanteAvantDeCommencer)
{
    Installation inst;
    // The largest unsigned 64-bit number, so no disk can have enough.
    kelo::tests::ecrire(inst.racine / "requis", "18446744073709551615");
    kelo::tests::VariableTemporaire requis { "KELO_DESKTOP_ESPACE_REQUIS_FICHIER", (inst.racine / "requis").string() };
    json fin = inst.installer("0.5.0");
    EXPECT_EQ(fin["espaceInsuffisant"], true);
    EXPECT_TRUE(fin["message"].get<std::string>().starts_with("Il manque ")) << fin.dump();
    // Only the start of the preparation and the final event: no other step may begin.
    EXPECT_EQ(inst.enregistreur.copie().size(), 2u);
    // The log holds that one line, without even the "Dossier :" line that opens a normal run.
    EXPECT_EQ(inst.journal(), "=== échec : " + fin["message"].get<std::string>() + "\n");
    EXPECT_EQ(inst.site.serveur.nombre_requetes(), 0u);
    // A refusal before the start teaches nothing about the real need, so the learned value must
    // stay empty.
    EXPECT_FALSE(kelo::besoin_espace_appris().avec([](auto& b) { return b.has_value(); }));
}

// Here the disk fills up while uv is working, so the failure itself must be recognised from uv's
// error line and remembered.
TEST(InstallerKelo, DisquePleinAppris)
{
    Installation inst;
    inst.scenario("plein");
    // Turns on automatic reports, needed for the report looked for below.
    kelo::tests::ecrire(inst.etat.chemins.kelo_home / "rapports.json",
        R"({"automatique":true,"decide_le":"2026-01-01T00:00:00Z","source":"test"})");
    json fin = inst.installer("0.5.0");
    EXPECT_EQ(fin["espaceInsuffisant"], true) << fin.dump();
    EXPECT_EQ(fin["message"], "L’installation des dépendances Python a échoué. error: failed to write: No space left on device (os error 28)");
    // The next measure asks for what was free then plus the margin.
    EXPECT_TRUE(kelo::besoin_espace_appris().avec([](auto& b) { return b.has_value(); }));
    auto espace = kelo::mesurer_espace(inst.dossier());
    // The learned need is the free space at the time of the failure plus this margin, so it can
    // never be below the margin, however full the disk is.
    EXPECT_GE(espace.volumes.at(0).requis, kelo::marge_besoin_appris);
    // Filed as a disk-space report.
    std::string rapports;
    // File names are not checked: the contents are joined and searched for the report's kind.
    for (auto& e : fs::directory_iterator(inst.etat.chemins.donnees_app / "rapports-en-attente"))
        rapports += kelo::tests::lire(e.path());
    EXPECT_NE(rapports.find("espace-disque"), std::string::npos) << rapports;

    // A later success drops the learned need (made small here, so the disk holds it).
    kelo::besoin_espace_appris().avec([](auto& b) { b = 1000; });
    kelo::tests::ecrire(inst.racine / "requis", "1000");
    // Lowers the usual requirement as well as the learned one, so the check before the start
    // passes on any test machine and the run can reach its success.
    kelo::tests::VariableTemporaire requis { "KELO_DESKTOP_ESPACE_REQUIS_FICHIER", (inst.racine / "requis").string() };
    inst.scenario("ok");
    EXPECT_EQ(inst.installer("0.5.0")["reussi"], true);
    // Kept after a success, the old need could go on refusing installations that are known to fit.
    EXPECT_FALSE(kelo::besoin_espace_appris().avec([](auto& b) { return b.has_value(); }));
}

// Chooses between a link in ~/.local/bin and a line in .profile, and checks that files belonging
// to the user are never replaced.
TEST(LanceurLocalBin, UnLienQuandLeDossierEstSurLePathEtLibre)
{
    // What lies at ~/.local/bin/kelo before the call; DossierEnFichier instead makes ~/.local/bin
    // itself a plain file.
    enum class Avant { Rien, NotreLien, AncienLanceur, LienAncienLanceur, Programme, LienEtranger, LienCasse, DossierEnFichier };
    using enum kelo::AccesLanceur;
    struct Cas {
        char const* nom;
        std::optional<std::string> path; // "~" stands for the profile folder
        Avant avant;
        kelo::AccesLanceur attendu;
    };
    // The link is expected only when a PATH entry means the profile's own .local/bin, even written
    // as ".local/./bin" or with a final slash, and when the name is free or holds a launcher of
    // ours. A broken link counts as taken, since it may still belong to the user. Everything else
    // falls back to the .profile line.
    Cas const table[] = {
        { "sur le PATH, rien", "/usr/bin:~/.local/bin", Avant::Rien, LienLocalBin },
        { "sur le PATH avec une barre finale", "~/.local/bin/:/usr/bin", Avant::Rien, LienLocalBin },
        { "sur le PATH sous une forme non normalisée", "/usr/bin:~/.local/./bin", Avant::Rien, LienLocalBin },
        { "notre lien d’avant", "~/.local/bin", Avant::NotreLien, LienLocalBin },
        { "un lanceur de l’installeur", "~/.local/bin", Avant::AncienLanceur, LienLocalBin },
        { "un lien vers le lanceur d’un ancien dossier", "~/.local/bin", Avant::LienAncienLanceur, LienLocalBin },
        { "un programme de l’utilisateur", "~/.local/bin", Avant::Programme, LigneProfil },
        { "un lien cassé", "~/.local/bin", Avant::LienCasse, LigneProfil },
        { "un lien vers autre chose", "~/.local/bin", Avant::LienEtranger, LigneProfil },
        { ".local/bin est un fichier", "~/.local/bin", Avant::DossierEnFichier, LigneProfil },
        { "pas sur le PATH", "/usr/bin:/bin", Avant::Rien, LigneProfil },
        { "un autre .local/bin", "/autre/.local/bin:/usr/bin", Avant::Rien, LigneProfil },
        { "entrée vide seulement", ":", Avant::Rien, LigneProfil },
        { "PATH absent", std::nullopt, Avant::Rien, LigneProfil },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        DossierTemporaire racine;
        fs::path profil = racine / "profil";
        fs::path lanceur = racine / "Programs" / "Kelo" / "bin" / "kelo";
        fs::path lien = profil / ".local" / "bin" / "kelo";
        // The launcher must hold its real text, because an existing file is told apart by what it
        // contains.
        kelo::tests::ecrire(lanceur, kelo::texte_lanceur_posix((racine / "Programs" / "Kelo").string()));
        fs::create_directories(profil);
        std::string const programme = "#!/bin/sh\necho le kelo de l’utilisateur\n";
        switch (cas.avant) {
        case Avant::Rien: break;
        case Avant::NotreLien: fs::create_directories(lien.parent_path()); fs::create_symlink(lanceur, lien); break;
        // A plain file naming another folder, /ancien/Kelo: it must be accepted as ours although
        // its prefix is not the current one.
        case Avant::AncienLanceur: kelo::tests::ecrire(lien, kelo::texte_lanceur_posix("/ancien/Kelo")); break;
        case Avant::LienAncienLanceur:
            kelo::tests::ecrire(racine / "ancien" / "bin" / "kelo", kelo::texte_lanceur_posix((racine / "ancien").string()));
            fs::create_directories(lien.parent_path());
            fs::create_symlink(racine / "ancien" / "bin" / "kelo", lien);
            break;
        case Avant::Programme: kelo::tests::ecrire(lien, programme); break;
        case Avant::LienCasse: fs::create_directories(lien.parent_path()); fs::create_symlink(racine / "parti" / "kelo", lien); break;
        case Avant::LienEtranger: fs::create_directories(lien.parent_path()); fs::create_symlink("/usr/bin/true", lien); break;
        case Avant::DossierEnFichier: kelo::tests::ecrire(profil / ".local" / "bin", "x"); break;
        }
        std::optional<std::string> path = cas.path;
        // Each "~" becomes the profile folder, so "/usr/bin:~/.local/bin" names this case's own
        // folder. The search starts again from the beginning each time, so the profile path must
        // not contain a tilde itself.
        if (path)
            for (std::size_t i; (i = path->find('~')) != std::string::npos;)
                path->replace(i, 1, profil.string());

        EXPECT_EQ(kelo::rendre_lanceur_accessible(profil, lanceur, path), cas.attendu);
        std::string profil_ecrit = kelo::tests::lire(profil / ".profile");
        // The temporary name used while making the link must be gone in both outcomes.
        EXPECT_FALSE(fs::exists(lien.string() + ".tmp"));
        if (cas.attendu == LienLocalBin) {
            ASSERT_TRUE(fs::is_symlink(lien));
            // Whatever was there before, an older launcher or a link to one, the link must now
            // lead to the current launcher.
            EXPECT_EQ(fs::read_symlink(lien), lanceur);
            EXPECT_EQ(profil_ecrit, "") << "the user's profile is left alone";
            // Made twice, it stays one link and the profile stays untouched.
            EXPECT_EQ(kelo::rendre_lanceur_accessible(profil, lanceur, path), LienLocalBin);
            EXPECT_EQ(fs::read_symlink(lien), lanceur);
        } else {
            // The .profile did not exist, so it must hold this single line and nothing else.
            EXPECT_EQ(profil_ecrit, kelo::ligne_profil_path(lanceur.parent_path().string()) + "\n");
            // In these cases the name was taken by something of the user's, and it must come out
            // unchanged.
            if (cas.avant == Avant::Programme)
                EXPECT_EQ(kelo::tests::lire(lien), programme);
            if (cas.avant == Avant::LienEtranger)
                EXPECT_EQ(fs::read_symlink(lien), "/usr/bin/true");
            if (cas.avant == Avant::LienCasse)
                EXPECT_EQ(fs::read_symlink(lien), racine / "parti" / "kelo");
            // symlink_status looks at the link itself. A plain exists would follow it, and would
            // miss a broken link left behind.
            if (cas.avant == Avant::Rien)
                EXPECT_FALSE(fs::exists(fs::symlink_status(lien)));
        }
    }
}

// The same choice, seen from a full installation: the command must work by its bare name.
TEST(InstallerKelo, LeLanceurParLocalBin)
{
    Installation inst;
    inst.scenario("ok");
    fs::path local_bin = inst.etat.chemins.profil / ".local" / "bin";
    // The folder is put first, so the new kelo wins over one already on the host, and the rest of
    // PATH is kept because the scripts need the system's tools.
    kelo::tests::VariableTemporaire path { "PATH", local_bin.string() + ":" + kelo::plateforme::variable_environnement("PATH").value_or("/usr/bin:/bin") };
    ASSERT_EQ(inst.installer("0.5.0")["reussi"], true);
    EXPECT_EQ(fs::read_symlink(local_bin / "kelo"), inst.etat.chemins.chemin_lanceur);
    // The link is enough, so no .profile is created.
    EXPECT_FALSE(fs::exists(inst.etat.chemins.profil / ".profile"));
    // The agent answers by the name the user types, through the link and the launcher.
    fs::path sortie = inst.racine / "v";
    std::string commande = "cd / && KELO_HOME=" + kelo::citer_sh(inst.etat.chemins.kelo_home.string()) + " kelo --version > "
        + kelo::citer_sh(sortie.string());
    EXPECT_EQ(std::system(commande.c_str()), 0);
    EXPECT_EQ(kelo::tests::lire(sortie), "kelo 0.4.2\n");
}

// An update must restart a gateway that runs as a scheduled task, and must still succeed when that
// restart fails.
TEST(InstallerKelo, TachePlanifieeDeLaPasserelle)
{
    std::string const non_redemarree = "! Passerelle non redémarrée : lancez « kelo gateway install » puis « kelo gateway restart ».";
    // script_echoue makes the task script's rewrite fail, code_redemarrage is the exit code of
    // "gateway restart", and redemarrages is how many restarts must have been asked for.
    struct Cas {
        char const* nom;
        std::optional<std::string> marque; // a file in "gateway-service"
        bool script_echoue;
        int code_redemarrage;
        std::vector<std::string> lignes;
        std::size_t redemarrages;
    };
    // A .vbs file in gateway-service is what marks a task, whatever its case; another file there
    // does not count. A failed rewrite stops before the restart, hence 0 calls, while a failed
    // restart was still tried once. Both give the same advice line.
    Cas const table[] = {
        { "pas de tâche", std::nullopt, false, 0, {}, 0 },
        { "dossier sans script vbs", "lisez-moi.txt", false, 0, {}, 0 },
        { "tâche redémarrée", "kelo-gateway.VBS", false, 0, { "✓ Passerelle redémarrée sur la version 0.5.0" }, 1 },
        { "le script de la tâche échoue", "kelo-gateway.vbs", true, 0, { non_redemarree }, 0 },
        { "le redémarrage échoue", "kelo-gateway.vbs", false, 1, { non_redemarree }, 1 },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        Installation inst;
        inst.scenario("ok");
        fs::path home = inst.etat.chemins.kelo_home;
        if (cas.marque)
            kelo::tests::ecrire(home / "gateway-service" / *cas.marque, "' tâche\n");
        if (cas.script_echoue)
            kelo::tests::ecrire(home / "factice-script-echec", "");
        // A canned answer: the stand-in's own restart would leave a gateway running.
        kelo::tests::ecrire(home / "factice-scenario.json",
            json { { "commandes", { { "gateway restart", { { "code", cas.code_redemarrage }, { "stdout", "Gateway restarted\n" } } } } } }.dump());
        // Installs an older version first, so the run under test is a real update.
        EXPECT_EQ(inst.installer("0.4.0")["reussi"], true);
        // The update is the one that restarts the task, from the new version.
        fs::remove(home / "factice-appels.jsonl");
        // Clears the traces of the first run, so the calls and rewrites read below come from the
        // update alone. Removing a file that is not there is not an error.
        fs::remove(home / "gateway-service" / "script-reecrit");
        json fin = inst.installer("0.5.0");
        EXPECT_EQ(fin["reussi"], true) << "the restart never fails the installation";

        auto evenements = inst.enregistreur.copie();
        std::vector<json> derniers;
        // Walks back from the end to the last step that began and puts the events in their first
        // order again. For a restarted task this leaves: commande faite, the gateway line, fin
        // faite.
        for (auto it = evenements.rbegin(); it != evenements.rend() && (*it)["statut"] != "en-cours"; ++it)
            derniers.insert(derniers.begin(), *it);
        // Its line comes after the command step is done, before the end.
        std::vector<std::string> lignes;
        for (std::size_t i = 0; i < derniers.size(); ++i)
            if (derniers[i]["etape"] == "commande" && derniers[i]["statut"] == "info") {
                EXPECT_GT(i, 0u);
                // The line must directly follow the end of the command step, so a slow or failed
                // restart does not show that step as still running.
                EXPECT_EQ(derniers[i - 1]["statut"], "faite");
                lignes.push_back(derniers[i]["ligne"].get<std::string>());
            }
        EXPECT_EQ(lignes, cas.lignes);
        EXPECT_EQ(derniers.back()["etape"], "fin");

        std::vector<json> redemarrages;
        std::istringstream appels(kelo::tests::lire(home / "factice-appels.jsonl"));
        for (std::string ligne; std::getline(appels, ligne);)
            if (json appel = json::parse(ligne); appel["argv"] == json::array({ "gateway", "restart" }))
                redemarrages.push_back(appel);
        ASSERT_EQ(redemarrages.size(), cas.redemarrages);
        for (auto const& appel : redemarrages)
            EXPECT_EQ(appel["env"]["KELO_HOME"], home.string());
        // The task's script is rewritten once, by the new version's Python, before the restart.
        bool tache = cas.marque && !cas.lignes.empty();
        // The routine appends its sys.prefix and PYTHONUTF8, so one line ending in " 1" shows a
        // single rewrite, by the environment of 0.5.0, in UTF-8 mode. It exits before writing when
        // told to fail, hence the empty text.
        EXPECT_EQ(kelo::tests::lire(home / "gateway-service" / "script-reecrit"),
            tache && !cas.script_echoue ? (inst.dossier() / "versions" / "0.5.0" / "venv").string() + " 1\n" : "");
        EXPECT_EQ(inst.journal().find("Passerelle") != std::string::npos, !cas.lignes.empty());
    }
}

namespace {

// The page's side of the bridge: the message text as the page posts it, through the program's
// command table, tasks detached as in the program; gives the envelope text of the answer.
std::string envoyer(kelo::Etat& etat, std::string const& message)
{
    auto lu = kelo::lire_message(message);
    EXPECT_TRUE(lu.has_value()) << message;
    // An unreadable message has already failed the test; returning here avoids using an empty
    // result.
    if (!lu)
        return {};
    // Shared with the callback, because a detached task may still answer after this function has
    // given up waiting and returned.
    auto reponses = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    kelo::Repondeur repondeur([reponses](std::string const& enveloppe) {
        std::lock_guard verrou(reponses->first);
        reponses->second.push_back(enveloppe);
    });
    // The context holds a plain pointer, so etat must outlive the tasks started from here; in
    // these tests it belongs to the fixture.
    kelo::ContexteCommandes contexte { .etat = &etat, .lancer = [](std::function<void()> t) { kelo::lancer_tache(std::move(t)); } };
    EXPECT_TRUE(kelo::gestionnaire_commandes(kelo::table_commandes(), contexte, lu->cmd, lu->args, repondeur, lu->doublons));
    auto nombre = [&] {
        std::lock_guard verrou(reponses->first);
        return reponses->second.size();
    };
    // The answer may come from another thread, so the count is read under the lock on each try.
    EXPECT_TRUE(kelo::tests::attendre_que([&] { return nombre() > 0; }, std::chrono::seconds(30))) << message;
    std::lock_guard verrou(reponses->first);
    // A command must answer once: a second envelope would be one the page does not expect.
    EXPECT_EQ(reponses->second.size(), 1u) << message;
    return reponses->second.empty() ? std::string() : reponses->second.front();
}

// The (step, status) of the events that move the page's step list, in order.
std::vector<std::string> marques(std::vector<json> const& evenements)
{
    std::vector<std::string> resultat;
    for (auto const& e : evenements)
        if (e["statut"] != "info")
            resultat.push_back(e["etape"].get<std::string>() + " " + e["statut"].get<std::string>());
    return resultat;
}

}

// Follows the page's normal path: space check, installation of the latest version, then a second
// installation straight after.
TEST(InstallationParLaPage, DeLaPlaceALaFin)
{
    Installation inst;
    inst.scenario("ok");
    json espace = json::parse(envoyer(inst.etat, R"({"cmd":"verifier_espace","args":{}})"));
    EXPECT_EQ(espace["ok"], true);
    EXPECT_EQ(espace["valeur"]["suffisant"], true) << espace.dump();
    // With no report to show, the answer is a success with a null value, not an error.
    EXPECT_EQ(envoyer(inst.etat, R"({"cmd":"rapport_installeur","args":{}})"), R"({"ok":true,"valeur":null})");

    // What installerKelo() sends without a version: null, the latest published one.
    EXPECT_EQ(envoyer(inst.etat, R"({"cmd":"installer_kelo","args":{"version":null}})"), R"({"ok":true,"valeur":null})");
    // The command answered at once, so the end has to be awaited through the events.
    ASSERT_TRUE(kelo::tests::attendre_que([&] { return inst.enregistreur.fin().has_value(); }, std::chrono::seconds(60)));
    auto evenements = inst.enregistreur.copie();
    // Each step must begin and end before the next one begins, and only "fin" has no beginning.
    EXPECT_EQ(marques(evenements),
        (std::vector<std::string> { "preparation en-cours", "preparation faite", "telechargement en-cours", "telechargement faite",
            "outils en-cours", "outils faite", "dependances en-cours", "dependances faite", "commande en-cours", "commande faite",
            "fin faite" }));
    // The page reads the same eight fields from each event, so none may be left out, even when
    // null, and their order is fixed too.
    for (auto const& e : evenements) {
        std::vector<std::string> cles;
        for (auto const& [cle, valeur] : e.items())
            cles.push_back(cle);
        EXPECT_EQ(cles, (std::vector<std::string> { "etape", "statut", "ligne", "fini", "reussi", "message", "espaceInsuffisant",
                            "rapportInstalleur" })) << e.dump();
        EXPECT_EQ(e["fini"], e["etape"] == "fin") << e.dump();
    }
    EXPECT_EQ(evenements.back().dump(), R"({"etape":"fin","statut":"faite","ligne":null,"fini":true,"reussi":true,"message":null,"espaceInsuffisant":false,"rapportInstalleur":null})");
    EXPECT_EQ(kelo::tests::lire(inst.dossier() / "current.txt"), "0.5.0");

    // The final event comes once the admission is released: the page may start again at once.
    EXPECT_EQ(envoyer(inst.etat, R"({"cmd":"installer_kelo","args":{"version":"0.6.0"}})"), R"({"ok":true,"valeur":null})");
    // fin() would give the first run's final event again, so the wait looks for a longer list
    // whose last event is final.
    ASSERT_TRUE(kelo::tests::attendre_que([&] {
        auto tous = inst.enregistreur.copie();
        return tous.size() > evenements.size() && tous.back()["fini"] == true;
    }, std::chrono::seconds(60)));
    EXPECT_EQ(inst.enregistreur.copie().back()["reussi"], true);
    EXPECT_EQ(kelo::tests::lire(inst.dossier() / "current.txt"), "0.6.0");
    // The update made through the page also records the version it replaced.
    EXPECT_EQ(kelo::tests::lire(inst.dossier() / "precedente.txt"), "0.5.0");
}

TEST(InstallationParLaPage, UnProcesseurSansUvSArreteAvantTout)
{
    Installation inst;
    inst.scenario("ok");
    // Changed after the fixture set x86_64; its destructor restores the saved settings.
    kelo::reglages_installation().machine = "riscv64";
    // The command itself is accepted: the refusal comes as the final event, where the page already
    // looks for failures.
    EXPECT_EQ(envoyer(inst.etat, R"({"cmd":"installer_kelo","args":{"version":null}})"), R"({"ok":true,"valeur":null})");
    ASSERT_TRUE(kelo::tests::attendre_que([&] { return inst.enregistreur.fin().has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(inst.enregistreur.fin()->at("message"), "Kelo ne peut pas s’installer sur cet ordinateur : son processeur "
                                                      "(riscv64) n’est pas pris en charge, seuls x86_64 et aarch64 le sont.");
    // The preparation step begins but is never marked done, so the page can show it as the one
    // that failed.
    EXPECT_EQ(marques(inst.enregistreur.copie()), (std::vector<std::string> { "preparation en-cours", "fin echec" }));
    EXPECT_EQ(inst.site.serveur.nombre_requetes(), 0u) << "neither latest.txt nor any file is fetched";
    EXPECT_FALSE(fs::exists(inst.dossier() / "tmp"));
}

// Checks the refusals around a running installation, then a cancel, all through the page's
// messages.
TEST(InstallationParLaPage, UneSeuleALaFoisEtAnnulation)
{
    Installation inst;
    inst.scenario("lent");
    // Reports allowed: a cancel must still file none.
    kelo::tests::ecrire(inst.etat.chemins.kelo_home / "rapports.json",
        R"({"automatique":true,"decide_le":"2026-01-01T00:00:00Z","source":"test"})");
    // A version of the wrong type is refused before anything starts.
    json refus = json::parse(envoyer(inst.etat, R"({"cmd":"installer_kelo","args":{"version":5}})"));
    EXPECT_EQ(refus["ok"], false);
    // A wrong type must be caught while reading the arguments: no event, and no log created.
    EXPECT_TRUE(inst.enregistreur.copie().empty());
    EXPECT_FALSE(fs::exists(inst.etat.chemins.donnees_app / "installation.log"));

    EXPECT_EQ(envoyer(inst.etat, R"({"cmd":"installer_kelo","args":{"version":"0.5.0"}})"), R"({"ok":true,"valeur":null})");
    ASSERT_TRUE(kelo::tests::attendre_que([&] { return !kelo::tests::lire(inst.dossier() / "uv-enfant").empty(); },
        std::chrono::seconds(30)));
    // Kept to compare after the refused start, which must not clear or add to it.
    std::string journal = inst.journal();
    EXPECT_EQ(envoyer(inst.etat, R"({"cmd":"installer_kelo","args":{"version":null}})"),
        R"({"ok":false,"erreur":"Une installation est déjà en cours."})");
    EXPECT_EQ(inst.journal(), journal) << "a refused start leaves the running one's log alone";
    EXPECT_FALSE(inst.enregistreur.fin());

    EXPECT_EQ(envoyer(inst.etat, R"({"cmd":"annuler_installation","args":{}})"), R"({"ok":true,"valeur":null})");
    ASSERT_TRUE(kelo::tests::attendre_que([&] { return inst.enregistreur.fin().has_value(); }, std::chrono::seconds(10)));
    auto evenements = inst.enregistreur.copie();
    // The page marks the step that was running as failed: it is the last one begun.
    auto suite = marques(evenements);
    // The next line reads the entry before the last, so two are needed.
    ASSERT_GE(suite.size(), 2u);
    EXPECT_EQ(suite[suite.size() - 2], "dependances en-cours");
    // A cancel is reported as a failure with its own message, and must not be taken for a lack of
    // space.
    EXPECT_EQ(evenements.back().dump(), R"({"etape":"fin","statut":"echec","ligne":null,"fini":true,"reussi":false,"message":"Installation annulée.","espaceInsuffisant":false,"rapportInstalleur":null})");
    EXPECT_EQ(envoyer(inst.etat, R"({"cmd":"annuler_installation","args":{}})"), R"({"ok":true,"valeur":null})");
    EXPECT_EQ(inst.enregistreur.copie().size(), evenements.size()) << "a cancel with nothing running sends nothing";
    EXPECT_FALSE(fs::exists(inst.etat.chemins.donnees_app / "rapports-en-attente")) << "a cancel is not reported";
}

// Cancels while the installer is waiting for an answer from the network, before any version is
// known.
TEST(InstallationParLaPage, UneAnnulationPendantLaLectureDeLaDerniereVersion)
{
    Installation inst;
    // latest.txt is taken and never answered: only the cancel ends the installation.
    kelo::Signal relache;
    // Declared after relache, whose address its handler holds, so the server is gone before the
    // signal is destroyed. The answer is held back for up to 60 seconds.
    ServeurHttp muet([&](RequeteRecue const&) {
        return ReponsePreparee { .corps = "0.5.0", .avant_envoi = [&] { relache.attendre(std::chrono::seconds(60)); } };
    });
    // Takes over from the fixture's address for this test. It is destroyed before inst, so the two
    // restore the variable in the right order.
    kelo::tests::VariableTemporaire base { "KELO_DESKTOP_BASE_URL", muet.url() };
    EXPECT_EQ(envoyer(inst.etat, R"({"cmd":"installer_kelo","args":{"version":null}})"), R"({"ok":true,"valeur":null})");
    // The request has arrived and is being held, so the cancel really falls during the read.
    ASSERT_TRUE(kelo::tests::attendre_que([&] { return muet.nombre_requetes() == 1; }, std::chrono::seconds(30)));
    auto debut = std::chrono::steady_clock::now();
    EXPECT_EQ(envoyer(inst.etat, R"({"cmd":"annuler_installation","args":{}})"), R"({"ok":true,"valeur":null})");
    // The result is kept and asserted only after the signal below: stopping here on a failure
    // would leave the server's handler waiting out its 60 seconds.
    bool finie = kelo::tests::attendre_que([&] { return inst.enregistreur.fin().has_value(); }, std::chrono::seconds(30));
    auto duree = std::chrono::steady_clock::now() - debut;
    relache.declencher();
    ASSERT_TRUE(finie);
    EXPECT_EQ(inst.enregistreur.fin()->value("message", ""), "Installation annulée.");
    // About a second of the client's polling; the rest is room for a loaded machine, far below
    // the request's own 15 seconds.
    EXPECT_LT(duree, std::chrono::seconds(5));
}

