// A stand-in for the shell's bridge, loaded before the built page in the browser that the
// start-up benchmark compares with: it gives the answers of a fresh profile (no agent
// installed, first launch), so the page reaches the same first screen as in the program.
(() => {
  const reponses = {
    etat_kelo: {
      plateforme: 'linux', versionApp: '0.1.5', installe: false, installationIncomplete: null, versionKelo: null,
      lanceur: null, keloHome: '/banc/kelo', configure: false, modele: null, modeAccords: null,
      passerelle: { statut: 'arretee', port: 8642, gereeParApp: false, message: null },
      premierLancement: true, installationPossible: true, raisonInstallationImpossible: null, rapportsAutomatiques: null,
      connexion: { mode: 'local', libelle: null, nom: null, versionServeur: null, trousseau: true }, copieAbimee: null,
    },
    lire_reglages: {
      theme: 'systeme', reduireAnimations: false, garderActif: false, notifications: true, parcoursTermine: false,
      voixSource: 'kelo', voixVitesse: 1.0, voixAuto: false, majAuto: true,
    },
    lire_journal: [],
    ajouter_journal: null,
    verifier_espace: {
      suffisant: true, manque: 0, volumes: [{ dossier: '/banc', disponible: 80000000000, requis: 3000000000, temporaire: false }],
    },
  };
  window.__pontBanc(reponses);
})();
