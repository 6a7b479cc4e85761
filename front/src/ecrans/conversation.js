// The chat view's rules, without the DOM.
import { pluriel } from '../texte/typographie.js';
import { estActive, estTemporaire } from './fenetre.js';

// The conversation's run: the last one recorded for this key.
export function tacheDeConversation(taches, cle) {
  let trouvee = null;
  for (const t of Object.values(taches)) if (t.cle === cle) trouvee = t;
  return trouvee;
}

export const filVide = (fil) => !fil || fil.length === 0;

export function texteSaisie(prete, active) {
  if (!prete) return 'Kelo est à l’arrêt';
  return active ? 'Kelo travaille… vous pourrez répondre ensuite' : 'Demandez à Kelo…';
}

export function peutEnvoyer(texte, tache, prete) {
  return texte.trim() !== '' && !estActive(tache) && prete;
}

export const sessionPour = (cle) => (estTemporaire(cle) ? null : cle);

// The "three dots" line shows while the run works and no answer is being written yet.
export function attenteVisible(fil, tache) {
  if (tache?.statut !== 'en-cours') return false;
  return !(fil ?? []).some((el) => el.type === 'kelo' && el.enCours && el.texte.trim() !== '');
}

const PROCHE_DU_BAS = 240;
export const presDuBas = ({ scrollTop, scrollHeight, clientHeight }) => scrollHeight - scrollTop - clientHeight < PROCHE_DU_BAS;

// ---- Activity groups

export function resumeGroupe(items) {
  const enCours = items.filter((i) => i.fin === undefined);
  if (enCours.length > 0) {
    const dernier = enCours.at(-1);
    return { enCours: true, texte: dernier.apercu ? `${dernier.nom} · ${dernier.apercu}` : dernier.nom };
  }
  const echecs = items.filter((i) => i.erreur).length;
  let texte = `Kelo a effectué ${pluriel(items.length, 'action', 'actions')}`;
  if (echecs > 0) texte += ` dont ${echecs} en échec`;
  return { enCours: false, texte, icone: echecs > 0 ? 'triangle-alert' : 'list-checks' };
}

export const dureeItem = (item) => (item.fin !== undefined && item.fin - item.debut >= 1000 ? (item.fin - item.debut) / 1000 : null);

// ---- Approvals

const RAISONS = [
  [/recursive delete/i, 'suppression de fichiers et de dossiers entiers'],
  [/delete in root path/i, 'suppression dans un dossier système'],
  [/world|other-writable|chmod/i, 'modification de droits d’accès'],
  [/chown/i, 'changement de propriétaire de fichiers'],
  [/curl|wget|pipe.*(sh|bash)|remote script/is, 'exécution d’un script téléchargé'],
  [/sql|drop|truncate/i, 'modification destructive d’une base de données'],
  [/mkfs|dd |format|disk/i, 'opération sur un disque'],
  [/sudo|privilege/i, 'commande avec droits administrateur'],
  [/kill|shutdown|reboot/i, 'arrêt de programmes ou de l’ordinateur'],
  [/git.*(force|reset|clean)/is, 'opération Git irréversible'],
  [/\.env|secret|credential|key/i, 'accès à des secrets'],
];

export function raisonAccord(description) {
  const texte = String(description ?? '');
  const trouvee = RAISONS.find(([motif]) => motif.test(texte));
  return trouvee ? trouvee[1] : texte.replace(/\.$/, '');
}

export const LIBELLES_CHOIX = {
  once: 'Autorisé une fois',
  session: 'Autorisé jusqu’à la fin de cette tâche',
  always: 'Toujours autorisé',
  deny: 'Refusé',
};

// The one-line head of an answered or expired approval. An answer reported without a choice,
// or with one this page does not know (the agent names it), reads as "once".
export function resumeAccord(accord) {
  if (accord.statut === 'expire') return { titre: 'Demande close sans réponse', icone: 'clock', tuile: '' };
  const titre = Object.hasOwn(LIBELLES_CHOIX, accord.choixFait ?? '') ? LIBELLES_CHOIX[accord.choixFait] : LIBELLES_CHOIX.once;
  if (accord.statut === 'refuse') return { titre, icone: 'ban', tuile: 'erreur' };
  return { titre, icone: 'check', tuile: 'fait' };
}

export const autresChoix = (accord) => ['session', 'always'].filter((c) => accord.choix?.includes(c));

// A command waiting for approval is shown as it will run: characters that draw nothing or turn
// the text's direction (which could make one command look like another) are shown by their code.
const INVISIBLES = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]/g;
export function commandeVisible(commande) {
  return String(commande).replace(INVISIBLES, (c) => `⟨U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}⟩`);
}
