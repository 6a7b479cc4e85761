// The approvals and journal pages' rules, without the DOM.
import { libelleJour } from '../texte/typographie.js';

export const MODES_ACCORDS = [
  { mode: 'manual', titre: 'À chaque action sensible', texte: 'Recommandé. Kelo s’arrête et attend votre réponse.' },
  { mode: 'smart', titre: 'Seulement en cas de doute', texte: 'Kelo évalue le risque et ne vous sollicite que pour ce qui est vraiment risqué.' },
  { mode: 'off', titre: 'Jamais', texte: 'Kelo agit sans vous demander. À réserver à une machine de test.' },
];

export const modeCourant = (etat) => etat?.modeAccords ?? 'manual';

// What a click on a mode does: ask first for "off", else write it.
export function choisirMode(mode, confirmationOuverte) {
  if (mode === 'off' && !confirmationOuverte) return 'confirmer';
  return 'ecrire';
}

export const toastMode = (mode) => (mode === 'off' ? 'Kelo n’attendra plus votre accord.' : 'C’est noté.');

export const accordsEnAttente = (accords) => accords.filter((a) => a.statut === 'attente');
export const reponsesRecentes = (accords, nombre = 30) => accords.filter((a) => a.statut !== 'attente').slice(-nombre).reverse();

export const FILTRES_JOURNAL = [
  { id: 'tout', libelle: 'Tout' },
  { id: 'tache', libelle: 'Tâches' },
  { id: 'outil', libelle: 'Actions' },
  { id: 'assistant', libelle: 'Assistants' },
  { id: 'accord', libelle: 'Accords' },
  { id: 'erreur', libelle: 'Échecs' },
];

const ICONES_JOURNAL = {
  tache: 'message-circle', outil: 'wrench', assistant: 'users', accord: 'hand', erreur: 'circle-alert', systeme: 'power',
};
export const iconeJournal = (type) => ICONES_JOURNAL[type] ?? 'info';
export const tuileJournal = (etat) => ({ erreur: 'erreur', attente: 'humain', ok: 'fait' })[etat] ?? '';

const MAXIMUM_JOURNAL = 600;

// The entries that pass the filter, the newest 600, newest first, in runs of the same day.
export function joursJournal(journal, filtre, reference = new Date()) {
  const gardees = filtre === 'tout' ? journal : journal.filter((e) => e.type === filtre);
  const jours = [];
  for (const entree of gardees.slice(-MAXIMUM_JOURNAL).reverse()) {
    const jour = libelleJour(entree.t, reference);
    if (jours.length > 0 && jours.at(-1).jour === jour) jours.at(-1).entrees.push(entree);
    else jours.push({ jour, entrees: [entree] });
  }
  return jours;
}
