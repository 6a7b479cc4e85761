#pragma once
#include <chrono>

namespace kelo {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Every time limit and period of the program. The defaults are the product's; tests
// shorten them through `delais()`. Each subsystem keeps its values in its own block.
struct Delais {
    // Shell and watcher.
    milliseconds periode_veilleur = 3000ms;
    milliseconds attente_installation_sortie = 15000ms;
    milliseconds pas_installation_sortie = 200ms;
    milliseconds requete_veilleur = 12000ms; // the watcher's check of a server, whole request
    // A second launch waits this long for the running instance to accept its wake-up.
    milliseconds instance_unique_connexion = 2000ms;
    // The running instance reads a wake-up line for at most this long.
    milliseconds instance_unique_lecture = 1000ms;

    // HTTP clients of outside services (connection, whole request).
    milliseconds http_modele_connexion = 8000ms;
    milliseconds http_modele_total = 20000ms;
    milliseconds http_telechargement_connexion = 20000ms;
    // An installation download that stays silent, or below its rate floor, this long ends.
    milliseconds http_telechargement_lenteur = 60000ms;
    milliseconds http_rapport_connexion = 10000ms;
    milliseconds http_rapport_total = 30000ms;

    // Local agent runtime. The runner's limits are whole seconds: its sentences show them.
    std::chrono::seconds kelo_redemarrage_passerelle { 120 };
    std::chrono::seconds kelo_arret_passerelle { 45 };
    std::chrono::seconds kelo_arret_tache_planifiee { 60 };
    std::chrono::seconds kelo_config { 60 };
    milliseconds attente_tache_planifiee = 90000ms;
    milliseconds attente_passerelle = 120000ms;
    milliseconds pas_attente_passerelle = 400ms;
    milliseconds fin_enfant_apres_arret = 10000ms;
    milliseconds fin_enfant_apres_force = 5000ms;
    milliseconds sonde_connexion = 3000ms;
    milliseconds sonde_sante = 2000ms;
    milliseconds sonde_capacites = 3000ms;

    // Error reports.
    milliseconds attente_expediteur_rapports = 20000ms;
    milliseconds periode_expediteur_rapports = 600000ms;

    // Agent API and conversations.
    milliseconds api_connexion_locale = 3000ms;
    milliseconds api_connexion_distante = 10000ms;
    milliseconds api_envoi_tache = 30000ms;
    milliseconds api_lecture_tache = 12000ms;
    milliseconds api_accord = 20000ms;
    milliseconds api_arret = 20000ms;
    milliseconds api_messages = 20000ms;
    milliseconds api_capacites = 10000ms;
    milliseconds api_sessions = 15000ms; // list, search, one conversation, change, delete
    milliseconds api_voix = 90000ms;
    milliseconds voix_reprise = 1000ms; // before the one retry of a failed speech
    milliseconds api_export = 120000ms;
    milliseconds api_export_page = 30000ms;
    milliseconds relais_silence = 90000ms;
    milliseconds relais_pas_reprise = 500ms; // the wait after the n-th lost stream is min(n, 6) steps
    milliseconds relais_pas_sondage = 1000ms;
    milliseconds relais_duree_sondage = 6h;

    // Server link.
    milliseconds coffre = 5000ms; // one call of the credential store
    milliseconds api_serveur_connexion = 8000ms; // the check of a server's API
    milliseconds adresse_directe_resolution = 8000ms; // the look-up of a direct address's name
    milliseconds api_serveur_requete = 10000ms;
    milliseconds ssh_connexion = 20000ms; // resolution, TCP and the first key exchange
    milliseconds ssh_authentification = 60000ms; // every method of one authentication
    milliseconds ssh_keepalive = 20000ms; // silence from the server before a keepalive
    milliseconds ssh_deconnexion = 3000ms; // the session's actor ends within this
    milliseconds ssh_commande_appairage = 60000ms;
    milliseconds tunnel_pause_accept = 100ms; // after a failed accept

    // Installation and updates.
    milliseconds maj_connexion = 10000ms; // the application's update feed and package
    milliseconds maj_total = 60000ms;
    milliseconds derniere_version_total = 15000ms;
    // Every child run of an installation ends by its limit at the latest.
    milliseconds outil_version = 60000ms;
    milliseconds extraction_outil = 600000ms;
    milliseconds extraction_git = 600000ms;
    milliseconds fin_enfant = 5000ms;
    milliseconds uv_sync = 1800000ms; // one run of "uv sync", Python download included
    milliseconds controle_kelo = 300000ms; // the new version's "--version" and its task script
    milliseconds pas_annulation = 50ms; // how often a child run looks at the cancel signal
};

// The process-wide limits. Read them at the moment of use; tests may change them before
// starting the code under test.
Delais& delais();

}
