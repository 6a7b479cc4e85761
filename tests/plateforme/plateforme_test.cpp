/*
 * Exercises the platform layer: which page messages, links and environment values are accepted,
 * and how window state, the single instance, the main-thread queue and GVariant ownership behave.
 * The rule checks run tables of cases, with SCOPED_TRACE naming the failing row. The process
 * checks use real children, Unix sockets and temporary folders, because what they verify depends
 * on the kernel or on glibc. The environment and the delays are shared by the whole process, so a
 * test that changes them has to put them back before the next one runs.
 */
#include "commun/delais.h"
#include "outils/dossier_temporaire.h"
#include "plateforme/boucle.h"
#include "plateforme/etat_fenetre.h"
#include "plateforme/explorateur.h"
#include "plateforme/fil_principal.h"
#include "plateforme/instance_unique.h"
#include "plateforme/linux/possession_g.h"
#include "plateforme/linux/reglages_moteur.h"
#include "plateforme/ouvreur.h"
#include "plateforme/processus.h"
#include "plateforme/vue.h"
#include <algorithm>
#include <atomic>
#include <csignal>
#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kelo;
using namespace kelo::plateforme;
using kelo::tests::attendre_que;
using kelo::tests::DossierTemporaire;

TEST(Origine, AdressesDeLaPage)
{
    struct Cas {
        char const* adresse;
        bool dedans;
    };
    Cas const table[] = {
        { "kelo://localhost", true },
        { "kelo://localhost/", true },
        { "kelo://localhost/index.html", true },
        { "kelo://localhost?x", true },
        { "kelo://localhost#ancre", true },
        { "kelo://localhost.evil/", false },
        { "kelo://localhostx/", false },
        { "kelo://localhost:8080/", false },
        { "kelo://LOCALHOST/", false },
        { "http://localhost/", false },
        { "https://kelo.fr/", false },
        { "file:///etc/passwd", false },
        { "about:blank", false },
        { "", false },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.adresse);
        EXPECT_EQ(dans_origine(cas.adresse, origine_page_embarquee), cas.dedans);
    }
    // An empty origin admits nothing, although an empty string is a prefix of any address.
    EXPECT_FALSE(dans_origine("kelo://localhost/", ""));
}

TEST(Origine, CommandesDuShell)
{
    EXPECT_EQ(commande_shell("kelo:glisser"), CommandeShell::Glisser);
    EXPECT_EQ(commande_shell("kelo:basculer_agrandissement"), CommandeShell::BasculerAgrandissement);
    EXPECT_EQ(commande_shell("kelo:focus"), CommandeShell::Focus);
    // Near misses: no prefix, another case, a trailing space, the prefix with an unknown verb, and
    // an ordinary page command. The name must match whole, and whatever does not match falls to
    // Aucune.
    for (char const* nom : { "glisser", "kelo:Glisser", "kelo:glisser ", "kelo:fermer", "lire_reglages" }) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(commande_shell(nom), CommandeShell::Aucune);
    }
    // Checks only that the attribute's name occurs in the script, which is not run here. Renaming
    // the attribute on one side would break dragging without any error.
    EXPECT_NE(script_regions_glisser().find("data-kelo-glisser"), std::string_view::npos);
}

TEST(Origine, MessageLuAvantToutCommande)
{
    struct Cas {
        char const* nom;
        char const* adresse;
        // Absent when the page posted something other than a string, which is refused in other
        // words than a string that fails to parse, such as "{".
        std::optional<std::string_view> texte;
        std::optional<std::string> refus; // absent: read
    };
    // The reader's own refusal, given as it stands.
    std::string const illisible = lire_message("{").error().message();
    // The rows from another origin carry well-formed messages, so only the address can explain
    // their refusal. A shell command goes through the same checks as a page command, and an `id`
    // of null counts as missing.
    Cas const table[] = {
        { "commande de la page", "kelo://localhost/", R"({"cmd":"etat_kelo","args":{},"id":"a1.1"})", std::nullopt },
        { "commande du shell", "kelo://localhost/#x", R"({"cmd":"kelo:focus","id":"glisser.2"})", std::nullopt },
        { "autre origine", "kelo://localhost.autre/", R"({"cmd":"etat_kelo","id":"a1.1"})", "message refused: the page is not the application's" },
        { "vue sans adresse", "", R"({"cmd":"etat_kelo","id":"a1.1"})", "message refused: the page is not the application's" },
        { "pas un texte", "kelo://localhost/", std::nullopt, "invalid message: expected a JSON text" },
        { "texte refusé", "kelo://localhost/", "{", illisible },
        // Every call may be answered after its message: without an id it could not be.
        { "sans id", "kelo://localhost/", R"({"cmd":"etat_kelo","args":{}})", "invalid message: `id` is missing" },
        { "commande du shell sans id", "kelo://localhost/", R"({"cmd":"kelo:glisser","args":{}})", "invalid message: `id` is missing" },
        { "id nul", "kelo://localhost/", R"({"cmd":"etat_kelo","id":null})", "invalid message: `id` is missing" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        auto message = accueillir_message({ .adresse_page = cas.adresse, .texte = cas.texte }, "kelo://localhost");
        // Refusals are compared by their full text, so changing a message's wording means changing
        // this table too.
        if (cas.refus) {
            ASSERT_FALSE(message);
            EXPECT_EQ(message.error().message(), *cas.refus);
            continue;
        }
        ASSERT_TRUE(message) << message.error().message();
        // The id is optional in the message type, so both its presence and its content are
        // checked.
        EXPECT_TRUE(message->id && !message->id->empty());
    }
}

TEST(Ouvreur, RegleDesLiens)
{
    struct Cas {
        char const* nom;
        ClicLien clic;
        bool ouvert;
    };
    // The values after the address are the button, meta, alt and whether a user gesture caused the
    // click. A link opens only for button 1 with no modifier, with a gesture, and with an accepted
    // scheme. Each refused row departs from an accepted click in one respect, so a failure points
    // at one rule.
    Cas const table[] = {
        { "https", { "https://kelo.fr/aide", 1, false, false, true }, true },
        { "http", { "http://kelo.fr/", 1, false, false, true }, true },
        { "mailto", { "mailto:aide@kelo.fr", 1, false, false, true }, true },
        { "tel", { "tel:+33100000000", 1, false, false, true }, true },
        { "schema en capitales", { "HTTPS://kelo.fr/", 1, false, false, true }, true },
        { "bouton du milieu", { "https://kelo.fr/", 2, false, false, true }, false },
        { "avec meta", { "https://kelo.fr/", 1, true, false, true }, false },
        { "avec alt", { "https://kelo.fr/", 1, false, true, true }, false },
        { "sans geste", { "https://kelo.fr/", 1, false, false, false }, false },
        { "fichier", { "file:///etc/passwd", 1, false, false, true }, false },
        { "javascript", { "javascript:alert(1)", 1, false, false, true }, false },
        { "schema personnel", { "kelo://localhost/", 1, false, false, true }, false },
        { "https sans barres", { "https:kelo.fr", 1, false, false, true }, false },
        { "sans schema", { "kelo.fr", 1, false, false, true }, false },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        EXPECT_EQ(lien_a_ouvrir(cas.clic), cas.ouvert);
    }
    // Calls the opening function directly: it must refuse a file address by itself, even for a
    // caller that never asked lien_a_ouvrir.
    EXPECT_FALSE(ouvrir_adresse("file:///etc/passwd"));
}

// The shell leaves GL out only where GDK surely opens X11: a Wayland session must keep it.
TEST(Affichage, X11SeulementQuandCertain)
{
    struct Cas {
        char const* nom;
        AccesAffichage acces;
        bool x11;
    };
    // Fields not named in a row keep their defaults. X11 is certain only with a DISPLAY and either
    // a backend list that begins with exactly "x11", or no preference (unset or "*") and no trace
    // of Wayland. So "x11,wayland" passes, while "wayland,x11" and " x11" do not. Any doubt
    // answers false.
    Cas const table[] = {
        { "X11 seul", { .display = ":0" }, true },
        { "GDK_BACKEND=x11 dans une session Wayland", { .gdk_backend = "x11", .wayland_display = "wayland-0", .display = ":0" }, true },
        { "x11 puis wayland", { .gdk_backend = "x11,wayland", .display = ":0" }, true },
        { "toutes, sans Wayland", { .gdk_backend = "*", .display = ":1" }, true },
        { "WAYLAND_DISPLAY", { .wayland_display = "wayland-1", .display = ":0" }, false },
        { "WAYLAND_SOCKET", { .wayland_socket = "5", .display = ":0" }, false },
        { "socket wayland-0 sans variable", { .display = ":0", .socket_wayland_par_defaut = true }, false },
        { "wayland d'abord", { .gdk_backend = "wayland,x11", .display = ":0" }, false },
        { "broadway", { .gdk_backend = "broadway", .display = ":0" }, false },
        { "x11 avec une espace", { .gdk_backend = " x11", .display = ":0" }, false },
        { "sans DISPLAY", { .gdk_backend = "x11" }, false },
        { "rien", {}, false },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        EXPECT_EQ(affichage_x11_certain(cas.acces), cas.x11);
    }
}

// What the program sets for its engine stays with the engine's processes: the user's own programs
// start with the environment the user gave, and a value the user gave is never replaced.
TEST(ReglagesMoteur, LesProgrammesDeLUtilisateurGardentSonEnvironnement)
{
    // The first variable must start out unset: a value already there would be kept, and would
    // count as the user's.
    g_unsetenv("KELO_ESSAI_MOTEUR");
    // Its name begins with the whole name of the engine's variable. A filter comparing prefixes
    // without the "=" would wrongly drop it from the user's environment.
    g_setenv("KELO_ESSAI_MOTEUR_VOISIN", "v", TRUE);
    g_setenv("KELO_ESSAI_UTILISATEUR", "a", TRUE);
    regler_pour_le_moteur("KELO_ESSAI_MOTEUR", "1");
    // The user's "a" is already set, so this call must change nothing, and must not mark the
    // variable as the engine's either: it still has to reach the user's programs.
    regler_pour_le_moteur("KELO_ESSAI_UTILISATEUR", "b");
    EXPECT_STREQ(g_getenv("KELO_ESSAI_MOTEUR"), "1");
    EXPECT_STREQ(g_getenv("KELO_ESSAI_UTILISATEUR"), "a");

    auto environnement = environnement_actuel();
    // Counts whole "NAME=value" entries, so an expected 1 also rules out a duplicate.
    auto present = [&](char const* variable) { return std::ranges::count(environnement, std::string(variable)); };
    EXPECT_EQ(present("KELO_ESSAI_MOTEUR=1"), 0);
    EXPECT_EQ(present("KELO_ESSAI_UTILISATEUR=a"), 1);
    EXPECT_EQ(present("KELO_ESSAI_MOTEUR_VOISIN=v"), 1);
    EXPECT_FALSE(environnement.empty());

    // The second way to start a user's program, through GLib's launch context, must hide the same
    // variable as the list above.
    GAppLaunchContext* contexte = contexte_de_lancement();
    char** lance = g_app_launch_context_get_environment(contexte);
    EXPECT_EQ(g_environ_getenv(lance, "KELO_ESSAI_MOTEUR"), nullptr);
    EXPECT_STREQ(g_environ_getenv(lance, "KELO_ESSAI_UTILISATEUR"), "a");
    EXPECT_STREQ(g_environ_getenv(lance, "KELO_ESSAI_MOTEUR_VOISIN"), "v");
    // The array returned by the context belongs to the caller, strings included.
    g_strfreev(lance);
    g_object_unref(contexte);
    g_unsetenv("KELO_ESSAI_MOTEUR");
    g_unsetenv("KELO_ESSAI_MOTEUR_VOISIN");
    g_unsetenv("KELO_ESSAI_UTILISATEUR");
}

namespace {

// What glibc's allocator does with a large block given back, in a child started with `environnement`.
std::string sonder_malloc(std::vector<std::string> const& environnement)
{
    // Holds pointers into the strings of `environnement`, without copies. They stay valid because
    // the spawn below is synchronous and the vector is not touched meanwhile.
    std::vector<char*> envp;
    for (auto const& variable : environnement)
        envp.push_back(const_cast<char*>(variable.c_str()));
    // The spawn finds the end of the array by this null entry.
    envp.push_back(nullptr);
    char* argv[] = { const_cast<char*>(KELO_SONDE_MALLOC), nullptr };
    gchar* sortie = nullptr;
    gint statut = 0;
    GError* erreur = nullptr;
    // `envp` replaces the child's environment entirely, so the probe sees exactly the tunables
    // under test and inherits nothing from this process. Only its standard output is captured.
    if (!g_spawn_sync(nullptr, argv, envp.data(), G_SPAWN_DEFAULT, nullptr, nullptr, &sortie, nullptr, &statut, &erreur)) {
        std::string message = erreur->message;
        g_error_free(erreur);
        // A failure comes back as text, so the caller's comparison fails and prints the cause.
        return "échec : " + message;
    }
    std::string lu = sortie ? sortie : "";
    g_free(sortie);
    // A probe that exits with an error or dies from a signal is reported as a failure, even if it
    // had already printed an answer.
    return g_spawn_check_wait_status(statut, nullptr) ? lu : "échec : " + lu;
}

}

// The engine's processes get a fixed threshold for mapping large blocks, and this glibc reads
// it: a canvas buffer given back leaves the process. The user's programs keep glibc's own rule,
// which serves the same block from the main heap.
TEST(ReglagesMoteur, LesGrandsBlocsDuMoteurSontRendusAuSysteme)
{
    // Copied into a string at once, because the pointer from g_getenv may no longer be valid after
    // the variable is unset.
    char const* donne = g_getenv("GLIBC_TUNABLES");
    std::optional<std::string> avant = donne ? std::optional<std::string>(donne) : std::nullopt;
    // A value inherited from the caller could take the place of the engine's setting, or decide
    // the probe's answer by itself.
    g_unsetenv("GLIBC_TUNABLES");
    regler_allocation_du_moteur();

    // The process's full environment, engine settings included, as a child would inherit it.
    gchar** courant = g_get_environ();
    std::vector<std::string> moteur(courant, courant + g_strv_length(courant));
    g_strfreev(courant);
    // The probe frees one block of 1 MiB, then asks for another. By default glibc raises its
    // mapping threshold when a mapped block is freed, so the second comes from the heap. A
    // threshold fixed by a tunable turns that adjustment off, and the second block is mapped
    // again. The newline comes from the probe's puts.
    EXPECT_EQ(sonder_malloc(moteur), "mappé\n");
    EXPECT_EQ(sonder_malloc(environnement_actuel()), "tas\n");

    if (avant)
        g_setenv("GLIBC_TUNABLES", avant->c_str(), TRUE);
    else
        g_unsetenv("GLIBC_TUNABLES");
}

TEST(EtatFenetre, EnregistrementEtLecture)
{
    DossierTemporaire dossier;
    auto fichier = dossier / ".window-state.json";
    // A file that does not exist yet, as on a first start, gives no state.
    EXPECT_EQ(lire_etat_fenetre(fichier, "principale"), std::nullopt);

    // Values chosen to show a loss or a swap: a negative x, as for a window partly off the screen,
    // and flags that are not all alike.
    EtatFenetre etat { .largeur = 1300, .hauteur = 700, .x = -20, .y = 40, .agrandie = true, .visible = false, .decoree = true, .plein_ecran = false };
    ASSERT_TRUE(enregistrer_etat_fenetre(fichier, "principale", etat));
    // Both windows share one file. Saving the second must keep the first one's entry, which is
    // read back next.
    ASSERT_TRUE(enregistrer_etat_fenetre(fichier, "autre", EtatFenetre { .largeur = 200, .hauteur = 200 }));
    auto relu = lire_etat_fenetre(fichier, "principale");
    ASSERT_TRUE(relu);
    EXPECT_EQ(relu->largeur, 1300);
    EXPECT_EQ(relu->hauteur, 700);
    EXPECT_EQ(relu->x, -20);
    EXPECT_EQ(relu->y, 40);
    EXPECT_TRUE(relu->agrandie);
    EXPECT_FALSE(relu->visible);
    EXPECT_TRUE(relu->decoree);
    EXPECT_FALSE(relu->plein_ecran);
    EXPECT_TRUE(lire_etat_fenetre(fichier, "autre"));
    // The temporary name must not remain beside the state file once a save has succeeded.
    EXPECT_FALSE(std::filesystem::exists(dossier / ".window-state.json.tmp"));
}

TEST(EtatFenetre, FichiersInutilisables)
{
    // The eight properties of a valid entry, shared by the rows where only the surroundings
    // change.
    char const* complet = R"("largeur":1240,"hauteur":800,"x":1,"y":2,"agrandie":false,"visible":true,"decoree":true,"plein_ecran":false)";
    struct Cas {
        char const* nom;
        std::string contenu;
        bool lu;
    };
    // An entry is taken whole or not at all: one property absent, of the wrong type or out of
    // range, such as a width of 1, discards the other seven as well.
    Cas const table[] = {
        { "complet", std::string(R"({"principale":{)") + complet + "}}", true },
        { "casse", R"({"principale":{"largeur":12)", false },
        { "tableau", "[]", false },
        { "autre fenetre seulement", std::string(R"({"autre":{)") + complet + "}}", false },
        { "propriete absente", R"({"principale":{"largeur":1240,"hauteur":800,"x":1,"y":2,"agrandie":false,"visible":true,"decoree":true}})", false },
        { "largeur minuscule", R"({"principale":{"largeur":1,"hauteur":800,"x":1,"y":2,"agrandie":false,"visible":true,"decoree":true,"plein_ecran":false}})", false },
        { "booleen en texte", R"({"principale":{"largeur":1240,"hauteur":800,"x":1,"y":2,"agrandie":"non","visible":true,"decoree":true,"plein_ecran":false}})", false },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        // A new folder for each row, so no row can read the file of the one before.
        DossierTemporaire dossier;
        tests::ecrire(dossier / ".window-state.json", cas.contenu);
        EXPECT_EQ(lire_etat_fenetre(dossier / ".window-state.json", "principale").has_value(), cas.lu);
    }
}

TEST(InstanceUnique, UneSecondeLanceeReveillePremiere)
{
    DossierTemporaire dossier;
    std::atomic<int> relances = 0;
    auto premiere = lancer_instance_unique({ .dossier = dossier.chemin(), .nom = "essai.kelo", .sur_relance = [&] { ++relances; } });
    ASSERT_TRUE(premiere) << premiere.error().message();
    ASSERT_TRUE(premiere->garde);
    EXPECT_TRUE(std::filesystem::exists(dossier / "essai.kelo.sock"));

    for (int i = 1; i <= 3; ++i) {
        // A later launch is a success without a guard: it woke the first instance and should now
        // exit. Its own callback must never run, hence the ADD_FAILURE.
        auto seconde = lancer_instance_unique({ .dossier = dossier.chemin(), .nom = "essai.kelo", .sur_relance = [] { ADD_FAILURE(); } });
        ASSERT_TRUE(seconde) << seconde.error().message();
        EXPECT_FALSE(seconde->garde);
        // The callback may run after the second launch has returned, so the count is awaited.
        // Waiting for exactly `i` checks one wake-up per launch.
        EXPECT_TRUE(attendre_que([&] { return relances == i; }));
    }

    // Once the first is gone, the next launch becomes the instance, despite the old files.
    premiere->garde.reset();
    // Releasing the guard removes the socket file, so the next launch does not find a dead one.
    EXPECT_FALSE(std::filesystem::exists(dossier / "essai.kelo.sock"));
    auto suivante = lancer_instance_unique({ .dossier = dossier.chemin(), .nom = "essai.kelo" });
    ASSERT_TRUE(suivante);
    EXPECT_TRUE(suivante->garde);
}

TEST(InstanceUnique, SocketAbandonneParUnProcessusMort)
{
    DossierTemporaire dossier;
    // A real process is needed, since the socket must outlive its owner without any destructor
    // running.
    pid_t enfant = ::fork();
    if (enfant == 0) {
        // Takes the instance and dies without cleaning up.
        auto lancement = lancer_instance_unique({ .dossier = dossier.chemin(), .nom = "essai.kelo" });
        // _Exit skips destructors, so the guard never removes its socket. The exit code tells the
        // parent whether the child really held the instance.
        std::_Exit(lancement && lancement->garde ? 0 : 1);
    }
    int statut = 0;
    ASSERT_EQ(::waitpid(enfant, &statut, 0), enfant);
    ASSERT_EQ(WEXITSTATUS(statut), 0);
    // Without the leftover file, the launch below would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(dossier / "essai.kelo.sock"));
    // The file is there but nobody listens behind it, so this launch must take the place over
    // instead of treating it as a live instance.
    auto lancement = lancer_instance_unique({ .dossier = dossier.chemin(), .nom = "essai.kelo" });
    ASSERT_TRUE(lancement) << lancement.error().message();
    EXPECT_TRUE(lancement->garde);
}

namespace {

// Sends one wake-up line as a raw client and waits until the instance closes the connection;
// true when the line was sent and the close came.
bool reveiller_et_attendre(std::filesystem::path const& socket)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un adresse {};
    adresse.sun_family = AF_UNIX;
    // The structure was zeroed and one byte is left out of the copy, so the path stays terminated.
    // A path too long for sun_path would be cut.
    std::strncpy(adresse.sun_path, socket.c_str(), sizeof adresse.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) == 0;
    // A refused peer may be closed on before its line is even sent: a failed send is a close too.
    if (ok && ::send(fd, "montrer\n", 8, MSG_NOSIGNAL) == 8) {
        // POLLIN also wakes at the end of the stream, and poll reports a hang-up or an error
        // unasked. After 5 seconds without a close, the helper answers false.
        pollfd attente { fd, POLLIN, 0 };
        char octet;
        // The close shows as the end of the stream, or as a reset when the line was left unread.
        ok = ::poll(&attente, 1, 5000) == 1 && ::read(fd, &octet, 1) <= 0;
    }
    ::close(fd);
    return ok;
}

}

TEST(InstanceUnique, AutreUtilisateurRefuse)
{
    // Only root can switch the child to another user id.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    DossierTemporaire dossier;
    ::chmod(dossier.chemin().c_str(), 0777); // so that the other user can reach the socket at all
    std::atomic<int> relances = 0;
    auto premiere = lancer_instance_unique({ .dossier = dossier.chemin(), .nom = "essai.kelo", .sur_relance = [&] { ++relances; } });
    ASSERT_TRUE(premiere && premiere->garde);
    auto socket = dossier / "essai.kelo.sock";
    ::chmod(socket.c_str(), 0777);

    pid_t enfant = ::fork();
    if (enfant == 0) {
        // The group goes first: once the user id is no longer root's, the process may not change
        // its group. Exit code 2 means the switch failed, 3 that the close never came.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            std::_Exit(2);
        std::_Exit(reveiller_et_attendre(socket) ? 0 : 3);
    }
    int statut = 0;
    ASSERT_EQ(::waitpid(enfant, &statut, 0), enfant);
    ASSERT_EQ(WEXITSTATUS(statut), 0);
    // The instance closed the other user's connection: had it taken the wake-up, the
    // callback would have run before that close.
    EXPECT_EQ(relances.load(), 0);
    // The same helper, run as the owner, must be counted. It shows that the zero above came from
    // the change of user and not from a socket that wakes nobody.
    ASSERT_TRUE(reveiller_et_attendre(socket));
    EXPECT_EQ(relances.load(), 1);
}

TEST(InstanceUnique, LigneInattendueIgnoree)
{
    DossierTemporaire dossier;
    std::atomic<int> relances = 0;
    auto premiere = lancer_instance_unique({ .dossier = dossier.chemin(), .nom = "essai.kelo", .sur_relance = [&] { ++relances; } });
    ASSERT_TRUE(premiere && premiere->garde);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un adresse {};
    adresse.sun_family = AF_UNIX;
    std::strncpy(adresse.sun_path, (dossier / "essai.kelo.sock").c_str(), sizeof adresse.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse), 0);
    // A complete line, but not the expected "montrer".
    ASSERT_EQ(::send(fd, "ouvrir\n", 7, MSG_NOSIGNAL), 7);
    ::shutdown(fd, SHUT_WR);
    char octet;
    // Zero is the end of the stream: the instance closes without sending any reply.
    EXPECT_EQ(::read(fd, &octet, 1), 0);
    ::close(fd);
    // A silent client is dropped after the reading limit, without blocking later launches.
    delais().instance_unique_lecture = std::chrono::milliseconds(200);
    // Connects and sends nothing, so it is ahead of the valid client that follows.
    int muet = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(muet, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse), 0);
    auto fenetre = (dossier / "essai.kelo.sock");
    // Must succeed within the helper's 5 seconds although the silent client is still connected;
    // the limit of 200 ms leaves ample room.
    EXPECT_TRUE(reveiller_et_attendre(fenetre));
    ::close(muet);
    // The delays are global: the value is put back from a default Delais so that later tests get
    // the usual limit.
    delais().instance_unique_lecture = Delais {}.instance_unique_lecture;
    // The single wake-up is the valid client's. The unexpected line and the silent client added
    // nothing.
    EXPECT_EQ(relances.load(), 1);
}

TEST(InstanceUnique, DossierDeSecours)
{
    DossierTemporaire temporaire;
    tests::VariableTemporaire runtime("XDG_RUNTIME_DIR", std::nullopt);
    // With no runtime folder, the fallback is created under TMPDIR, here a folder of the test's
    // own.
    tests::VariableTemporaire tmpdir("TMPDIR", temporaire.chemin().string());
    auto dossier = dossier_instance_unique();
    ASSERT_TRUE(dossier) << dossier.error().message();
    EXPECT_EQ(dossier->parent_path(), temporaire.chemin());
    struct stat etat {};
    ASSERT_EQ(::stat(dossier->c_str(), &etat), 0);
    // The mask keeps the permission bits and drops the file type. Only the owner may enter.
    EXPECT_EQ(etat.st_mode & 0777, 0700u);

    // A folder others may enter is refused.
    ::chmod(dossier->c_str(), 0755);
    EXPECT_FALSE(dossier_instance_unique());
    ::chmod(dossier->c_str(), 0700);
    auto const run = temporaire / "run";
    ::mkdir(run.c_str(), 0700);
    {
        tests::VariableTemporaire donne("XDG_RUNTIME_DIR", run.string());
        // A valid runtime folder is used as it stands, with no subfolder added.
        EXPECT_EQ(dossier_instance_unique(), run);
    }

    // An unusable runtime folder counts as unset: the start does not fail on it.
    auto const autrui = temporaire / "autrui";
    ::mkdir(autrui.c_str(), 0700);
    // Giving a folder away needs privilege. When chown fails, that row is left out and the rest
    // still run.
    bool const chez_autrui = ::chown(autrui.c_str(), 65534, 65534) == 0;
    auto const fichier = temporaire / "fichier";
    tests::ecrire(fichier, "x");
    struct Cas {
        std::string nom;
        std::string valeur;
    };
    // "run" names a folder that does exist under the temporary one, but a relative path would
    // depend on the current directory, so it is not accepted.
    std::vector<Cas> table = {
        { "absent", (temporaire / "absent").string() },
        { "relatif", "run" },
        { "un fichier", fichier.string() },
        { "vide", "" },
    };
    if (chez_autrui)
        table.push_back({ "dossier d'un autre utilisateur", autrui.string() });
    for (auto const& [nom, valeur] : table) {
        SCOPED_TRACE(nom);
        tests::VariableTemporaire donne("XDG_RUNTIME_DIR", valeur);
        auto repli = dossier_instance_unique();
        ASSERT_TRUE(repli) << repli.error().message();
        // Each unusable value must lead to the very folder found when the variable was unset, or
        // two launches could miss each other's socket.
        EXPECT_EQ(*repli, *dossier);
    }
}

TEST(FilPrincipal, OrdreDesAppelsDeTousLesFils)
{
    GMainLoop* boucle = g_main_loop_new(nullptr, FALSE);
    auto const principal = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<int> vus;
    std::atomic<int> suivant = 0;
    constexpr int par_fil = 200;
    std::vector<std::thread> fils;
    // Numbers taken under one lock: the order of the calls is the order of the numbers.
    std::mutex ordre;
    for (int f = 0; f < 4; ++f)
        fils.emplace_back([&] {
            for (int i = 0; i < par_fil; ++i) {
                // Held across both the numbering and the posting. Otherwise a thread could take 5,
                // be overtaken by the one posting 6, and the numbers would no longer tell the
                // order of the calls.
                std::lock_guard verrou(ordre);
                int n = suivant++;
                sur_fil_principal([&, n] {
                    EXPECT_EQ(std::this_thread::get_id(), principal);
                    // Still held when job 10 posts its own job below. If sur_fil_principal ran
                    // that job at once on the main thread, it would lock this mutex a second time.
                    std::lock_guard v(mutex);
                    vus.push_back(n);
                    // A job posted from the main thread while others wait comes after them.
                    if (n == 10)
                        sur_fil_principal([&] { std::lock_guard v2(mutex); vus.push_back(-1); });
                });
            }
        });
    // The loop has not started yet, so all 800 jobs are already waiting when it does, and job 10
    // posts its mark behind a full queue.
    for (auto& fil : fils)
        fil.join();
    // Posted after the joins, so it stands behind the numbered jobs and the loop cannot stop
    // before them.
    sur_fil_principal([&] { g_main_loop_quit(boucle); });
    g_main_loop_run(boucle);
    g_main_loop_unref(boucle);

    std::vector<int> sans_marque;
    for (int n : vus)
        if (n >= 0)
            sans_marque.push_back(n);
    ASSERT_EQ(sans_marque.size(), 4u * par_fil);
    // Without the mark, number `i` must sit at index `i`: nothing lost, doubled or swapped across
    // the four threads.
    for (std::size_t i = 0; i < sans_marque.size(); ++i)
        ASSERT_EQ(sans_marque[i], static_cast<int>(i));
    auto marque = std::find(vus.begin(), vus.end(), -1);
    ASSERT_NE(marque, vus.end());
    // Job 10 is at index 10, so its mark can be at 11 at the earliest.
    EXPECT_GT(marque - vus.begin(), 10);
}

TEST(CheminExecutable, FichierRemplaceGardeSonChemin)
{
    DossierTemporaire dossier;
    auto programme = dossier / "programme";
    // A copy of a harmless program, since the test has to replace the file while it runs.
    std::filesystem::copy_file("/bin/sleep", programme);
    pid_t pid = fork();
    if (pid == 0) {
        execl(programme.c_str(), "programme", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Until the exec has happened, the link still names the test's own program. The error code
    // keeps a failed read from throwing, so the wait simply tries again.
    ASSERT_TRUE(attendre_que([&] {
        std::error_code e;
        return std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), e) == programme;
    }));
    // An update writes the new file beside and renames it over the running one.
    std::filesystem::copy_file("/bin/sleep", dossier / "nouveau");
    // The rename gives the path to the new file, while the running process keeps the old one, now
    // nameless. Linux then adds " (deleted)" to the link's text.
    std::filesystem::rename(dossier / "nouveau", programme);
    // Read while the process is alive: once it has been killed, the link can no longer be
    // followed.
    std::string lien = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid)).string();
    // The child is ended and reaped before the checks, so a failing one does not leave it behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(lien, programme.string() + " (deleted)");
    EXPECT_EQ(plateforme::chemin_sans_marque_supprime(lien), programme.string());
    // A path without the mark comes back unchanged.
    EXPECT_EQ(plateforme::chemin_sans_marque_supprime(programme.string()), programme.string());
    EXPECT_EQ(plateforme::chemin_executable(), std::filesystem::read_symlink("/proc/self/exe"));
}

namespace {

// A string variant whose bytes tell when the last reference to it has gone.
GVariant* variant_temoin(bool& libere)
{
    // Static because GBytes keeps the pointer without copying. The size includes the final NUL,
    // which a serialized string variant needs.
    static char const texte[] = "témoin";
    // Runs when the last reference to the bytes goes, and writes through the pointer, so `libere`
    // must outlive the variant.
    GBytes* octets = g_bytes_new_with_free_func(texte, sizeof texte, [](gpointer drapeau) { *static_cast<bool*>(drapeau) = true; }, &libere);
    GVariant* valeur = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, octets, TRUE);
    // The variant keeps its own reference. Dropping this one ties the flag to the variant's life
    // alone.
    g_bytes_unref(octets);
    return valeur; // floating
}

}

TEST(VariantG, PossedeUneReferenceEtLaLibere)
{
    struct Cas {
        char const* nom;
        GVariant* (*donner)(GVariant* flottant);
    };
    // Both ways a GVariant can arrive must end with exactly one owned reference: a floating one is
    // sunk, a full one is taken over without adding another.
    Cas const table[] = {
        { "un variant neuf, flottant", [](GVariant* v) { return v; } },
        // What a full-transfer result hands over: one reference, not floating.
        { "une référence rendue à l'appelant", [](GVariant* v) { return g_variant_ref_sink(v); } },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        bool libere = false;
        {
            auto tenu = VariantG::prendre(cas.donner(variant_temoin(libere)));
            ASSERT_TRUE(tenu);
            EXPECT_FALSE(g_variant_is_floating(tenu.get()));
            auto deplace = std::move(tenu);
            // The source is empty after the move, so the reference is released once, by the new
            // holder.
            EXPECT_FALSE(tenu);
            EXPECT_STREQ(g_variant_get_string(deplace.get(), nullptr), "témoin");
            EXPECT_FALSE(libere);
        }
        // One reference too many would leave this false; one too few would have set the flag
        // inside the block.
        EXPECT_TRUE(libere);
    }
}

TEST(VariantG, ArgumentsDUneFonctionDeLaPageLibresApresLAppel)
{
    bool libere = false;
    ArgumentsG arguments;
    arguments.inserer_texte("nom", "kelo://etat");
    arguments.inserer("charge", VariantG::prendre(variant_temoin(libere)));
    {
        auto dictionnaire = arguments.finir();
        // Floating, it would outlive a callee that only reads it, as the engine does.
        ASSERT_TRUE(dictionnaire);
        EXPECT_FALSE(g_variant_is_floating(dictionnaire.get()));
        EXPECT_FALSE(libere);
    }
    // Nothing else holds the dictionary, the builder included: it goes with its holder, and
    // the value inside with it.
    EXPECT_TRUE(libere);

    // The same builder is used again after finir and must start empty: the count of 2 below shows
    // that "nom" and "charge" are gone.
    arguments.inserer_texte("id", "3f0c9a.1");
    arguments.inserer_texte("enveloppe", R"({"ok":true,"valeur":null})");
    auto dictionnaire = arguments.finir();
    EXPECT_TRUE(g_variant_is_of_type(dictionnaire.get(), G_VARIANT_TYPE_VARDICT));
    EXPECT_EQ(g_variant_n_children(dictionnaire.get()), 2u);
    char const* id = nullptr;
    char const* enveloppe = nullptr;
    // "&s" lends a pointer into the dictionary, valid while `dictionnaire` lives and not to be
    // freed.
    EXPECT_TRUE(g_variant_lookup(dictionnaire.get(), "id", "&s", &id));
    EXPECT_STREQ(id, "3f0c9a.1");
    EXPECT_TRUE(g_variant_lookup(dictionnaire.get(), "enveloppe", "&s", &enveloppe));
    EXPECT_STREQ(enveloppe, R"({"ok":true,"valeur":null})");
}

TEST(VariantG, TexteQuiNEstPasDeLUtf8Repare)
{
    struct Cas {
        char const* nom;
        std::string texte;
        std::string attendu;
    };
    // A GVariant string must be valid UTF-8 without an inner NUL, so each offending byte becomes
    // U+FFFD and its neighbours stay. The literals are split so that the "b" is not read as part
    // of the escape, and the length 3 keeps the constructor from stopping at the NUL.
    Cas const table[] = {
        { "UTF-8", "é\"x\"", "é\"x\"" },
        { "octet invalide", "a\xFF" "b", "a\uFFFD" "b" },
        { "NUL au milieu", std::string("a\0b", 3), "a\uFFFD" "b" },
        { "vide", "", "" },
    };
    for (auto const& [nom, texte, attendu] : table) {
        SCOPED_TRACE(nom);
        ArgumentsG arguments;
        arguments.inserer_texte("charge", texte);
        auto dictionnaire = arguments.finir();
        char const* lu = nullptr;
        // The lookup must succeed for the empty text too: it is stored as an empty string, not
        // left out.
        ASSERT_TRUE(g_variant_lookup(dictionnaire.get(), "charge", "&s", &lu));
        EXPECT_EQ(std::string(lu), attendu);
    }
}
