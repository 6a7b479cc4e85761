// What a screen reader is told while a run goes on: that Kelo starts answering and that the run
// has ended (politely, not each streamed word), and that an approval is awaited (at once).
import { typographie } from '../texte/typographie.js';

const active = (tache) => tache?.statut === 'en-cours' || tache?.statut === 'attente';

const FINS = {
  terminee: 'Kelo a terminé sa réponse.',
  echec: 'La tâche n’a pas abouti.',
  arretee: 'La tâche est arrêtée.',
};

export const ANNONCE_ACCORD = 'Votre accord est attendu. Kelo attend votre réponse pour continuer.';

function texteReponse(etat, tache) {
  const fil = etat.fils[tache.cle];
  if (!Array.isArray(fil)) return '';
  for (let i = fil.length - 1; i >= 0; i -= 1) if (fil[i].id === tache.keloMsgId) return fil[i].texte ?? '';
  return '';
}
const blanc = (t) => String(t ?? '').trim() === '';

// The announcements that a change of the store from `avant` to `apres` calls for:
// `poli` (a list, maybe empty) and `urgent` (a text or null). Only runs that are or were
// active are looked at, so a long history costs nothing at each streamed word.
export function annoncesDepot(avant, apres) {
  const poli = [];
  if (avant.taches !== apres.taches || avant.fils !== apres.fils) {
    for (const [runId, tache] of Object.entries(apres.taches)) {
      const ancienne = avant.taches[runId];
      if (!active(tache) && !active(ancienne)) continue;
      if (active(tache) && blanc(ancienne ? texteReponse(avant, ancienne) : '') && !blanc(texteReponse(apres, tache))) {
        poli.push('Kelo répond.');
      }
      if (active(ancienne) && !active(tache) && FINS[tache.statut]) poli.push(FINS[tache.statut]);
    }
  }
  let urgent = null;
  if (avant.accords !== apres.accords) {
    const deja = new Set(avant.accords.filter((a) => a.statut === 'attente').map((a) => a.id));
    if (apres.accords.some((a) => a.statut === 'attente' && !deja.has(a.id))) urgent = ANNONCE_ACCORD;
  }
  return { poli: poli.map(typographie), urgent: urgent && typographie(urgent) };
}
