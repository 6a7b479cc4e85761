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

// The passing notices of one page, each removed after its time.
export function creerNotices(minuterie = globalThis) {
  const magasin = creerMagasin([]);
  let numero = 0;
  const fermer = (n) => magasin.modifier((liste) => liste.filter((x) => x.numero !== n));
  const toast = (texte, erreur = false, options = {}) => {
    numero += 1;
    const notice = { numero, texte, erreur: Boolean(erreur) };
    if (options.action) notice.action = options.action;
    magasin.modifier((liste) => ajouterNotice(liste, notice));
    const n = numero;
    minuterie.setTimeout(() => fermer(n), dureeNotice({ erreur, action: options.action, duree: options.duree }));
    return n;
  };
  return { magasin, toast, fermer };
}
