// What the main window shows, decided from the snapshot and the store without the DOM.

export const passerellePrete = (etat) => ['prete', 'externe'].includes(etat?.passerelle?.statut);
export const estActive = (tache) => tache?.statut === 'en-cours' || tache?.statut === 'attente';
export const estTemporaire = (cle) => typeof cle === 'string' && cle.startsWith('nouvelle-');

export const nombreAttente = (accords) => accords.filter((a) => a.statut === 'attente').length;
export const auTravail = (taches) => Object.values(taches).some((t) => t.statut === 'en-cours');
export const nombreFinies = (taches) => Object.values(taches).filter((t) => !estActive(t)).length;
export const idOuverte = (depot) => depot.alias[depot.courant] ?? depot.courant;

// The status pill under the brand: its style, its mark and its text.
export function pastilleKelo(etat, attente, travail) {
  if (passerellePrete(etat)) {
    if (attente > 0) return { style: 'attente', marque: 'anneau', texte: 'Votre accord est attendu' };
    if (travail) return { style: 'kelo', marque: 'anneau tourne', texte: 'Au travail' };
    return { style: 'ok', marque: 'point', texte: 'Prêt' };
  }
  const statut = etat?.passerelle?.statut;
  if (statut === 'demarrage') return { style: 'neutre', marque: 'point', texte: 'Je démarre…' };
  if (statut === 'erreur') return { style: 'erreur', marque: 'point', texte: 'Hors service' };
  return { style: 'neutre', marque: 'point', texte: 'À l’arrêt' };
}

// The foot of the side bar: which model or server, which version.
export function piedLaterale(etat) {
  const c = etat?.connexion ?? {};
  if ((c.mode ?? 'local') === 'local') {
    return {
      icone: 'cpu',
      titre: etat?.modele?.modele || 'Aucun modèle',
      second: `Kelo ${etat?.versionKelo || '—'}`,
    };
  }
  return {
    icone: 'server',
    titre: c.nom || c.libelle || 'Serveur',
    second: `Kelo ${c.versionServeur || '—'} · serveur`,
  };
}

// The banner shown while the gateway is not ready; `reconnexion` is true while the user's
// reconnection runs.
export function bandeauPasserelle(etat, reconnexion = false) {
  const statut = etat?.passerelle?.statut;
  const message = etat?.passerelle?.message || null;
  const erreur = statut === 'erreur';
  const style = erreur ? 'erreur' : 'vigilance';
  if ((etat?.connexion?.mode ?? 'local') === 'local') {
    const demarre = statut === 'demarrage';
    return {
      style,
      icone: erreur ? 'circle-alert' : 'power',
      titre: demarre ? 'Je démarre…' : 'Kelo est à l’arrêt.',
      message,
      rapport: erreur ? `Kelo ne démarre pas : ${message || 'erreur de la passerelle'}` : null,
      bouton: demarre ? null : 'demarrer',
    };
  }
  const connexion = statut === 'demarrage' || reconnexion;
  return {
    style,
    icone: erreur ? 'circle-alert' : 'server',
    titre: connexion ? 'Connexion à votre serveur…' : 'Le serveur Kelo ne répond pas.',
    message,
    rapport: null,
    bouton: connexion ? null : 'reconnecter',
  };
}

// The small status line under the resting Lentille of the home.
export function etatAccueil(etat) {
  if (passerellePrete(etat)) return { texte: 'prêt', repos: false };
  return { texte: etat?.passerelle?.statut === 'demarrage' ? 'je démarre' : 'à l’arrêt', repos: true };
}

export const SUGGESTIONS = [
  'Range mon dossier Téléchargements par type de fichier',
  'Résume les fichiers PDF de mon bureau',
  'Prépare un plan pour mon déménagement',
  'Vérifie l’espace disque de cet ordinateur',
];

export const PAGES = [
  { id: 'conversation', libelle: 'Conversation', icone: 'message-circle' },
  { id: 'lentille', libelle: 'Lentille', icone: 'network' },
  { id: 'accords', libelle: 'Accords', icone: 'hand' },
  { id: 'journal', libelle: 'Journal', icone: 'scroll-text' },
  { id: 'reglages', libelle: 'Réglages', icone: 'settings' },
];

// The keyboard shortcuts of the window: Ctrl (or Cmd) with n or ",".
export function raccourci(e) {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  if (e.key === 'n' || e.key === 'N') return 'nouvelle';
  if (e.key === ',') return 'reglages';
  return null;
}

// ---- The page "Lentille"

export const PASTILLES_AGENT = {
  idle: { texte: 'Disponible', style: 'neutre', marque: 'point' },
  off: { texte: 'Disponible', style: 'neutre', marque: 'point' },
  thinking: { texte: 'Réfléchit', style: 'kelo', marque: 'anneau tourne' },
  acting: { texte: 'Au travail', style: 'kelo', marque: 'anneau tourne' },
  waiting: { texte: 'Votre accord', style: 'attente', marque: 'anneau' },
  done: { texte: 'Terminé', style: 'ok', marque: 'check' },
  error: { texte: 'Échec', style: 'erreur', marque: 'x' },
  handoff: { texte: 'Relais humain', style: 'attente', marque: 'anneau' },
};
export const pastilleAgent = (state) => PASTILLES_AGENT[state] ?? PASTILLES_AGENT.idle;

export const TUILES_AGENT = { done: 'fait', error: 'erreur', waiting: 'humain' };

export function etatCoeur(tache) {
  if (!tache) return 'idle';
  if (estActive(tache)) return 'acting';
  return tache.statut === 'terminee' ? 'done' : 'idle';
}

// The glow of the Lentille's status line after the run's state.
export function lueurTache(tache) {
  if (!tache) return 'repos';
  if (tache.statut === 'attente') return 'attente';
  if (tache.statut === 'terminee') return 'fait';
  return estActive(tache) ? '' : 'repos';
}

export function dernieresEntrees(journal, runId, nombre = 8) {
  const liste = runId ? journal.filter((e) => e.runId === runId) : journal;
  return liste.slice(-nombre).reverse();
}
