// The animated mark: the core and its agents on a tilted orbit, drawn on a canvas.
// Nothing is drawn between frames; frames run only while the canvas is seen and something moves.
// This file holds the instance (its options, nodes, frames and observers); each step of the
// drawing lives in a module of its own, all drawing through one painter.
import { ENERGIES, anglesCibles, clamp, couleurParCanvas, dureeAnimation, etatValide, fractionNoeud, lirePalette } from './calculs.js';
import { dessinerBarre } from './barre.js';
import { effacer } from './couches.js';
import { DEFAUTS, avancer, environnementNavigateur, normaliser, solder, vivants as vivantsDe } from './horloge.js';
import { dessinerHero } from './hero.js';
import { registerIcon } from './icones.js';
import { creerPeintre, oublierMesures as oublier } from './pinceau.js';
import { description, texteStatut } from './textes.js';

const VERSION = '1.0.0';
const DUREE_VALIDE = 2.4;

function creer(element, options = {}, env = environnementNavigateur()) {
  const doc = globalThis.document;
  const cible = typeof element === 'string' ? doc.querySelector(element) : element;
  const propre = !(cible instanceof HTMLCanvasElement);
  const canvas = propre ? doc.createElement('canvas') : cible;
  if (propre) {
    canvas.style.display = 'block';
    canvas.style.width = '100%';
    canvas.style.height = '100%';
    cible.appendChild(canvas);
  }
  canvas.setAttribute('role', 'img');
  let ctx = null;
  try {
    ctx = canvas.getContext('2d');
  } catch {
    ctx = null;
  }

  const o = { ...DEFAUTS, ...normaliser(options) };
  const etat = {
    t: 0,
    dernier: null,
    image: null,
    detruit: false,
    visible: true,
    finFenetre: 0,
    phase: ENERGIES[o.phase] !== undefined ? o.phase : 'rest',
    phasePrec: 'rest',
    depuisPhase: -1000,
    noeuds: new Map(),
    ordre: [],
    coeur: null,
    validation: null,
    fermeture: null,
    vous: { depuis: null, fin: null, validee: false },
    places: new Map(),
    mesures: new Map(),
    sprites: new Map(),
    taille: { w: 0, h: 0, ratio: 1 },
    palette: null,
    reduit: false,
    sale: null,
    repos: null,
    reposBarre: null,
    toiles: null,
    toilesPossibles: null,
    piecesAnneau: null,
    anneau: null,
    camera: null,
    polices: null,
  };

  const media = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)') ?? null;
  const lireReduit = () => (typeof o.reducedMotion === 'boolean' ? o.reducedMotion : Boolean(media?.matches));
  etat.reduit = lireReduit();

  const lirePal = () => {
    // A canvas given as it is is its own host: it inherits the page's properties and may set its own.
    const style = globalThis.getComputedStyle?.(cible);
    etat.palette = lirePalette((p) => style?.getPropertyValue(p) ?? '', (texte) => couleurParCanvas(ctx, texte));
  };
  lirePal();

  // ---- Sizes

  const dimensionner = () => {
    const boite = canvas.getBoundingClientRect?.() ?? { width: 0, height: 0 };
    const w = o.width ?? boite.width;
    const h = o.height ?? boite.height;
    const ratio = clamp(globalThis.devicePixelRatio || 1, 1, 3);
    etat.taille = { w, h, ratio };
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
    // A new buffer starts empty, but a canvas given as it is may hold anything: cleared whole.
    etat.sale = null;
  };
  dimensionner();

  // ---- Frames

  const peutAnimer = () =>
    !etat.detruit && etat.visible && !doc.hidden && (!etat.reduit || etat.t < etat.finFenetre);

  const planifier = () => {
    if (etat.image === null && peutAnimer()) etat.image = env.demanderImage(image);
  };

  function image(ms) {
    etat.image = null;
    if (etat.detruit) return;
    avancer(etat, ms);
    dessiner();
    if (peutAnimer()) planifier();
    else etat.dernier = null;
  }

  const ouvrirFenetre = (duree) => {
    etat.finFenetre = Math.max(etat.finFenetre, etat.t + duree);
    dessiner();
    planifier();
  };

  // ---- Nodes

  const vivants = () => vivantsDe(etat);

  const disposer = (immediat) => {
    const agents = vivants();
    const cibles = anglesCibles(agents.length);
    agents.forEach((n, i) => {
      n.cible = cibles[i];
      if (n.angle === null || immediat || etat.reduit) n.angle = n.cible;
    });
  };

  const suivreVous = () => {
    const attend = vivants().some((n) => n.state === 'waiting');
    const v = etat.vous;
    if (attend && (v.depuis === null || v.fin !== null)) {
      v.depuis = etat.t;
      v.fin = null;
      v.validee = false;
    } else if (!attend && v.depuis !== null && v.fin === null) {
      v.fin = etat.t;
      v.validee = etat.validation !== null && etat.validation.t === etat.t;
    }
  };

  const setNodes = (liste, initial = false) => {
    const vus = new Set();
    const ordre = [];
    let validation = false;
    for (const entree of Array.isArray(liste) ? liste : []) {
      if (!entree || entree.id == null) continue;
      const id = String(entree.id);
      if (entree.kind === 'core') {
        etat.coeur = { ...entree };
        continue;
      }
      vus.add(id);
      ordre.push(id);
      const state = etatValide(entree.state);
      const n = etat.noeuds.get(id);
      if (!n) {
        etat.noeuds.set(id, {
          id, state, prev: null, since: initial ? 0 : etat.t, born: initial ? -Infinity : etat.t, dying: null,
          angle: null, cible: 0, label: entree.label ?? '', icon: entree.icon ?? null, caption: entree.caption ?? '',
          h: fractionNoeud(id),
        });
        continue;
      }
      n.dying = null;
      n.label = entree.label ?? n.label;
      n.icon = entree.icon ?? n.icon;
      n.caption = entree.caption ?? '';
      if (n.state !== state) {
        if (n.state === 'waiting' && state === 'done') {
          validation = true;
          etat.validation = { t: etat.t, id };
          etat.fermeture = etat.t;
        }
        n.prev = n.state;
        n.since = etat.t;
        n.state = state;
      }
    }
    for (const n of etat.noeuds.values()) {
      if (!vus.has(n.id) && n.dying === null) n.dying = etat.t;
    }
    etat.ordre = ordre;
    disposer(initial);
    suivreVous();
    // A label, a caption or an icon may have changed: what is kept aside is drawn again.
    etat.repos = null;
    etat.reposBarre = null;
    canvas.setAttribute('aria-label', describe());
    if (!initial) ouvrirFenetre(dureeAnimation({ type: 'noeuds', validation }));
  };

  const setPhase = (phase) => {
    if (ENERGIES[phase] === undefined) return instance;
    etat.phasePrec = etat.phase;
    etat.phase = phase;
    etat.depuisPhase = etat.t;
    if (phase === 'done') etat.fermeture = etat.t;
    canvas.setAttribute('aria-label', describe());
    ouvrirFenetre(dureeAnimation({ type: 'phase', phase }));
    return instance;
  };

  // ---- Texts

  const modele = () => {
    const agents = vivants();
    const valide = etat.validation && etat.t - etat.validation.t < DUREE_VALIDE;
    return { phase: etat.phase, agents, valide: valide ? etat.noeuds.get(etat.validation.id) ?? true : null };
  };
  function describe() {
    return description(modele());
  }
  const statut = () => {
    if (typeof o.statusText === 'string') return o.statusText;
    if (o.statusText === false) return '';
    return texteStatut(modele());
  };


  const d = creerPeintre({ ctx, etat, o, canvas, doc, statut, modele });
  const oublierMesures = () => oublier(d);

  function dessiner() {
    if (!ctx || etat.detruit) return;
    solder(etat);
    const { w, h, ratio } = etat.taille;
    if (w <= 0 || h <= 0) {
      effacer(d);
      etat.repos = null;
      return;
    }
    if (o.variant === 'bar') {
      dessinerBarre(d, w, h);
    } else {
      // The large view clears what it draws again itself.
      dessinerHero(d, w, h);
    }
  }

  // ---- Observers

  const observateurs = [];
  if (typeof ResizeObserver !== 'undefined') {
    let avant = { w: etat.taille.w, h: etat.taille.h };
    const ro = new ResizeObserver(() => {
      const b = canvas.getBoundingClientRect();
      if (Math.abs(b.width - avant.w) > 0.5 || Math.abs(b.height - avant.h) > 0.5) {
        avant = { w: b.width, h: b.height };
        dimensionner();
        dessiner();
      }
    });
    ro.observe(canvas);
    observateurs.push(() => ro.disconnect());
  }
  if (typeof IntersectionObserver !== 'undefined') {
    const io = new IntersectionObserver((entrees) => {
      etat.visible = entrees.at(-1)?.isIntersecting ?? true;
      planifier();
    });
    io.observe(canvas);
    observateurs.push(() => io.disconnect());
  }
  const surVisibilite = () => planifier();
  doc.addEventListener('visibilitychange', surVisibilite);
  observateurs.push(() => doc.removeEventListener('visibilitychange', surVisibilite));
  const surPreference = () => {
    if (typeof o.reducedMotion === 'boolean') return;
    changerReduit(lireReduit());
  };
  media?.addEventListener?.('change', surPreference);
  observateurs.push(() => media?.removeEventListener?.('change', surPreference));

  function changerReduit(valeur) {
    if (valeur === etat.reduit) return;
    etat.reduit = valeur;
    disposer(true);
    ouvrirFenetre(1.2);
  }

  Promise.all(['500', '600', '700'].map((poids) => doc.fonts?.load?.(`${poids} 11px ${etat.palette.police}`, 'Aé')))
    .then(() => {
      oublierMesures();
      dessiner();
    })
    .catch(() => {});

  const instance = {
    setNodes(liste) {
      setNodes(liste);
      return instance;
    },
    setPhase,
    setTheme(theme) {
      o.theme = theme;
      lirePal();
      dessiner();
      return instance;
    },
    setReducedMotion(valeur) {
      o.reducedMotion = typeof valeur === 'boolean' ? valeur : undefined;
      changerReduit(lireReduit());
      return instance;
    },
    setOptions(demandes = {}) {
      const changes = normaliser(demandes);
      Object.assign(o, changes);
      if ('nodes' in changes) setNodes(changes.nodes);
      if ('phase' in changes) setPhase(changes.phase);
      if ('reducedMotion' in changes) changerReduit(lireReduit());
      lirePal();
      dimensionner();
      oublierMesures();
      dessiner();
      return instance;
    },
    describe,
    destroy() {
      etat.detruit = true;
      if (etat.image !== null) env.annulerImage(etat.image);
      etat.image = null;
      for (const arret of observateurs) arret();
      if (propre) canvas.remove();
      return instance;
    },
  };

  setNodes(o.nodes, true);
  canvas.setAttribute('aria-label', describe());
  dessiner();
  planifier();
  return instance;
}

export const KeloGraph = Object.freeze({ version: VERSION, create: creer, registerIcon });

// The page's components reach the mark as a global too, loaded with the page before them.
globalThis.KeloGraph = KeloGraph;
