/*
 * Checks how the agent's program is launched, bounded in time and read, and how its failures
 * become sentences. Small shell scripts take the program's place where output, arguments or timing
 * matter; AgentFactice does where the test needs the record of calls. Tables over commande_kelo,
 * environnement_enfant, augmenter_path, extension_est and resumer_sortie cover the steps that need
 * no process. The last tests use plateforme::Processus directly for signals, reaping and what
 * becomes of a child when its handle goes.
 */
#include "agent/config.h"
#include "agent/processus.h"
#include "agent_factice/agent_factice.h"
#include "commun/delais.h"
#include "plateforme/processus.h"
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kelo;
using kelo::tests::AgentFactice;
using kelo::tests::DossierTemporaire;
using kelo::tests::ecrire;
namespace fs = std::filesystem;

namespace {

// A shell script made executable, standing for the agent's program.
fs::path script(DossierTemporaire const& dossier, std::string const& nom, std::string const& corps)
{
    // A second call with the same name replaces the script, which the tables rely on when they
    // reuse one name.
    fs::path chemin = dossier / nom;
    ecrire(chemin, "#!/bin/sh\n" + corps);
    // Without the execute bit the launch itself fails with "Permission denied", as
    // EchecDeLancementFormule shows.
    fs::permissions(chemin, fs::perms(0755));
    return chemin;
}

Chemins chemins_de(DossierTemporaire const& dossier)
{
    // Fills in paths and creates nothing. A script that writes near KELO_HOME needs its directory
    // made first.
    Chemins chemins;
    chemins.kelo_home = dossier / "kelo";
    chemins.dossier_installation = dossier / "Programs" / "Kelo";
    chemins.chemin_lanceur = chemins.dossier_installation / "bin" / "kelo";
    chemins.donnees_app = dossier / "donnees";
    return chemins;
}

// Signal 0 just tests for the process. ESRCH alone means it is gone: a refusal for lack of rights
// still proves that it exists. An ended child that hasn't been reaped counts as existing too.
bool processus_existe(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}

// A non-zero code or a fatal signal is still a completed run: the call succeeds and `succes` is
// false. Errors are kept for runs that could not start or finish in time.
TEST(ExecuterKelo, RendLeCodeEtLesDeuxSorties)
{
    DossierTemporaire dossier;
    struct Cas {
        std::string nom;
        std::string corps;
        bool succes;
        std::string sortie;
        std::string erreur;
    };
    // In the last row the bytes FF and C0 aren't valid UTF-8, and each becomes U+FFFD, written EF
    // BF BD. The expected literal is split before "b" because b is a hexadecimal digit and would
    // be read as part of the \xBD escape.
    Cas const table[] = {
        { "succes", "printf 'ok\\n'; printf 'note' >&2; exit 0\n", true, "ok\n", "note" },
        { "code 1 muet", "exit 1\n", false, "", "" },
        { "code 3", "echo sortie; exit 3\n", false, "sortie\n", "" },
        { "tue par un signal", "kill -9 $$\n", false, "", "" },
        { "octets invalides", "printf 'a\\377b'; printf '\\300' >&2\n", true, "a\xEF\xBF\xBD" "b", "\xEF\xBF\xBD" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        auto programme = script(dossier, "p", cas.corps);
        auto sortie = executer_kelo(programme, chemins_de(dossier), {}, 20);
        ASSERT_TRUE(sortie) << sortie.error().message();
        EXPECT_EQ(sortie->succes, cas.succes);
        EXPECT_EQ(sortie->sortie_standard, cas.sortie);
        EXPECT_EQ(sortie->sortie_erreur, cas.erreur);
    }
}

TEST(ExecuterKelo, LitDeGrandesSortiesSurLesDeuxCanaux)
{
    DossierTemporaire dossier;
    // 2 MiB on each channel, written alternately: a runner that reads one pipe at a time blocks.
    auto programme = script(dossier, "bavard",
        "o=$(head -c 4096 /dev/zero | tr '\\0' o); e=$(head -c 4096 /dev/zero | tr '\\0' e); "
        "i=0; while [ $i -lt 512 ]; do printf '%s' \"$o\"; printf '%s' \"$e\" >&2; i=$((i+1)); done\n");
    // If the two channels blocked each other, the run would end at the 60 s limit with an error
    // and not hang the suite.
    auto sortie = executer_kelo(programme, chemins_de(dossier), {}, 60);
    ASSERT_TRUE(sortie) << sortie.error().message();
    EXPECT_TRUE(sortie->succes);
    // 512 rounds of 4096 bytes make 2,097,152 on each channel. Comparing the whole text also
    // catches bytes lost or moved to the other channel.
    EXPECT_EQ(sortie->sortie_standard, std::string(512 * 4096, 'o'));
    EXPECT_EQ(sortie->sortie_erreur, std::string(512 * 4096, 'e'));
}

// Arguments go to the program as they are, without a shell in between: $HOME and * aren't
// expanded, and the newline and quotes survive.
TEST(ExecuterKelo, PasseLesArgumentsTelsQuels)
{
    DossierTemporaire dossier;
    // Ends each argument with a bar, so the empty one shows up as "||" and can't vanish unnoticed.
    auto programme = script(dossier, "echo", "for a in \"$@\"; do printf '%s|' \"$a\"; done\n");
    std::vector<std::string> arguments = { "config", "set", "", "a b", "\"q\"", "l1\nl2", "$HOME", "*", "été" };
    auto sortie = executer_kelo(programme, chemins_de(dossier), arguments, 20);
    ASSERT_TRUE(sortie);
    EXPECT_EQ(sortie->sortie_standard, "config|set||a b|\"q\"|l1\nl2|$HOME|*|été|");
}

// The system takes C strings, which end at the first nul: "b\0c" would silently arrive as "b". The
// launch must therefore be refused, with a sentence for each of the three places.
TEST(LancerProcessus, UnCaractereNulEstRefuseAvantToutLancement)
{
    DossierTemporaire dossier;
    auto const temoin = dossier / "lance";
    // The script would leave a witness if it ran at all.
    auto programme = script(dossier, "temoin", "/usr/bin/touch '" + temoin.string() + "'\n");
    // The length has to be given. Built from the literal alone, the string would stop at the nul
    // and be empty, and the table would test nothing.
    std::string const nul("\0", 1);
    struct Cas {
        std::string nom;
        plateforme::OptionsLancement options;
        std::string phrase;
    };
    Cas const table[] = {
        { "programme", { .programme = programme.string() + nul + "x" }, "Le programme à lancer ne peut pas contenir de caractère nul." },
        { "argument", { .programme = programme.string(), .arguments = { "a", "b" + nul + "c" } }, "Un argument du programme ne peut pas contenir de caractère nul." },
        { "environnement", { .programme = programme.string(), .environnement = { "A=b" + nul + "c" } }, "Une variable d’environnement ne peut pas contenir de caractère nul." },
    };
    for (auto const& [nom, options, phrase] : table) {
        SCOPED_TRACE(nom);
        auto lance = plateforme::Processus::lancer(options);
        ASSERT_FALSE(lance);
        EXPECT_EQ(lance.error().message(), phrase);
    }
    EXPECT_FALSE(fs::exists(temoin));
    // The counter-check: without a nul the same script does run and leaves its witness, so the
    // absence checked above means something. The script names touch by its full path and so needs
    // no PATH.
    auto lance = plateforme::Processus::lancer({ .programme = programme.string() });
    ASSERT_TRUE(lance) << lance.error().message();
    auto fin = lance->attendre(std::chrono::seconds(30));
    ASSERT_TRUE(fin);
    // The code is an optional inside the result, so this asks for a child that has ended, and with
    // 0.
    EXPECT_EQ(*fin, std::optional<int>(0));
    EXPECT_TRUE(fs::exists(temoin));
}

// A program that can't be started gives an error naming its path and the system's reason, not a
// SortieCommande with `succes` false.
TEST(ExecuterKelo, EchecDeLancementFormule)
{
    DossierTemporaire dossier;
    // Exists but has no execute bit, so the system answers 13 (EACCES) where the absent file gives
    // 2 (ENOENT).
    ecrire(dossier / "non-executable", "#!/bin/sh\n");
    struct Cas {
        fs::path programme;
        std::string systeme;
    };
    Cas const table[] = {
        { dossier / "absent", "No such file or directory (os error 2)" },
        { dossier / "non-executable", "Permission denied (os error 13)" },
    };
    for (auto const& [programme, systeme] : table) {
        SCOPED_TRACE(programme.string());
        auto sortie = executer_kelo(programme, chemins_de(dossier), { "--version" }, 20);
        ASSERT_FALSE(sortie);
        EXPECT_EQ(sortie.error().message(), "Impossible de lancer Kelo (" + programme.string() + ") : " + systeme);
    }
}

// At the limit the child must be ended and reaped, and the sentence repeats the arguments without
// a secret value.
TEST(ExecuterKelo, DelaiDepasseTermineLEnfantEtMasqueLaCle)
{
    DossierTemporaire dossier;
    // exec replaces the shell but keeps its process id, so the number written is that of the sleep
    // itself. Without exec, the sleep would be another process that the check below couldn't see.
    auto programme = script(dossier, "lent", "echo $$ > \"$KELO_HOME/../pid\"; echo bavard; exec sleep 30\n");
    // The script writes to "$KELO_HOME/../pid", a path that resolves only if the kelo directory
    // exists. The file then lands directly in the temporary directory.
    fs::create_directories(dossier / "kelo");
    struct Cas {
        std::vector<std::string> arguments;
        std::string attendu;
    };
    // The value is left out when the setting's name marks a key, in lower or upper case. An
    // ordinary one such as "gpt" is shown, as it helps the reader.
    Cas const table[] = {
        { { "gateway", "stop" }, "Kelo n’a pas répondu en 1 s (gateway stop)." },
        { { "config", "set", "model.api_key", "sk-secret" }, "Kelo n’a pas répondu en 1 s (config set model.api_key)." },
        { { "config", "set", "OPENAI_API_KEY", "sk-secret" }, "Kelo n’a pas répondu en 1 s (config set OPENAI_API_KEY)." },
        { { "config", "set", "model.default", "gpt" }, "Kelo n’a pas répondu en 1 s (config set model.default gpt)." },
    };
    for (auto const& [arguments, attendu] : table) {
        SCOPED_TRACE(attendu);
        auto debut = std::chrono::steady_clock::now();
        auto sortie = executer_kelo(programme, chemins_de(dossier), arguments, 1);
        auto duree = std::chrono::steady_clock::now() - debut;
        ASSERT_FALSE(sortie);
        EXPECT_EQ(sortie.error().message(), attendu);
        // The lower bound, a little under the 1 s limit, shows that the child got its time. The
        // upper one, far below the 30 s sleep, shows that nobody waited for it to finish.
        EXPECT_GE(duree, std::chrono::milliseconds(900));
        EXPECT_LT(duree, std::chrono::seconds(10));
        pid_t pid = std::stoi(tests::lire(dossier / "pid"));
        EXPECT_FALSE(processus_existe(pid)) << "the child outlived its limit";
    }
}

// The child must start with the three standard descriptors, input from /dev/null, a session of its
// own and the agent's variables.
TEST(ExecuterKelo, EnfantIsoleSansDescripteurHerite)
{
    AgentFactice agent;
    // Descriptors opened without close-on-exec, as a careless library would: none may reach the child,
    // and a pipe's write end held by the child would keep the run from ever ending.
    int fuite = ::open("/dev/null", O_RDONLY);
    int tube[2];
    ASSERT_EQ(::pipe(tube), 0);
    tests::VariableTemporaire heritee("KELO_TEST_HERITEE", "oui");
    // Set to another value than the agent's own, so the "1" found below must have replaced it.
    tests::VariableTemporaire remplacee("NO_COLOR", "0");

    auto sortie = executer_kelo(agent.programme(), agent.chemins(), { "--version" }, 20);
    ::close(fuite);
    ::close(tube[0]);
    ::close(tube[1]);
    ASSERT_TRUE(sortie) << sortie.error().message();
    EXPECT_TRUE(sortie->succes);
    EXPECT_EQ(sortie->sortie_standard, "kelo 0.4.2\n");

    auto appels = agent.appels_de({ "--version" });
    // Checked before the first element is used, because indexing an empty list would be undefined.
    ASSERT_EQ(appels.size(), 1u);
    json const& appel = appels[0];
    EXPECT_EQ(appel["stdin"], "/dev/null");
    EXPECT_EQ(appel["nouvelle_session"], true);
    std::vector<int> descripteurs;
    for (auto const& d : appel["descripteurs"])
        descripteurs.push_back(d[0].get<int>());
    // Exactly these three: neither the file nor the pipe opened above may appear. The first item
    // of each entry is the descriptor's number.
    EXPECT_EQ(descripteurs, (std::vector<int> { 0, 1, 2 }));
    json const& env = appel["env"];
    EXPECT_EQ(env["KELO_HOME"], agent.chemins().kelo_home.string());
    EXPECT_EQ(env["KELO_DESKTOP"], "1");
    EXPECT_EQ(env["NO_COLOR"], "1");
    EXPECT_EQ(env["TERM"], "dumb");
    EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
    EXPECT_EQ(env["PYTHONUTF8"], "1");
    EXPECT_EQ(env["KELO_NO_UPDATE_CHECK"], "1");
    EXPECT_EQ(env["PATH"], path_augmente(agent.chemins()));
}

// The agent's variables are laid over the application's environment and don't replace it as a
// whole: the inherited one arrives, while NO_COLOR and KELO_HOME have the agent's values.
TEST(ExecuterKelo, LEnvironnementHeriteEstGarde)
{
    DossierTemporaire dossier;
    tests::VariableTemporaire heritee("KELO_TEST_HERITEE", "oui");
    auto programme = script(dossier, "env", "printf '%s|%s|%s' \"$KELO_TEST_HERITEE\" \"$NO_COLOR\" \"$KELO_HOME\"\n");
    auto sortie = executer_kelo(programme, chemins_de(dossier), {}, 20);
    ASSERT_TRUE(sortie);
    EXPECT_EQ(sortie->sortie_standard, "oui|1|" + (dossier / "kelo").string());
}

// A variable already present is replaced at its first place, further copies are dropped, and new
// ones follow in the command's order. Here A=0 becomes A=1, B=0 becomes B=2, "B=doublon" goes and
// C=3 is appended. AB stays because whole names are compared, not beginnings.
TEST(EnvironnementEnfant, RemplaceEnPlaceEtAjouteDansLOrdre)
{
    CommandeKelo commande;
    commande.variables = { { "B", "2" }, { "C", "3" }, { "A", "1" } };
    std::vector<std::string> herite = { "A=0", "X=9", "B=0", "B=doublon", "AB=garde" };
    EXPECT_EQ(environnement_enfant(commande, herite), (std::vector<std::string> { "A=1", "X=9", "B=2", "AB=garde", "C=3" }));
}

// In Windows style a .cmd file is a script for the command interpreter, so it is launched as
// "cmd.exe /C" followed by the path and the arguments.
TEST(CommandeKelo, CmdPasseParCmdExeEnStyleWindows)
{
    Chemins chemins;
    chemins.kelo_home = "C:\\Users\\u\\AppData\\Local\\kelo";
    struct Cas {
        std::string programme;
        StyleChemins style;
        std::string lance;
        std::vector<std::string> arguments;
    };
    // The match ignores case but needs the exact extension: .cmdx and .bat are launched directly.
    // So is a .cmd path in Posix style, where the extension has no such meaning.
    Cas const table[] = {
        { "C:\\K\\bin\\kelo.CMD", StyleChemins::Windows, "cmd.exe", { "/C", "C:\\K\\bin\\kelo.CMD", "gateway", "run" } },
        { "C:\\K\\bin\\kelo.cmd", StyleChemins::Windows, "cmd.exe", { "/C", "C:\\K\\bin\\kelo.cmd", "gateway", "run" } },
        { "C:\\K\\kelo.exe", StyleChemins::Windows, "C:\\K\\kelo.exe", { "gateway", "run" } },
        { "C:\\K\\kelo.cmdx", StyleChemins::Windows, "C:\\K\\kelo.cmdx", { "gateway", "run" } },
        { "C:\\K\\kelo.bat", StyleChemins::Windows, "C:\\K\\kelo.bat", { "gateway", "run" } },
        { "/opt/kelo.cmd", StyleChemins::Posix, "/opt/kelo.cmd", { "gateway", "run" } },
    };
    for (auto const& [programme, style, lance, arguments] : table) {
        SCOPED_TRACE(programme);
        CommandeKelo commande = commande_kelo(programme, chemins, { "gateway", "run" }, style, "P");
        EXPECT_EQ(commande.programme, lance);
        EXPECT_EQ(commande.arguments, arguments);
        // Keeps the agent's own path even when cmd.exe is what gets launched, so that a message
        // can name the agent.
        EXPECT_EQ(commande.programme_kelo, fs::path(programme));
        std::vector<std::string> noms;
        for (auto const& [nom, valeur] : commande.variables)
            noms.push_back(nom);
        // The order is part of the check, and the next line relies on it: PATH is at index 1.
        // KELO_NO_UPDATE_CHECK isn't among them, although the runs through executer_kelo carry it.
        EXPECT_EQ(noms, (std::vector<std::string> { "KELO_HOME", "PATH", "NO_COLOR", "TERM", "PYTHONIOENCODING", "PYTHONUTF8", "KELO_DESKTOP" }));
        EXPECT_EQ(commande.variables[1].second, "P");
        // Unless told otherwise, a command's child ends with its handle.
        EXPECT_EQ(commande.fin, plateforme::FinALaLiberation::Tuer);
    }
}

// Splits PATH, drops empty and repeated entries, and appends the launcher's directory if it isn't
// there yet.
TEST(PathAugmente, AjouteLeDossierDuLanceurUneFois)
{
    struct Cas {
        std::optional<std::string> path;
        std::string lanceur;
        StyleChemins style;
        std::string attendu;
    };
    auto w = StyleChemins::Windows;
    auto p = StyleChemins::Posix;
    // In the first row "C:\a\" and "c:\a" repeat "C:\a", since a final separator and the case of
    // the drive letter don't count. "C:\B" and "C:\b" both stay, because the rest is compared with
    // case. A launcher directory already present keeps its place and spelling. In the fourth row
    // the semicolon inside quotes belongs to the entry and doesn't split it.
    Cas const table[] = {
        { "C:\\a;C:\\a\\;;c:\\a;C:\\B;C:\\b", "C:\\K\\bin", w, "C:\\a;C:\\B;C:\\b;C:\\K\\bin" },
        { "C:\\x;C:\\K\\bin\\;C:\\y", "C:\\K\\bin", w, "C:\\x;C:\\K\\bin\\;C:\\y" },
        { std::nullopt, "C:\\K\\bin", w, "C:\\K\\bin" },
        { "\"C:\\a;b\";C:\\c", "C:\\K\\bin", w, "\"C:\\a;b\";C:\\c;C:\\K\\bin" },
        { "/usr/bin:/bin::/usr/bin/", "/k/bin", p, "/usr/bin:/bin:/k/bin" },
        { "/k/bin:/usr/bin", "/k/bin", p, "/k/bin:/usr/bin" },
        { std::nullopt, "/k/bin", p, "/k/bin" },
        { "", "/k/bin", p, "/k/bin" },
    };
    for (auto const& [path, lanceur, style, attendu] : table) {
        // An unset PATH and an empty one are separate rows with the same result: the launcher's
        // directory without a stray separator.
        SCOPED_TRACE(path.value_or("(absent)"));
        EXPECT_EQ(augmenter_path(path, lanceur, style), attendu);
    }
}

// The extension must match as a whole, whatever its case. "a/.cmd" has none: a leading dot starts
// a file name, not an extension.
TEST(ExtensionEst, TroisCaracteresSansCasse)
{
    struct Cas {
        std::string chemin;
        std::string extension;
        bool attendu;
    };
    Cas const table[] = {
        { "a/kelo.cmd", "cmd", true },
        { "a/KELO.CMD", "cmd", true },
        { "a/kelo.Vbs", "vbs", true },
        { "a/kelo.cmdx", "cmd", false },
        { "a/kelo.cm", "cmd", false },
        { "a/kelo", "cmd", false },
        { "a/.cmd", "cmd", false },
        { "a/kelo.exe", "cmd", false },
    };
    for (auto const& [chemin, extension, attendu] : table) {
        SCOPED_TRACE(chemin);
        EXPECT_EQ(extension_est(chemin, extension), attendu);
    }
}

// Takes the error channel, or the standard one if the first is blank, and joins the last four
// lines that aren't blank with " · ". The result is trimmed at its end and held to 400 characters.
TEST(ResumerSortie, GardeLesQuatreDernieresLignes)
{
    struct Cas {
        std::string nom;
        SortieCommande sortie;
        std::string attendu;
    };
    std::string longue(1000, 'x');
    std::string longue_accents;
    for (int i = 0; i < 500; ++i)
        longue_accents += "é";
    Cas const table[] = {
        { "erreur gagne", { false, "sortie\n", "refus: valeur\n" }, "refus: valeur" },
        { "erreur blanche", { false, "1\n2\n\n3\r\n4\n5\n6\n", "  \n\t\n" }, "3 · 4 · 5 · 6" },
        { "lignes gardees non rognees", { false, "", "  a  \r\n\n b\n" }, "  a   ·  b" },
        { "longue", { false, longue, "" }, std::string(400, 'x') },
        { "caracteres pas octets", { false, longue_accents, "" }, longue_accents.substr(0, 800) },
        { "vide", { false, "", "" }, "" },
    };
    for (auto const& [nom, sortie, attendu] : table) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(resumer_sortie(sortie), attendu);
    }
}

// A setting is written by running "config set", not by editing the agent's file. Reading it back
// through mode_accords shows that the writer and the reader mean the same setting.
TEST(EcrireConfigKelo, EcritParLaLigneDeCommande)
{
    AgentFactice agent;
    ASSERT_TRUE(ecrire_config_kelo(agent.chemins(), "approvals.mode", "off"));
    auto appels = agent.appels_de({ "config", "set", "approvals.mode", "off" });
    ASSERT_EQ(appels.size(), 1u);
    EXPECT_EQ(appels[0]["env"]["KELO_NO_UPDATE_CHECK"], "1");
    EXPECT_EQ(mode_accords(agent.chemins().kelo_home), "off");
}

TEST(EcrireConfigKelo, UnRefusDevientUnePhraseSansLaCle)
{
    AgentFactice agent;
    agent.scenario({ { "commandes",
        {
            { "config set model.api_key sk-tres-secret", { { "code", 1 }, { "stderr", "Traceback\nValueError: bad key {valeur}\n" } } },
            { "config set approvals.mode bizarre", { { "code", 1 }, { "stdout", "invalid mode {valeur}\n" } } },
            { "config set model.default m", { { "code", 1 } } },
        } } });
    struct Cas {
        std::string cle, valeur, attendu;
    };
    // The key is masked as ***, while "bizarre" is shown because approvals.mode holds no secret. A
    // refusal without output leaves the sentence ending after its colon.
    Cas const table[] = {
        { "model.api_key", "sk-tres-secret", "Kelo a refusé le réglage model.api_key : Traceback · ValueError: bad key ***" },
        { "approvals.mode", "bizarre", "Kelo a refusé le réglage approvals.mode : invalid mode bizarre" },
        { "model.default", "m", "Kelo a refusé le réglage model.default : " },
    };
    for (auto const& [cle, valeur, attendu] : table) {
        SCOPED_TRACE(cle);
        auto ecrit = ecrire_config_kelo(agent.chemins(), cle, valeur);
        ASSERT_FALSE(ecrit);
        EXPECT_EQ(ecrit.error().message(), attendu);
        // The text meant for the log is a second way out for the key and is checked separately
        // from the message.
        EXPECT_EQ(ecrit.error().pour_journal().find("sk-tres-secret"), std::string::npos);
    }
}

TEST(EcrireConfigKelo, SansAgentOuTropLent)
{
    AgentFactice absent(false);
    // Without it, an agent installed on the machine could be found through PATH and the first half
    // would not fail.
    tests::VariableTemporaire sans_path("PATH", std::nullopt);
    auto ecrit = ecrire_config_kelo(absent.chemins(), "approvals.mode", "off");
    ASSERT_FALSE(ecrit);
    EXPECT_EQ(ecrit.error().message(), "Kelo n’est pas installé.");

    AgentFactice agent;
    agent.scenario({ { "commandes", { { "config set model.api_key sk-lent", { { "delai", 30 } } } } } });
    // Saved and put back by hand, as this test has no fixture to restore the shared limits.
    auto limite = delais().kelo_config;
    delais().kelo_config = std::chrono::seconds(1);
    auto lent = ecrire_config_kelo(agent.chemins(), "model.api_key", "sk-lent");
    // Restored before the assertions: a fatal one returns from the test at once and would leave
    // the 1 s limit to the tests that follow.
    delais().kelo_config = limite;
    ASSERT_FALSE(lent);
    EXPECT_EQ(lent.error().message(), "Kelo n’a pas répondu en 1 s (config set model.api_key).");
}

// Follows one child through its states: running, ended by force, reaped. Afterwards the handle
// answers from what it has kept.
TEST(Processus, SignalEtFinForceeSeulementAvantLaRecolte)
{
    plateforme::OptionsLancement options;
    options.programme = "/bin/sleep";
    options.arguments = { "30" };
    auto processus = plateforme::Processus::lancer(options);
    ASSERT_TRUE(processus) << processus.error().message();
    auto encore = processus->essayer_attendre();
    ASSERT_TRUE(encore);
    // The result succeeded but holds no code: still running is an ordinary answer here, not an
    // error.
    EXPECT_FALSE(*encore);
    ASSERT_TRUE(processus->tuer(std::chrono::seconds(5)));
    auto code = processus->essayer_attendre();
    ASSERT_TRUE(code && *code);
    // An end by signal is reported the way shells do it, as 128 plus the signal number: 137 for
    // SIGKILL, which is 9.
    EXPECT_EQ(**code, 128 + SIGKILL);
    EXPECT_TRUE(processus->recolte());
    // Once reaped the id may belong to another process: the handle no longer touches it.
    EXPECT_TRUE(processus->terminer());
    // The code is remembered. The system gives it out once, so a second wait for the same child
    // would fail.
    EXPECT_EQ(**processus->essayer_attendre(), 128 + SIGKILL);
}

// Compares the two policies for a child whose handle is released: Laisser leaves it running, Tuer
// ends it.
TEST(Processus, UnEnfantLaisseSurvitASaLiberation)
{
    plateforme::OptionsLancement options;
    options.programme = "sleep"; // found on PATH
    options.arguments = { "30" };
    // Given explicitly so that the child has the application's variables, PATH among them.
    options.environnement = plateforme::environnement_actuel();
    options.fin = plateforme::FinALaLiberation::Laisser;
    pid_t pid = -1;
    {
        // The handle lives in this inner block, and its destruction at the closing brace is the
        // event under test.
        auto processus = plateforme::Processus::lancer(options);
        ASSERT_TRUE(processus) << processus.error().message();
        // Copied out because the handle is gone when the id is needed.
        pid = static_cast<pid_t>(processus->pid());
        EXPECT_EQ(::getsid(pid), pid) << "the child leads a session of its own";
    }
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);

    options.fin = plateforme::FinALaLiberation::Tuer;
    {
        auto processus = plateforme::Processus::lancer(options);
        ASSERT_TRUE(processus);
        pid = static_cast<pid_t>(processus->pid());
    }
    // Requires more than the signal having been sent: an unreaped child would still count as
    // existing, so the release must also have collected it.
    EXPECT_FALSE(processus_existe(pid));
}

// Ignored signals and the blocked mask both pass through fork and exec. A child that inherited
// them would be deaf to a polite stop.
TEST(Processus, LesSignauxSontRemisParDefaut)
{
    // An ignored signal and a blocked one in the application must not stay so in the child.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction ancienne {};
    // The former action is kept for the end of the test, because signal actions belong to the
    // whole process.
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &ancienne), 0);
    sigset_t bloques, ancien_masque;
    sigemptyset(&bloques);
    // SIGUSR1 is blocked and SIGTERM ignored, so the two ways of being deaf are tested apart.
    sigaddset(&bloques, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &bloques, &ancien_masque), 0);

    struct Cas {
        char const* signal;
        int code;
    };
    Cas const table[] = { { "TERM", 128 + SIGTERM }, { "USR1", 128 + SIGUSR1 } };
    for (auto const& [signal, code] : table) {
        SCOPED_TRACE(signal);
        plateforme::OptionsLancement options;
        options.programme = "/bin/sh";
        // The shell signals itself. If the signal were still ignored or blocked, it would go on to
        // "exit 0", and the code would be 0 instead of 128 plus the signal number.
        options.arguments = { "-c", std::string("kill -") + signal + " $$; exit 0" };
        auto processus = plateforme::Processus::lancer(options);
        ASSERT_TRUE(processus);
        auto fin = processus->attendre(std::chrono::seconds(10));
        ASSERT_TRUE(fin && *fin);
        EXPECT_EQ(**fin, code);
    }
    ::pthread_sigmask(SIG_SETMASK, &ancien_masque, nullptr);
    ::sigaction(SIGTERM, &ancienne, nullptr);
}
