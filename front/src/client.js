// The page's client of the back end: one method per command, four event subscriptions.

// Every method names its command and the exact argument keys the back end decodes.
export function construireClient({ invoke, listen }) {
  const appel = (nom, args) => invoke(nom, args ?? {});
  const ecouter = (nom) => (rappel) => listen(nom, (evenement) => rappel(evenement.payload));
  const ou = (valeur, defaut) => (valeur === undefined ? defaut : valeur);

  return {
    etat: () => appel('etat_kelo'),
    installerKelo: (version) => appel('installer_kelo', { version: ou(version, null) }),
    verifierEspace: () => appel('verifier_espace'),
    rapportInstalleur: () => appel('rapport_installeur'),
    annulerInstallation: () => appel('annuler_installation'),
    verifierModele: (config) => appel('verifier_modele', { config }),
    enregistrerModele: (config) => appel('enregistrer_modele', { config }),
    ecrireModeAccords: (mode) => appel('ecrire_mode_accords', { mode }),
    demarrerPasserelle: () => appel('demarrer_passerelle'),
    arreterPasserelle: () => appel('arreter_passerelle'),
    redemarrerPasserelle: () => appel('redemarrer_passerelle'),
    conversations: () => appel('lister_conversations'),
    messages: (sessionId) => appel('lire_conversation', { sessionId }),
    supprimerConversation: (sessionId) => appel('supprimer_conversation', { sessionId }),
    capacitesConversations: () => appel('capacites_conversations'),
    modifierConversation: (sessionId, changements = {}) =>
      appel('modifier_conversation', {
        sessionId,
        titre: ou(changements.titre, null),
        epinglee: ou(changements.epinglee, null),
        archivee: ou(changements.archivee, null),
      }),
    listerArchivees: () => appel('lister_archivees'),
    rechercherConversations: (texte, archivees) =>
      appel('rechercher_conversations', { texte, archivees: ou(archivees, false) }),
    exporterConversation: (sessionId, format) => appel('exporter_conversation', { sessionId, format }),
    capacitesVoix: () => appel('capacites_voix'),
    synthetiserVoix: (texte, vitesse) => appel('synthetiser_voix', { texte, vitesse }),
    envoyer: (sessionId, texte) => appel('envoyer_message', { sessionId, texte }),
    repondreAccord: (runId, choix, requestId) =>
      appel('repondre_accord', { runId, choix, requestId: ou(requestId, null) }),
    arreterTache: (runId) => appel('arreter_tache', { runId }),
    verifierMiseAJour: () => appel('verifier_mise_a_jour'),
    verifierMajApp: () => appel('verifier_maj_app'),
    installerMajApp: () => appel('installer_maj_app'),
    redemarrerApp: () => appel('redemarrer_app'),
    journal: (limite) => appel('lire_journal', { limite }),
    ajouterJournal: (entree) => appel('ajouter_journal', { entree }),
    reglages: () => appel('lire_reglages'),
    ecrireReglages: (reglages) => appel('ecrire_reglages', { reglages }),
    ouvrir: (quoi, cible) => appel('ouvrir', { quoi, cible: ou(cible, null) }),
    notifier: (titre, corps) => appel('notifier', { titre, corps }),
    preparerRapport: (etape, message) => appel('preparer_rapport', { etape, message }),
    nettoyerTexte: (texte) => appel('nettoyer_texte', { texte }),
    envoyerRapport: (rapport) => appel('envoyer_rapport', { rapport }),
    deciderRapportsAutomatiques: (automatique) => appel('decider_rapports_automatiques', { automatique }),
    signalerErreurInterface: (message, pile) =>
      appel('signaler_erreur_interface', { message, pile: ou(pile, null) }),
    connecterServeur: (params) => appel('connecter_serveur', { params }),
    connecterServeurDirect: (url, cle) => appel('connecter_serveur_direct', { url, cle }),
    reconnecterServeur: () => appel('reconnecter_serveur'),
    utiliserKeloLocal: () => appel('utiliser_kelo_local'),

    surEtat: ecouter('kelo://etat'),
    surEvenement: ecouter('kelo://evenement'),
    surInstallation: ecouter('kelo://installation'),
    surMajApp: ecouter('kelo://maj-app'),
  };
}

let promesseClient = null;

// Built on first use: loads the two bridge modules, then every caller shares one client.
export function obtenirClient() {
  if (!promesseClient) {
    promesseClient = Promise.all([import('./pont/core.js'), import('./pont/event.js')]).then(
      ([core, event]) => construireClient({ invoke: core.invoke, listen: event.listen }),
    );
  }
  return promesseClient;
}

// Any failure as the French sentence shown to the user.
export function texteErreur(erreur) {
  if (typeof erreur === 'string') return erreur;
  if (erreur !== null && typeof erreur === 'object' && 'message' in erreur) return String(erreur.message);
  return 'Une erreur inattendue est survenue.';
}
