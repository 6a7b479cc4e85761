// A stand-in for the shell's bridge, loaded before the built page: it answers the page's commands
// from memory (a conversation of 2,000 messages), so the page can be measured in the web engine
// without the back end; fil-long-mesure.js then plays the streamed answer itself.
(() => {
  const N = Number(new URLSearchParams(location.search).get('messages') || 2000);
  const etat = {
    plateforme: 'linux', versionApp: '0.1.5', installe: true, installationIncomplete: null, versionKelo: '0.4.2',
    lanceur: '/banc/kelo', keloHome: '/banc', configure: true,
    modele: { fournisseur: 'openrouter', modele: 'modele-banc', baseUrl: null, cleRenseignee: true },
    modeAccords: 'manual', passerelle: { statut: 'prete', port: 8642, gereeParApp: true, message: null },
    premierLancement: false, installationPossible: true, raisonInstallationImpossible: null, rapportsAutomatiques: false,
    connexion: { mode: 'local', libelle: null, nom: null, versionServeur: null, trousseau: true }, copieAbimee: null,
  };
  const simple = new URLSearchParams(location.search).get('simple') === '1';
  const reponse = (i) => simple ? `Réponse ${i} en texte simple.` : `Réponse ${i} : voici **un point** important, avec \`du code\` et un lien https://exemple.fr/${i}.\n\n- premier élément\n- second élément *en italique*`;
  const messages = [];
  for (let i = 0; i < N; i += 1) {
    messages.push(i % 2
      ? { role: 'assistant', contenu: reponse(i), horodatage: 1765800000 + i }
      : { role: 'user', contenu: `Question ${i} : que faire ensuite ?`, horodatage: 1765800000 + i });
  }
  const reponses = {
    etat_kelo: etat,
    lire_reglages: { parcoursTermine: true, reduireAnimations: new URLSearchParams(location.search).get('reduire') === '1' },
    lire_journal: [],
    ajouter_journal: null,
    lister_conversations: [{ id: 'long', titre: 'Fil long', apercu: '', debut: 1765800000, derniere: 1765800000 + N, messages: N,
      source: 'desktop', epinglee: false, archivee: false }],
    capacites_conversations: { archivees: true, filtreTexte: true, recherche: false, export: true },
    lire_conversation: messages,
    envoyer_message: { runId: 'r-banc', sessionId: 'flux' },
    signaler_erreur_interface: false,
  };
  // The measures give each streamed answer its own run and conversation.
  window.__reponsesBanc = reponses;
  window.__pontBanc(reponses);
})();
