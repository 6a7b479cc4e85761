/*
 * Starts the desktop shell, runs its event loop and ends the process in a fixed order.
 * `demarrer_application` takes the single-instance guard, reads the built-in configuration and
 * starts the loop, which calls `preparer_application` to create the state, the window and the
 * background work. Everything shared sits in one `Application` object, which callbacks reach
 * through `application()`. Closing the window and a request to end both go through `quitter`; the
 * code after the loop then handles the exit.
 */
#include "application/demarrage.h"
#include "application/sortie.h"
#include "commandes/dispatcheur.h"
#include "commandes/instantane.h"
#include "commandes/petites.h"
#include "commandes/veilleur.h"
#include "commun/json.h"
#include "commun/taches.h"
#include "commun/version.h"
#include "configuration_compilee.h"
#include "distant/liaison.h"
#include "distant/serveur.h"
#include "distant/ssh/tunnel.h"
#include "etat/annonce.h"
#include "etat/etat.h"
#include "etat/evenements.h"
#include "maj/mise_a_jour.h"
#include "page/actifs.h"
#include "page/configuration.h"
#include "plateforme/boucle.h"
#include "plateforme/collecte.h"
#include "plateforme/etat_fenetre.h"
#include "plateforme/explorateur.h"
#include "plateforme/fenetre.h"
#include "plateforme/fil_principal.h"
#include "plateforme/instance_unique.h"
#include "plateforme/theme.h"
#include "plateforme/vue.h"
#include "rapports/automatiques.h"
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

namespace {

constexpr std::size_t pile_configuration = 8 * 1024 * 1024;

// What the shell keeps for the life of the process. Never destroyed: detached tasks may
// still read `etat` while the process ends.
struct Application {
    Configuration configuration;
    bool automatisation = false;
    // Held while this process is the single instance; given up for a restart and at the end.
    std::unique_ptr<plateforme::InstanceUnique> instance;
    std::unique_ptr<Etat> etat;
    // Holds a bare pointer to `etat`, so it is filled right after the state is created, and the
    // state must not be replaced later.
    ContexteCommandes contexte;
    std::shared_ptr<plateforme::FenetrePrincipale> fenetre;
};

Application& application()
{
    static auto* valeur = new Application;
    return *valeur;
}

// Brings the main window back for a second launch; its command line is not looked at.
void montrer_fenetre_principale()
{
    // Empty until the set-up has created the window; a second launch before that has no effect
    // here.
    if (auto const& fenetre = application().fenetre)
        fenetre->ramener();
}

void quitter()
{
    auto& app = application();
    if (app.fenetre) {
        // The state is saved while the loop still runs and the window exists. A failed save is
        // only logged, so it cannot keep the application from closing.
        if (auto enregistre = app.fenetre->enregistrer_etat(); !enregistre)
            std::fprintf(stderr, "kelo-desktop: %s: %s\n", plateforme::nom_fichier_etat_fenetre.data(), enregistre.error().message().c_str());
    }
    plateforme::quitter_boucle();
}

plateforme::OptionsFenetre options_fenetre(ConfigurationFenetre const& fenetre, Chemins const& chemins)
{
    auto& app = application();
    std::string origine(plateforme::origine_page_embarquee);
    std::string adresse = origine + "/" + fenetre.page;
    if (configuration_compilee::developpement && app.configuration.url_developpement) {
        adresse = *app.configuration.url_developpement;
        origine = adresse.substr(0, adresse.find('/', adresse.find("//") + 2));
    }
    return plateforme::OptionsFenetre {
        .libelle = fenetre.libelle,
        .titre = fenetre.titre,
        .largeur = fenetre.largeur,
        .hauteur = fenetre.hauteur,
        .largeur_min = fenetre.largeur_min,
        .hauteur_min = fenetre.hauteur_min,
        .centree = fenetre.centree,
        .fond_rouge = fenetre.fond.rouge,
        .fond_vert = fenetre.fond.vert,
        .fond_bleu = fenetre.fond.bleu,
        .redimensionnable = fenetre.redimensionnable,
        .decorations = fenetre.decorations,
        .visible = fenetre.visible,
        .adresse_page = adresse,
        .origine_page = origine,
        .actifs = table_actifs_embarques(),
        .csp = app.configuration.csp,
        .commandes_shell = app.configuration.commandes_shell,
        .fichier_etat = chemins.donnees_app / plateforme::nom_fichier_etat_fenetre,
        .dossier_donnees_vue = chemins.donnees_app / "vue",
        .automatisation = app.automatisation,
        .sur_commande = [](MessagePage const& message, Repondeur const& repondeur) {
            // The context is looked up for each message rather than captured; the set-up fills it
            // before it creates the window.
            return gestionnaire_commandes(
                table_commandes(), application().contexte, message.cmd, message.args, repondeur, message.doublons);
        },
        .sur_fermeture = quitter,
    };
}

// Set-up, once, on the event-loop thread when the loop runs.
Resultat<void> preparer_application()
{
    auto& app = application();
    // The paths come first because the state, the saved server link and the window's files are all
    // located through them.
    Chemins chemins = preparer_chemins();

    installer_crochet_panique(chemins);
    demarrer_expediteur(chemins);

    app.etat = std::make_unique<Etat>(chemins);
    app.contexte = ContexteCommandes { .etat = app.etat.get(), .lancer = lancer_tache };
    // The subsystems announce their changes through etat/; the snapshot is the command layer's.
    definir_annonceur([](Etat& etat) { return emettre_et_rendre_etat(etat); });

    // Must precede the reconnection task below, which may run as soon as it is launched.
    definir_pilote_ssh(pilote_ssh());
    // A saved server link is re-established in the background; the page follows it by snapshots.
    if (lire_serveur(chemins.donnees_app).mode != ModeConnexion::Local)
        lancer_tache([etat = app.etat.get()] { (void)retablir_connexion(*etat); });

    auto const* principale = trouver_fenetre(app.configuration, "principale");
    // A configuration without this window leaves nothing to show, so it ends the program instead
    // of going on with no window.
    if (!principale)
        fin_fatale(fmt::format("fenêtre « principale » absente de {}", nom_fichier_configuration));
    auto fenetre = plateforme::creer_fenetre_principale(options_fenetre(*principale, chemins));
    if (!fenetre)
        return echec(fenetre.error());
    app.fenetre = *fenetre;
    // The signal is claimed only under automation, and failing to get it is logged without
    // stopping the start.
    if (app.automatisation && !plateforme::rendre_memoire_sur_signal())
        std::fprintf(stderr, "kelo-desktop: le signal %d est déjà pris, la mémoire ne sera pas rendue sur demande\n", plateforme::signal_collecte);

    // Events reach the page on the main thread in the order of the calls: emettre_evenement
    // calls the receiver under its lock and sur_fil_principal keeps the order.
    std::weak_ptr<plateforme::FenetrePrincipale> cible = app.fenetre;
    // The name and payload are copied because the inner function runs later, after this call has
    // returned. The weak pointer keeps queued events from prolonging the window's life: once it is
    // gone, they are dropped.
    definir_recepteur_evenements([cible](std::string const& nom, std::string const& charge) {
        plateforme::sur_fil_principal([cible, nom, charge] {
            if (auto fenetre = cible.lock())
                fenetre->emettre(nom, charge);
        });
    });

    // The update trial runs once: the restart that ends it carries a mark for the next run.
    if (essai_maj_demande())
        lancer_tache([etat = app.etat.get()] {
            // The trial runs in a background task, so its restart is posted to the main thread
            // rather than run from the task.
            essayer_maj_app(*etat, reglages_maj_application(), [] {
                plateforme::sur_fil_principal([] { (void)redemarrer_app_avec({ "KELO_DESKTOP_MAJ_ESSAI_FAIT=1" }); });
            });
        });

    demarrer_veilleur(*app.etat);
    return {};
}

}

// Returns 0 when no guard is obtained without an error, and 1 when the instance or the interface
// cannot be set up. An invalid configuration exits with 101. A normal run does not return: it
// finishes in the call that ends the process.
int demarrer_application(int argc, char** argv)
{
    // First: every part of the program that states the version reads it from here.
    definir_version_application(configuration_compilee::version);
    plateforme::une_seule_arene_c();
    auto& app = application();
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automatisation")
            app.automatisation = true;

    // The instance check comes before the configuration and the interface, so a second launch ends
    // without doing that work.
    auto dossier_instance = plateforme::dossier_instance_unique();
    if (!dossier_instance) {
        std::fprintf(stderr, "Kelo Desktop n’a pas pu démarrer : %s\n", dossier_instance.error().message().c_str());
        return 1;
    }
    // The relaunch callback merely posts to the main thread, where the window is handled. These
    // options are copied into the restart data below, since the guard may have to be taken again.
    plateforme::OptionsInstanceUnique options_instance {
        .dossier = *dossier_instance,
        .nom = std::string(configuration_compilee::identifiant),
        .sur_relance = [] { plateforme::sur_fil_principal(montrer_fenetre_principale); },
    };
    auto lancement = plateforme::lancer_instance_unique(options_instance);
    if (!lancement) {
        std::fprintf(stderr, "Kelo Desktop n’a pas pu démarrer : %s\n", lancement.error().pour_journal().c_str());
        return 1;
    }
    if (!lancement->garde)
        return 0;
    // The guard moves into the shared object so that the restart functions below can reach it:
    // `liberer` gives it up, and `reprendre` takes it back. If taking it back fails, `instance`
    // stays empty and the process goes on without it.
    app.instance = std::move(lancement->garde);
    // The path is read now: an update may replace the file before a restart.
    preparer_redemarrage(Redemarrage {
        .executable = plateforme::chemin_executable().value_or(argv[0]),
        .arguments = std::vector<std::string>(argv + 1, argv + argc),
        .liberer = [] { application().instance.reset(); },
        .reprendre = [options_instance] {
            if (auto repris = plateforme::lancer_instance_unique(options_instance); repris && repris->garde)
                application().instance = std::move(repris->garde);
        },
    });

    std::optional<Erreur> erreur_configuration;
    // Parsing gets a thread with a known stack size instead of depending on that of the caller.
    // The function writes to `app` and to a local by reference, and both are read just after, so
    // this call must not return before the thread has finished.
    auto fil = plateforme::executer_sur_fil(pile_configuration, [&] {
        auto source = analyser_json_strict(configuration_compilee::texte_json);
        auto configuration = source ? analyser_configuration(*source) : Resultat<Configuration>(std::unexpected(source.error()));
        if (configuration)
            app.configuration = std::move(*configuration);
        else
            erreur_configuration = configuration.error();
    });
    if (!fil)
        fin_fatale("unable to create thread with 8MiB stack");
    // Checked apart from `fil`: the thread may have run well and still found the configuration
    // invalid.
    if (erreur_configuration) {
        std::fprintf(stderr, "kelo-desktop: la configuration de l’application n’a pas pu être créée : %s\n", erreur_configuration->pour_journal().c_str());
        std::exit(101);
    }

    if (auto interface = plateforme::initialiser_interface(argc, argv); !interface) {
        std::fprintf(stderr, "Kelo Desktop n’a pas pu démarrer : %s\n", interface.error().message().c_str());
        return 1;
    }
    plateforme::suivre_theme_du_bureau();
    plateforme::sur_demande_de_fin(quitter);
    // Blocks until `quitter` ends the loop. The set-up runs inside it, so a failure there is fatal
    // at once rather than returned to this function.
    plateforme::executer_boucle([] {
        if (auto prete = preparer_application(); !prete)
            fin_fatale(prete.error().message());
    });

    // Detaches the window from the events first, so whatever the exit handling emits is no longer
    // sent to the page.
    definir_recepteur_evenements({});
    // The state is missing if the loop ended before the set-up created it.
    if (app.etat)
        sur_evenement_application(*app.etat, EvenementApplication::Sortie);
    // Released by hand, as the object that owns the guard is never destroyed.
    app.instance.reset();
    // Detached tasks may still run: no static destructor may run under them.
    terminer_processus(0);
}

}
