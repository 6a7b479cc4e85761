import { creerMagasin } from '../stores/magasin.js';

const DUREE_ERREUR = 7000;
const DUREE_ACTION = 8000;
const DUREE_SIMPLE = 4000;

export function dureeNotice({ erreur, action, duree }) {
  if (typeof duree === 'number') return duree;
  if (erreur) return DUREE_ERREUR;
  return action ? DUREE_ACTION : DUREE_SIMPLE;
}

// At most three shown: the new one and the last two others; a new action replaces an old one.
export function ajouterNotice(liste, notice) {
  const autres = notice.action ? liste.filter((n) => !n.action) : liste;
  return [...autres.slice(-2), notice];
}

// Calls `fin` after `ms`, unless stopped; `suspendre` holds the time left, `reprendre` runs it on.
export function creerMinuteur(fin, ms, minuterie = globalThis, horloge = () => Date.now()) {
  let reste = ms;
  let depuis = horloge();
  let id = minuterie.setTimeout(fin, ms);
  return {
    suspendre() {
      if (id === null) return;
      minuterie.clearTimeout(id);
      id = null;
      reste = Math.max(0, reste - (horloge() - depuis));
    },
    reprendre() {
      if (id !== null) return;
      depuis = horloge();
      id = minuterie.setTimeout(fin, reste);
    },
    arreter() {
      minuterie.clearTimeout(id);
      id = null;
    },
  };
}

// The passing notices of one page, each removed after its time. A notice that the user holds
// (its focus or the pointer on it) keeps its time until released; `options.surTenue` hears of
// it, so that what the notice's action can still undo waits as long.
export function creerNotices(minuterie = globalThis) {
  const magasin = creerMagasin([]);
  const minuteurs = new Map();
  let numero = 0;
  const fermer = (n) => {
    minuteurs.get(n)?.minuteur.arreter();
    minuteurs.delete(n);
    magasin.modifier((liste) => liste.filter((x) => x.numero !== n));
  };
  const toast = (texte, erreur = false, options = {}) => {
    numero += 1;
    const notice = { numero, texte, erreur: Boolean(erreur) };
    if (options.action) notice.action = options.action;
    magasin.modifier((liste) => ajouterNotice(liste, notice));
    const n = numero;
    const minuteur = creerMinuteur(() => fermer(n), dureeNotice({ erreur, action: options.action, duree: options.duree }), minuterie);
    minuteurs.set(n, { minuteur, surTenue: options.surTenue, tenue: false });
    return n;
  };
  const tenir = (n, tenue) => {
    const m = minuteurs.get(n);
    if (!m || m.tenue === tenue) return;
    m.tenue = tenue;
    if (tenue) m.minuteur.suspendre();
    else m.minuteur.reprendre();
    m.surTenue?.(tenue);
  };
  return { magasin, toast, fermer, tenir };
}
