// The command table: one row per command the page may call. The body's parameter types
// decide how each argument is decoded; a record argument needs a decoder_valeur overload.
#include "agent/modele.h"
#include "agent/passerelle.h"
#include "api/execution.h"
#include "api/voix.h"
#include "application/journal.h"
#include "application/reglages.h"
#include "commandes/dispatcheur.h"
#include "commandes/instantane.h"
#include "commandes/petites.h"
#include "conversations/archives.h"
#include "conversations/export.h"
#include "conversations/liste.h"
#include "distant/liaison.h"
#include "distant/ssh/appairage.h"
#include "installation/commandes.h"
#include "installation/mise_a_jour.h"
#include "maj/mise_a_jour.h"
#include "rapports/automatiques.h"
#include "rapports/rapport.h"

namespace kelo {

// C++ cannot overload on the return type alone, so the Type tag says which record is wanted, and
// the argument's type picks the overload. These overloads stand ahead of the table because its
// rows are instantiated there. A refusal from the decoder comes back unchanged as the Resultat's
// error.
Resultat<Reglages> decoder_valeur(json const& valeur, Type<Reglages>) { return decoder_reglages(valeur); }
// Despite its name, lire_rapport is used here as a decoder: it takes the JSON value the page sent.
Resultat<Rapport> decoder_valeur(json const& valeur, Type<Rapport>) { return lire_rapport(valeur); }
// Turns the JSON into a ConfigModele before a body sees it, so a body taking that type never
// handles raw JSON.
Resultat<ConfigModele> decoder_valeur(json const& valeur, Type<ConfigModele>) { return decoder_config_modele(valeur); }
// A new record type among the parameters of a command needs one more line like these.
Resultat<ParamsServeur> decoder_valeur(json const& valeur, Type<ParamsServeur>) { return lire_params_serveur(valeur); }

namespace {

using enum Execution;

// Each row gives the function as a template argument, the name the page calls, how it runs, then
// the JSON keys of its arguments in parameter order. Etat gets no key: `ouvrir` takes (etat, quoi,
// cible) but lists "quoi" and "cible". Swapping two keys of the same type would still compile and
// pass the values crosswise. Tache suits bodies that block on files or the network, as etat_kelo
// does; redemarrer_app is Immediate because it must run on the event-loop thread.
constexpr Commande commandes[] = {
    ligne<&lire_reglages>("lire_reglages", Tache),
    ligne<&ecrire_reglages>("ecrire_reglages", Tache, "reglages"),
    ligne<&ajouter_journal>("ajouter_journal", Tache, "entree"),
    ligne<&lire_journal>("lire_journal", Tache, "limite"),
    ligne<&etat_kelo>("etat_kelo", Tache),
    ligne<&ouvrir>("ouvrir", Tache, "quoi", "cible"),
    ligne<&notifier>("notifier", Tache, "titre", "corps"),
    ligne<&redemarrer_app>("redemarrer_app", Immediate),
    ligne<&demarrer_passerelle>("demarrer_passerelle", Tache),
    ligne<&arreter_passerelle>("arreter_passerelle", Tache),
    ligne<&redemarrer_passerelle>("redemarrer_passerelle", Tache),
    ligne<&ecrire_mode_accords>("ecrire_mode_accords", Tache, "mode"),
    ligne<&enregistrer_modele>("enregistrer_modele", Tache, "config"),
    ligne<&verifier_modele>("verifier_modele", Tache, "config"),
    ligne<&envoyer_message>("envoyer_message", Tache, "sessionId", "texte"),
    ligne<&repondre_accord>("repondre_accord", Tache, "runId", "choix", "requestId"),
    ligne<&arreter_tache>("arreter_tache", Tache, "runId"),
    ligne<&lister_conversations>("lister_conversations", Tache),
    ligne<&lire_conversation>("lire_conversation", Tache, "sessionId"),
    ligne<&rechercher_conversations>("rechercher_conversations", Tache, "texte", "archivees"),
    ligne<&modifier_conversation>("modifier_conversation", Tache, "sessionId", "titre", "epinglee", "archivee"),
    ligne<&supprimer_conversation>("supprimer_conversation", Tache, "sessionId"),
    ligne<&lister_archivees>("lister_archivees", Tache),
    ligne<&capacites_conversations>("capacites_conversations", Tache),
    ligne<&exporter_conversation>("exporter_conversation", Tache, "sessionId", "format"),
    ligne<&synthetiser_voix>("synthetiser_voix", Tache, "texte", "vitesse"),
    ligne<&capacites_voix>("capacites_voix", Tache),
    ligne<&nettoyer_texte>("nettoyer_texte", Immediate, "texte"),
    ligne<&signaler_erreur_interface>("signaler_erreur_interface", Tache, "message", "pile"),
    ligne<&preparer_rapport>("preparer_rapport", Tache, "etape", "message"),
    ligne<&envoyer_rapport>("envoyer_rapport", Tache, "rapport"),
    ligne<&decider_rapports_automatiques>("decider_rapports_automatiques", Tache, "automatique"),
    ligne<&verifier_espace>("verifier_espace", Immediate),
    ligne<&installer_kelo>("installer_kelo", Tache, "version"),
    ligne<&annuler_installation>("annuler_installation", Tache),
    ligne<&rapport_installeur>("rapport_installeur", Immediate),
    ligne<&verifier_mise_a_jour>("verifier_mise_a_jour", Tache),
    ligne<&connecter_serveur>("connecter_serveur", Tache, "params"),
    ligne<&connecter_serveur_direct>("connecter_serveur_direct", Tache, "url", "cle"),
    ligne<&reconnecter_serveur>("reconnecter_serveur", Tache),
    ligne<&utiliser_kelo_local>("utiliser_kelo_local", Tache),
    ligne<&verifier_maj_app>("verifier_maj_app", Tache),
    ligne<&installer_maj_app>("installer_maj_app", Tache),
};

}

// The array is private to this source, and this view is how the rest of the program reads it. It
// has static storage, so the span stays valid for the whole run, and its length follows the rows
// without a separate count.
std::span<Commande const> table_commandes() { return commandes; }

}
