#include "commandes/petites.h"
#include "etat/etat.h"
#include "outils/dossier_temporaire.h"
#include "plateforme/explorateur.h"
#include "plateforme/notifications.h"
#include <functional>
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace kelo;
using kelo::tests::DossierTemporaire;

namespace {

// Records what `ouvrir` asked of the system; fails on demand.
struct OuvreurEnregistreur {
    std::vector<std::string> appels;
    std::optional<std::string> refus;

    Ouvreur ouvreur()
    {
        auto repondre = [this](std::string appel) -> Resultat<void> {
            appels.push_back(std::move(appel));
            if (refus)
                return echec(*refus);
            return {};
        };
        return Ouvreur {
            .adresse = [=](std::string const& a) { return repondre("adresse " + a); },
            .dossier = [=](std::filesystem::path const& d) { return repondre("dossier " + d.string()); },
            .reveler = [=](std::filesystem::path const& f) { return repondre("reveler " + f.string()); },
        };
    }
};

struct Banc {
    DossierTemporaire dossier;
    Chemins chemins { .profil = dossier / "profil", .kelo_home = dossier / "home" / "kelo", .donnees_app = dossier / "roaming" / "app" };
    std::filesystem::path exports = dossier / "Telechargements";
    OuvreurEnregistreur systeme;

    Resultat<json> ouvrir(std::string const& quoi, std::optional<std::string> const& cible = std::nullopt)
    {
        return ouvrir_avec(systeme.ouvreur(), chemins, exports, quoi, cible);
    }
};

}

TEST(Ouvrir, CeQueChaqueDemandeOuvre)
{
    struct Cas {
        char const* quoi;
        std::optional<std::string> cible;
        std::string appel;
    };
    Banc banc;
    tests::ecrire(banc.exports / "conversation.md", "x");
    Cas const table[] = {
        { "site", std::nullopt, "adresse https://kelo.fr" },
        { "site", "https://ailleurs.exemple", "adresse https://kelo.fr" },
        { "lien", "https://exemple.fr/a?b=1", "adresse https://exemple.fr/a?b=1" },
        { "lien", "http://127.0.0.1:8642/x", "adresse http://127.0.0.1:8642/x" },
        { "journaux", std::nullopt, "dossier " + banc.chemins.donnees_app.string() },
        { "donnees", "ignoré", "dossier " + banc.chemins.kelo_home.string() },
        { "fichier", (banc.exports / "conversation.md").string(), "reveler " + (banc.exports / "conversation.md").string() },
        { "fichier", (banc.exports / "." / "sous" / ".." / "conversation.md").string(),
            "reveler " + (banc.exports / "conversation.md").string() },
    };
    for (auto const& [quoi, cible, appel] : table) {
        SCOPED_TRACE(std::string(quoi) + " " + cible.value_or("-"));
        banc.systeme.appels.clear();
        auto resultat = banc.ouvrir(quoi, cible);
        ASSERT_TRUE(resultat) << resultat.error().message();
        EXPECT_EQ(*resultat, json(nullptr));
        EXPECT_EQ(banc.systeme.appels, std::vector<std::string> { appel });
    }
    // Both folders were made before being opened.
    EXPECT_TRUE(std::filesystem::is_directory(banc.chemins.donnees_app));
    EXPECT_TRUE(std::filesystem::is_directory(banc.chemins.kelo_home));
}

TEST(Ouvrir, RefusSansRienDemanderAuSysteme)
{
    struct Cas {
        char const* quoi;
        std::optional<std::string> cible;
        char const* erreur;
    };
    Banc banc;
    tests::ecrire(banc.exports / "conversation.md", "x");
    tests::ecrire(banc.exports / "dossier" / "f.md", "x");
    tests::ecrire(banc.dossier / "secret.txt", "x");
    tests::ecrire(banc.dossier / "Telechargements2" / "f.md", "x");
    std::string const absent = "Ce fichier n’est plus là.";
    std::string const web = "Seuls les liens web peuvent être ouverts.";
    Cas const table[] = {
        { "Site", std::nullopt, "Ouverture inconnue : Site" },
        { "site ", std::nullopt, "Ouverture inconnue : site " },
        { "", std::nullopt, "Ouverture inconnue : " },
        { "lien", std::nullopt, web.c_str() },
        { "lien", "HTTPS://exemple.fr", web.c_str() },
        { "lien", "mailto:a@b.fr", web.c_str() },
        { "lien", "file:///etc/passwd", web.c_str() },
        { "lien", " https://exemple.fr", web.c_str() },
        { "fichier", std::nullopt, absent.c_str() },
        { "fichier", (banc.exports / "efface.md").string(), absent.c_str() },
        { "fichier", banc.exports.string(), absent.c_str() },
        { "fichier", (banc.exports / "").string(), absent.c_str() },
        { "fichier", (banc.exports / "dossier").string(), absent.c_str() },
        { "fichier", (banc.exports / ".." / "secret.txt").string(), absent.c_str() },
        { "fichier", (banc.exports / "dossier" / ".." / ".." / "secret.txt").string(), absent.c_str() },
        { "fichier", (banc.dossier / "Telechargements2" / "f.md").string(), absent.c_str() },
        { "fichier", (banc.dossier / "secret.txt").string(), absent.c_str() },
    };
    for (auto const& [quoi, cible, erreur] : table) {
        SCOPED_TRACE(std::string(quoi) + " " + cible.value_or("-"));
        banc.systeme.appels.clear();
        auto resultat = banc.ouvrir(quoi, cible);
        ASSERT_FALSE(resultat);
        EXPECT_EQ(resultat.error().message(), erreur);
        EXPECT_TRUE(banc.systeme.appels.empty());
    }
}

TEST(Ouvrir, LErreurDuSystemeEstRendueTelleQuelle)
{
    Banc banc;
    banc.systeme.refus = "No application is registered as handling this file";
    for (char const* quoi : { "site", "journaux" }) {
        SCOPED_TRACE(quoi);
        auto resultat = banc.ouvrir(quoi);
        ASSERT_FALSE(resultat);
        EXPECT_EQ(resultat.error().message(), *banc.systeme.refus);
    }
}

TEST(Ouvrir, FichierRelatifResoluDepuisLeDossierCourant)
{
    Banc banc;
    tests::ecrire(banc.exports / "a.md", "x");
    auto ancien = std::filesystem::current_path();
    std::filesystem::current_path(banc.exports);
    bool dedans = fichier_dans_dossier("a.md", banc.exports);
    bool dehors = fichier_dans_dossier("../a.md", banc.exports);
    std::filesystem::current_path(ancien);
    EXPECT_TRUE(dedans);
    EXPECT_FALSE(dehors);
}

TEST(CorpsNotification, EchappeSeulementPourUnServeurQuiLitLeBalisage)
{
    struct Cas { char const* corps; bool balisage; char const* attendu; };
    Cas const table[] = {
        { "<b>gras</b> & <a href='x'>lien</a>", true, "&lt;b&gt;gras&lt;/b&gt; &amp; &lt;a href=&apos;x&apos;&gt;lien&lt;/a&gt;" },
        { "<b>gras</b> & co", false, "<b>gras</b> & co" },
        { "Kelo a fini : « 3 > 2 »", true, "Kelo a fini : « 3 &gt; 2 »" },
        { "octet \xff invalide", true, "octet \xEF\xBF\xBD invalide" },
        { "", true, "" },
    };
    for (auto const& [corps, balisage, attendu] : table) {
        SCOPED_TRACE(corps);
        EXPECT_EQ(plateforme::corps_notification(corps, balisage), attendu);
    }
}

namespace {

// An object published under a well-known name on the session bus, served on a thread and a
// connection of its own; `appel` answers its methods there.
class ServiceSurLeBus {
public:
    using Appel = std::function<void(std::string const& methode, GVariant* parametres, GDBusMethodInvocation*)>;

    ServiceSurLeBus(char const* nom, char const* chemin, char const* interface_xml, Appel appel)
        : m_nom(nom)
        , m_chemin(chemin)
        , m_interface_xml(interface_xml)
        , m_appel(std::move(appel))
    {
        m_fil = std::thread([this] { servir(); });
        std::unique_lock verrou(m_mutex);
        m_condition.wait(verrou, [this] { return m_pret; });
    }
    ~ServiceSurLeBus()
    {
        g_main_loop_quit(m_boucle);
        m_fil.join();
    }
    bool nom_obtenu() const { return m_nom_obtenu; }

private:
    static void appel(GDBusConnection*, char const*, char const*, char const*, char const* methode, GVariant* parametres,
        GDBusMethodInvocation* invocation, gpointer donnees)
    {
        static_cast<ServiceSurLeBus*>(donnees)->m_appel(methode, parametres, invocation);
    }

    void servir()
    {
        GMainContext* contexte = g_main_context_new();
        g_main_context_push_thread_default(contexte);
        m_boucle = g_main_loop_new(contexte, false);
        char* adresse = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusConnection* connexion = adresse ? g_dbus_connection_new_for_address_sync(adresse,
                                                   static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                       | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr)
                                             : nullptr;
        g_free(adresse);
        if (connexion) {
            GDBusNodeInfo* noeud = g_dbus_node_info_new_for_xml(m_interface_xml, nullptr);
            static GDBusInterfaceVTable const table = { appel, nullptr, nullptr, {} };
            g_dbus_connection_register_object(connexion, m_chemin, noeud->interfaces[0], &table, this, nullptr, nullptr);
            g_dbus_node_info_unref(noeud);
            GVariant* reponse = g_dbus_connection_call_sync(connexion, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", m_nom, 4u /* DO_NOT_QUEUE */),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reponse) {
                guint32 code = 0;
                g_variant_get(reponse, "(u)", &code);
                m_nom_obtenu = code == 1;
                g_variant_unref(reponse);
            }
        }
        {
            std::lock_guard verrou(m_mutex);
            m_pret = true;
        }
        m_condition.notify_all();
        g_main_loop_run(m_boucle);
        if (connexion) {
            g_dbus_connection_close_sync(connexion, nullptr, nullptr);
            g_object_unref(connexion);
        }
        g_main_loop_unref(m_boucle);
        g_main_context_pop_thread_default(contexte);
        g_main_context_unref(contexte);
    }

    char const* m_nom;
    char const* m_chemin;
    char const* m_interface_xml;
    Appel m_appel;
    std::thread m_fil;
    GMainLoop* m_boucle = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_pret = false;
    bool m_nom_obtenu = false;
};

// A notification server on the session bus, on a thread and a connection of its own.
class ServiceNotifications {
public:
    struct Recue {
        std::string titre;
        std::string corps;
    };

    explicit ServiceNotifications(std::vector<std::string> capacites)
        : m_capacites(std::move(capacites))
    {
    }
    bool nom_obtenu() const { return m_service.nom_obtenu(); }
    // What the next calls will see; the records so far are dropped.
    void preparer(std::vector<std::string> capacites, std::optional<std::string> refus = std::nullopt)
    {
        std::lock_guard verrou(m_mutex);
        m_capacites = std::move(capacites);
        m_refus = std::move(refus);
        m_recues.clear();
    }
    std::vector<Recue> recues()
    {
        std::lock_guard verrou(m_mutex);
        return m_recues;
    }

private:
    static constexpr char const* interface_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

    void appel(std::string const& nom, GVariant* parametres, GDBusMethodInvocation* invocation)
    {
        std::lock_guard verrou(m_mutex);
        if (nom == "Notify" && m_refus) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refus", m_refus->c_str());
        } else if (nom == "GetCapabilities") {
            GVariantBuilder liste;
            g_variant_builder_init(&liste, G_VARIANT_TYPE("as"));
            for (auto const& c : m_capacites)
                g_variant_builder_add(&liste, "s", c.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &liste));
        } else if (nom == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "faux", "tests", "1", "1.2"));
        } else if (nom == "Notify") {
            char const* titre = nullptr;
            char const* corps = nullptr;
            g_variant_get_child(parametres, 3, "&s", &titre);
            g_variant_get_child(parametres, 4, "&s", &corps);
            m_recues.push_back({ titre, corps });
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    std::vector<std::string> m_capacites;
    std::optional<std::string> m_refus;
    std::mutex m_mutex;
    std::vector<Recue> m_recues;
    // Last: it stops serving before the records above go.
    ServiceSurLeBus m_service { "org.freedesktop.Notifications", "/org/freedesktop/Notifications", interface_xml,
        [this](std::string const& methode, GVariant* parametres, GDBusMethodInvocation* invocation) {
            appel(methode, parametres, invocation);
        } };
};

bool bus_de_session()
{
    char const* adresse = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return adresse && *adresse;
}

// One service for the whole suite: libnotify keeps its proxy on the first owner of the name,
// and nothing here runs the main loop that would tell it of a new owner.
ServiceNotifications& service_notifications()
{
    static auto* service = new ServiceNotifications({});
    return *service;
}

}

TEST(Notifier, LeServiceRecoitTitreEtCorpsEchappe)
{
    if (!bus_de_session())
        GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
    auto& service = service_notifications();
    ASSERT_TRUE(service.nom_obtenu());
    struct Cas { std::vector<std::string> capacites; std::string corps; std::string recu; };
    Cas const table[] = {
        { { "body", "body-markup" }, "Réponse <b>prête</b> & lue", "Réponse &lt;b&gt;prête&lt;/b&gt; &amp; lue" },
        { { "body" }, "Réponse <b>prête</b> & lue", "Réponse <b>prête</b> & lue" },
        { { "body-markup" }, "", "" },
    };
    for (auto const& [capacites, corps, recu] : table) {
        SCOPED_TRACE(corps + " / " + std::to_string(capacites.size()));
        service.preparer(capacites);
        auto resultat = notifier("Kelo <a répondu>", corps);
        ASSERT_TRUE(resultat) << resultat.error().message();
        EXPECT_EQ(*resultat, json(nullptr));
        auto recues = service.recues();
        ASSERT_EQ(recues.size(), 1u);
        EXPECT_EQ(recues[0].titre, "Kelo <a répondu>");
        EXPECT_EQ(recues[0].corps, recu);
    }
}

TEST(Notifier, LErreurDuServiceEstRendue)
{
    if (!bus_de_session())
        GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
    auto& service = service_notifications();
    ASSERT_TRUE(service.nom_obtenu());
    service.preparer({ "body" }, "trop de notifications");
    auto resultat = notifier("Titre", "Corps");
    service.preparer({});
    ASSERT_FALSE(resultat);
    EXPECT_NE(resultat.error().message().find("trop de notifications"), std::string::npos) << resultat.error().message();
}

TEST(CheminExecutable, DesigneCeProgramme)
{
    auto chemin = plateforme::chemin_executable();
    ASSERT_TRUE(chemin);
    EXPECT_EQ(chemin->filename(), "commandes_petites_test");
}

TEST(RedemarrerApp, LibereLaGardeLanceLeProgrammeEtSortAvecZero)
{
    testing::FLAGS_gtest_death_test_style = "fast";
    DossierTemporaire dossier;
    auto garde = dossier / "garde";
    auto trace = dossier / "relance";
    tests::ecrire(garde, "tenue");
    EXPECT_EXIT(
        {
            preparer_redemarrage(Redemarrage {
                .executable = "/bin/sh",
                .arguments = { "-c", "test ! -e \"$1\" && echo \"$2 $3\" > \"$4\"", "sh", garde.string(), "--automatisation",
                    "x y", trace.string() },
                .liberer = [&] { std::filesystem::remove(garde); },
            });
            (void)redemarrer_app();
            std::abort();
        },
        testing::ExitedWithCode(0), "");
    ASSERT_TRUE(tests::attendre_que([&] { return tests::lire(trace) == "--automatisation x y\n"; }));
}

TEST(RedemarrerApp, LesVariablesEnPlusRemplacentCellesDeLEnvironnement)
{
    testing::FLAGS_gtest_death_test_style = "fast";
    DossierTemporaire dossier;
    auto trace = dossier / "relance";
    tests::VariableTemporaire marque("KELO_TEST_MARQUE", "ancienne");
    EXPECT_EXIT(
        {
            preparer_redemarrage(Redemarrage {
                .executable = "/bin/sh",
                .arguments = { "-c", "/usr/bin/env > \"$1\"", "sh", trace.string() },
                .liberer = {},
            });
            (void)redemarrer_app_avec({ "KELO_TEST_MARQUE=nouvelle" });
            std::abort();
        },
        testing::ExitedWithCode(0), "");
    // Programs that read the first entry of a name (glibc's getenv) must see the new value.
    ASSERT_TRUE(tests::attendre_que([&] { return tests::lire(trace).find("KELO_TEST_MARQUE=nouvelle\n") != std::string::npos; }));
    EXPECT_EQ(tests::lire(trace).find("KELO_TEST_MARQUE=ancienne"), std::string::npos);
}

TEST(RedemarrerApp, ProgrammeIntrouvableRendLErreurDuSysteme)
{
    DossierTemporaire dossier;
    bool libere = false, repris = false;
    preparer_redemarrage(Redemarrage { .executable = dossier / "disparu",
        .arguments = {},
        .liberer = [&] { libere = true; },
        .reprendre = [&] { repris = libere; } });
    auto resultat = redemarrer_app();
    ASSERT_FALSE(resultat);
    EXPECT_NE(resultat.error().message().find("os error"), std::string::npos) << resultat.error().message();
    EXPECT_TRUE(libere);
    // The guard is taken back after it was given up, since this instance goes on.
    EXPECT_TRUE(repris);
    preparer_redemarrage(Redemarrage {});
}

namespace {

// A file manager on the session bus answering ShowItems, on a thread and a connection of its own.
class GestionnaireFichiers {
public:
    bool nom_obtenu() const { return m_service.nom_obtenu(); }
    std::vector<std::string> adresses()
    {
        std::lock_guard verrou(m_mutex);
        return m_adresses;
    }

private:
    static constexpr char const* interface_xml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

    void appel(GVariant* parametres, GDBusMethodInvocation* invocation)
    {
        GVariantIter* iter = nullptr;
        char const* startup = nullptr;
        g_variant_get(parametres, "(as&s)", &iter, &startup);
        char const* adresse = nullptr;
        {
            std::lock_guard verrou(m_mutex);
            while (g_variant_iter_loop(iter, "&s", &adresse))
                m_adresses.push_back(adresse);
        }
        g_variant_iter_free(iter);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    std::mutex m_mutex;
    std::vector<std::string> m_adresses;
    // Last: it stops serving before the addresses above go.
    ServiceSurLeBus m_service { "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", interface_xml,
        [this](std::string const&, GVariant* parametres, GDBusMethodInvocation* invocation) { appel(parametres, invocation); } };
};

}

TEST(RevelerFichier, LeGestionnaireDeFichiersRecoitLAdresseEncodee)
{
    if (!bus_de_session())
        GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
    DossierTemporaire dossier;
    auto fichier = dossier / "Conversation é #1.md";
    tests::ecrire(fichier, "x");
    GestionnaireFichiers gestionnaire;
    ASSERT_TRUE(gestionnaire.nom_obtenu());
    auto resultat = plateforme::reveler_fichier(fichier);
    ASSERT_TRUE(resultat) << resultat.error().message();
    EXPECT_EQ(gestionnaire.adresses(),
        std::vector<std::string> { "file://" + dossier.chemin().string() + "/Conversation%20%C3%A9%20%231.md" });
}
