// The animated mark: the core and its agents on a tilted orbit, drawn on a canvas.
// Nothing is drawn between frames; frames run only while the canvas is seen and something moves.
import {
  BLANC, ENERGIES, HERO, NOIR, OUVERTURE, PRIORITES, allure, amplitudeDerive, anglesCibles, apparitionVous, camera, clamp,
  couleurParCanvas, dureeAnimation, easeInCubic, easeOutBack, easeOutCubic, ecartAngle, etatValide, fermeture, flux,
  fractionNoeud, glyphePour, lerp, lirePalette, mix, pasGlisse, phaseTravail, poidsNouvelEtat, projeter, rgba, smoothstep,
  tangage,
} from './calculs.js';
import { couper, description, envelopper, equilibrer, texteSecondaire, texteStatut } from './textes.js';

const VERSION = '1.0.0';
const TAU = Math.PI * 2;
const SANS_TIRETS = Object.freeze([]);
// Where a label is tried around its node: the sides in order, and the nudges on each side (the
// last two sides take only the vertical ones).
const COTES_VOUS = ['bas', 'dehors', 'haut', 'dedans'];
const COTES_DESSUS = ['haut', 'bas', 'dehors', 'dedans'];
const COTES_DESSOUS = ['bas', 'haut', 'dehors', 'dedans'];
const DECALAGES = [[0, 0], [0, 3], [14, 0], [-14, 0], [0, -6], [24, 0], [-24, 0], [40, 0], [-40, 0]];
const DECALAGES_VERTICAUX = DECALAGES.filter(([dx]) => dx === 0);
const DUREE_VALIDE = 2.4;

// ---- Icons: path outlines on a 24-unit grid, turned into shapes once.

const registre = new Map([
  ['check', ['M20 6 9 17l-5-5']],
  ['user', ['M19 21v-2a4 4 0 0 0-4-4H9a4 4 0 0 0-4 4v2', 'M12 3a4 4 0 1 0 0 8a4 4 0 1 0 0-8']],
  ['chevron-up', ['m18 15-6-6-6 6']],
]);
const formes = new Map();
// Counts the changes of the registry: a drawing kept aside is redone after one.
let versionIcones = 0;

function registerIcon(nom, chemins) {
  registre.set(String(nom), Array.isArray(chemins) ? chemins.map(String) : []);
  formes.delete(String(nom));
  versionIcones += 1;
}

function formeIcone(nom) {
  if (!registre.has(nom) || typeof Path2D === 'undefined') return null;
  if (!formes.has(nom)) formes.set(nom, registre.get(nom).map((d) => new Path2D(d)));
  return formes.get(nom);
}

function dessinerIcone(ctx, nom, x, y, largeur, couleur, trait) {
  const chemins = formeIcone(nom);
  if (!chemins) return;
  const k = largeur / 24;
  ctx.save();
  ctx.translate(x - largeur / 2, y - largeur / 2);
  ctx.scale(k, k);
  ctx.strokeStyle = couleur;
  ctx.lineWidth = trait / k;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  for (const c of chemins) ctx.stroke(c);
  ctx.restore();
}

// ---- Environment: clock and frames, replaceable in tests.

function environnementNavigateur() {
  return {
    demanderImage: (f) => globalThis.requestAnimationFrame(f),
    annulerImage: (id) => globalThis.cancelAnimationFrame(id),
  };
}

const DEFAUTS = {
  variant: 'hero', theme: 'lens', labels: 'auto', youNode: true, background: false, status: false,
  statusText: undefined, chevron: true, inset: null, seed: 1, width: undefined, height: undefined,
  reducedMotion: undefined, nodes: [], phase: 'rest',
};

// An option given as undefined keeps its default; a seed that is not a finite number is the default's.
function normaliser(options) {
  const o = {};
  for (const [cle, valeur] of Object.entries(options ?? {})) o[cle] = valeur === undefined ? DEFAUTS[cle] : valeur;
  if ('seed' in o && !Number.isFinite(Number(o.seed))) o.seed = DEFAUTS.seed;
  else if ('seed' in o) o.seed = Number(o.seed);
  return o;
}

// Captions change with every step of the work: past this many texts, the widths are measured afresh.
const MESURES_MAX = 2000;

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
    const pas = etat.dernier === null ? 1 / 60 : clamp((ms - etat.dernier) / 1000, 0, 0.1);
    etat.dernier = ms;
    etat.t += pas;
    const k = pasGlisse(pas);
    for (const n of etat.noeuds.values()) {
      if (n.angle !== null) n.angle += (n.cible - n.angle) * k;
    }
    dessiner();
    if (peutAnimer()) planifier();
    else etat.dernier = null;
  }

  const ouvrirFenetre = (d) => {
    etat.finFenetre = Math.max(etat.finFenetre, etat.t + d);
    dessiner();
    planifier();
  };

  // ---- Nodes

  const vivants = () => etat.ordre.map((id) => etat.noeuds.get(id)).filter((n) => n && n.dying === null);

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

  // Widths by font, then by text: found again without building a key.
  let nombreMesures = 0;
  const oublierMesures = () => {
    etat.mesures.clear();
    nombreMesures = 0;
  };
  const mesurer = (police, texte) => {
    let parTexte = etat.mesures.get(police);
    let largeur = parTexte?.get(texte);
    if (largeur === undefined) {
      if (nombreMesures >= MESURES_MAX) {
        oublierMesures();
        parTexte = undefined;
      }
      if (!parTexte) {
        parTexte = new Map();
        etat.mesures.set(police, parTexte);
      }
      ctx.font = police;
      largeur = ctx.measureText(texte).width;
      parTexte.set(texte, largeur);
      nombreMesures += 1;
    }
    return largeur;
  };

  // ---- Drawing helpers

  // Found again by the colour's three channels, without building a key.
  const sprite = (c) => {
    let parVert = etat.sprites.get(c[0]);
    let parBleu = parVert?.get(c[1]);
    const trouve = parBleu?.get(c[2]);
    if (trouve) return trouve;
    if (!parVert) etat.sprites.set(c[0], (parVert = new Map()));
    if (!parBleu) parVert.set(c[1], (parBleu = new Map()));
    const s = doc.createElement('canvas');
    s.width = 64;
    s.height = 64;
    const g = s.getContext?.('2d');
    if (g) {
      const d = g.createRadialGradient(32, 32, 0, 32, 32, 32);
      d.addColorStop(0, rgba(mix(c, BLANC, 0.85), 1));
      d.addColorStop(0.16, rgba(mix(c, BLANC, 0.35), 0.95));
      d.addColorStop(0.42, rgba(c, 0.32));
      d.addColorStop(1, rgba(c, 0));
      g.fillStyle = d;
      g.fillRect(0, 0, 64, 64);
    }
    parBleu.set(c[2], s);
    return s;
  };

  // ---- What a frame covers, in CSS pixels: the next frame clears only that. Every drawing step
  // widens it by its reach (line widths, blur and antialiasing included).

  let zx0 = Infinity;
  let zy0 = Infinity;
  let zx1 = -Infinity;
  let zy1 = -Infinity;
  let suivre = true;
  const etendre = (x, y, marge) => {
    if (!suivre) return;
    if (x - marge < zx0) zx0 = x - marge;
    if (y - marge < zy0) zy0 = y - marge;
    if (x + marge > zx1) zx1 = x + marge;
    if (y + marge > zy1) zy1 = y + marge;
  };
  const repartirZone = () => {
    zx0 = Infinity;
    zy0 = Infinity;
    zx1 = -Infinity;
    zy1 = -Infinity;
  };
  const zoneAtteinte = () => ({ x0: zx0, y0: zy0, x1: zx1, y1: zy1 });

  const lueur = (x, y, r, c, a) => {
    if (a <= 0.002 || r <= 0) return;
    etendre(x, y, r + 2);
    ctx.globalAlpha = clamp(a);
    ctx.drawImage(sprite(c), x - r, y - r, 2 * r, 2 * r);
    ctx.globalAlpha = 1;
  };

  const halo = (x, y, r0, r1, c, a, aFin = 0) => {
    etendre(x, y, r1 + 2);
    const g = ctx.createRadialGradient(x, y, r0, x, y, r1);
    g.addColorStop(0, rgba(c, a));
    g.addColorStop(1, rgba(c, aFin));
    ctx.fillStyle = g;
    ctx.beginPath();
    ctx.arc(x, y, r1, 0, TAU);
    ctx.fill();
  };

  const cercle = (x, y, r, couleur, largeur, a0 = 0, a1 = TAU) => {
    etendre(x, y, Math.max(0, r) + largeur + 2);
    ctx.strokeStyle = couleur;
    ctx.lineWidth = largeur;
    ctx.beginPath();
    ctx.arc(x, y, Math.max(0, r), a0, a1);
    ctx.stroke();
  };

  // Lays on a new path what the line through the points k to j draws within `boite`: the line
  // cut where it comes within half its width and a pixel and a half of the box, too far for its
  // cut ends to touch it. The engine counts a whole stroke as changing the canvas, clip or not.
  // Tells whether anything was laid. Each segment is clipped to the box as a fraction [u0, u1] of
  // it, from plain numbers: this runs for every line of the ring at every frame of a glint.
  const traverser = (xs, ys, k, j, boite, l) => {
    const m = l / 2 + 1.5;
    const bx0 = boite.x0 - m;
    const by0 = boite.y0 - m;
    const bx1 = boite.x1 + m;
    const by1 = boite.y1 + m;
    let ouvert = false;
    let laisse = false;
    for (let i = k; i < j; i += 1) {
      const xa = xs[i];
      const ya = ys[i];
      const dx = xs[i + 1] - xa;
      const dy = ys[i + 1] - ya;
      let u0 = 0;
      let u1 = 1;
      // Each side of the box: p the segment's speed across it, q the distance to it.
      for (let cote = 0; cote < 4 && u0 <= u1; cote += 1) {
        const p = cote === 0 ? -dx : cote === 1 ? dx : cote === 2 ? -dy : dy;
        const q = cote === 0 ? xa - bx0 : cote === 1 ? bx1 - xa : cote === 2 ? ya - by0 : by1 - ya;
        if (p === 0) {
          if (q < 0) u1 = -1;
        } else if (p < 0) u0 = Math.max(u0, q / p);
        else u1 = Math.min(u1, q / p);
      }
      if (u0 > u1) {
        ouvert = false;
        continue;
      }
      if (!laisse) ctx.beginPath();
      if (!ouvert || u0 > 0) ctx.moveTo(xa + dx * u0, ya + dy * u0);
      ctx.lineTo(xa + dx * u1, ya + dy * u1);
      etendre(xa + dx * u0, ya + dy * u0, l + 2);
      etendre(xa + dx * u1, ya + dy * u1, l + 2);
      ouvert = u1 === 1;
      laisse = true;
    }
    return laisse;
  };

  // ---- Looks and core, shared by both views at their own scale

  const couleurLook = (look) => {
    const P = etat.palette;
    switch (look) {
      case 'idle': return P.slate;
      case 'waiting': return mix(P.glow, P.slate, 0.35);
      case 'acting': return mix(P.signal, P.glow, 0.18);
      case 'done': return P.mint;
      case 'error': return P.coral;
      default: return P.glow;
    }
  };

  // An agent `ag` = { n, q: { x, y, profondeur }, rayon, alpha, look, lookPrec, poids } drawn at the
  // scale `sf`. Just after a change of state the previous look fades out while the new one fades in.
  const dessinerAgent = (ag, sf) => {
    if (ag.poids < 1) dessinerAllure(ag, ag.lookPrec, ag.alpha * (1 - ag.poids), sf);
    dessinerAllure(ag, ag.look, ag.alpha * ag.poids, sf);
  };

  // What each look gives its parts, read without building a table per node and frame.
  const forceHalo = (look, pulse) => {
    switch (look) {
      case 'idle': return 0.04;
      case 'ready': return 0.1;
      case 'thinking': return 0.18 + 0.16 * pulse;
      case 'waiting': return 0.07;
      case 'acting': return 0.26;
      case 'done': return 0.16;
      case 'error': return 0.14;
      default: return undefined;
    }
  };
  const traitCreux = (look) => {
    switch (look) {
      case 'idle': return 0.42;
      case 'ready': return 0.6;
      case 'thinking': return 0.95;
      case 'waiting': return 0.5;
      default: return undefined;
    }
  };
  const halo0Creux = (look, pulse) => {
    switch (look) {
      case 'idle': return 0;
      case 'ready': return 0.12;
      case 'thinking': return 0.34 + 0.16 * pulse;
      case 'waiting': return 0.06;
      default: return undefined;
    }
  };
  const glypheCreux = (look, P) => {
    switch (look) {
      case 'idle': return mix(P.slate, BLANC, 0.45);
      case 'ready': return P.ice;
      case 'thinking': return mix(P.glow, BLANC, 0.7);
      case 'waiting': return P.ice;
      default: return undefined;
    }
  };

  const dessinerAllure = (ag, look, alphaAllure, sf) => {
    const { q, rayon: rr, n } = ag;
    if (alphaAllure <= 0.002) return;
    const P = etat.palette;
    const t = etat.t;
    const r = etat.reduit;
    const assombri = (1 - q.profondeur) * 0.42;
    const sombre = (c) => mix(c, P.night, assombri);
    ctx.save();
    ctx.globalAlpha = alphaAllure * (1 - 0.12 * (1 - q.profondeur));
    const flou = Math.max(0, 0.42 - q.profondeur) * 2.4 * sf;
    // The widest of the look's parts (its glow, the done ring at its end), spread by the blur.
    etendre(q.x, q.y, Math.max(2.6 * rr, rr + 2 + 13.5 * sf, rr + 5.7 * sf) + 3 * flou + 2);
    if (flou > 0.15 && 'filter' in ctx) ctx.filter = `blur(${flou.toFixed(2)}px)`;
    const base = sombre(couleurLook(look));
    const pulse = r ? 0.5 : 0.5 + 0.5 * Math.sin(TAU * (t / 2.8 + n.h));
    const M = forceHalo(look, pulse);
    halo(q.x, q.y, 0.7 * rr, (look === 'thinking' ? 2.6 : 2.2) * rr, look === 'waiting' ? sombre(P.apricot) : base, M);
    const solide = look === 'acting' || look === 'done' || look === 'error';
    if (solide) {
      const g = ctx.createRadialGradient(q.x - 0.32 * rr, q.y - 0.42 * rr, 0, q.x, q.y, rr);
      g.addColorStop(0, rgba(mix(base, BLANC, 0.42)));
      g.addColorStop(0.55, rgba(base));
      g.addColorStop(1, rgba(mix(base, P.night, 0.28)));
      ctx.fillStyle = g;
      ctx.beginPath();
      ctx.arc(q.x, q.y, rr, 0, TAU);
      ctx.fill();
      cercle(q.x, q.y, rr - 0.5, rgba(BLANC, 0.28 * (1 - assombri)), 1);
      const glyphe = rgba(glyphePour(base, P.night), 0.95);
      if (look === 'done') dessinerIcone(ctx, 'check', q.x, q.y, 1.08 * rr, glyphe, Math.max(1.6, (2.1 * sf * rr) / (15 * sf)));
      else if (look === 'error') {
        const l = Math.max(1.8, (2.3 * sf * rr) / (15 * sf));
        ctx.strokeStyle = glyphe;
        ctx.lineWidth = l;
        ctx.lineCap = 'round';
        ctx.beginPath();
        ctx.moveTo(q.x, q.y - 0.44 * rr);
        ctx.lineTo(q.x, q.y + 0.1 * rr);
        ctx.stroke();
        ctx.fillStyle = glyphe;
        ctx.beginPath();
        ctx.arc(q.x, q.y + 0.42 * rr, 0.62 * l, 0, TAU);
        ctx.fill();
      } else if (n.icon) dessinerIcone(ctx, n.icon, q.x, q.y, 1.02 * rr, glyphe, Math.max(1.1, (1.45 * sf * rr) / (15 * sf)));
    } else {
      const k = traitCreux(look);
      const A0 = halo0Creux(look, pulse);
      const F = glypheCreux(look, P);
      const g = ctx.createRadialGradient(q.x - 0.35 * rr, q.y - 0.45 * rr, 0, q.x, q.y, rr);
      g.addColorStop(0, rgba(mix(P.night, base, 0.36)));
      g.addColorStop(1, rgba(mix(P.night, base, 0.1)));
      ctx.fillStyle = g;
      ctx.beginPath();
      ctx.arc(q.x, q.y, rr, 0, TAU);
      ctx.fill();
      if (A0 > 0) halo(q.x, q.y, 0, rr, base, A0, 0.15 * A0);
      cercle(q.x, q.y, rr - 0.6, rgba(base, k), Math.max(1, 1.15 * sf));
      cercle(q.x, q.y, rr - 2.2 * sf, rgba(BLANC, 0.14 * (1 - assombri)), Math.max(0.8, 0.9 * sf), 1.12 * Math.PI, 1.62 * Math.PI);
      if (n.icon) dessinerIcone(ctx, n.icon, q.x, q.y, 1.02 * rr, rgba(sombre(F), look === 'idle' ? 0.85 : 1), Math.max(1.1, (1.45 * sf * rr) / (15 * sf)));
    }
    if (look === 'waiting') cercle(q.x, q.y, rr + 1.2 * sf, rgba(P.apricot, 0.95), Math.max(1.2, (1.6 * sf * rr) / (15 * sf)));
    if (look === 'acting') {
      cercle(q.x, q.y, rr + 4 * sf, rgba(P.glow, 0.16), sf);
      const a0 = r ? 0 : TAU * n.h + 2.2 * t;
      cercle(q.x, q.y, rr + 4 * sf, rgba(P.ice, 0.95), 1.7 * sf, a0, a0 + 1.25);
    }
    if (look === 'done' && !r && t - n.since < 0.9) {
      const u = (t - n.since) / 0.9;
      cercle(q.x, q.y, rr + 2 + 12 * sf * easeOutCubic(u), rgba(P.mint, 0.55 * (1 - u)), 1.5 * sf);
    }
    ctx.restore();
  };

  // How much the core swells at this frame, and the glow it adds while it understands.
  const pulsationCoeur = () => {
    const t = etat.t;
    if (etat.reduit) return { pulse: 1, extra: 0 };
    if (etat.phase === 'rest') return { pulse: 1 + 0.012 * Math.sin((TAU * t) / 6), extra: 0 };
    if (etat.phase === 'understanding') {
      const q = 0.5 + 0.5 * Math.sin((TAU * t) / 1.4);
      return { pulse: 1 + 0.035 * q, extra: 0.08 * q };
    }
    return { pulse: 1 + 0.015 * Math.sin((TAU * t) / 3.2), extra: 0 };
  };

  // The core at `C`, radius `N`, drawn at the scale `sf`. `placer(d, a, hauteur)` puts a point of the
  // core's plane, `d` orbit radii from its centre at the angle `a`, on the canvas ({ x, y, f }).
  // `cerclesExterieurs` false leaves out the circles at 1.3 times the radius, as the bar draws it.
  // `parties` "fixe" leaves out the two turning arcs, "arcs" draws them alone: they overlap nothing
  // drawn after them, so the two together draw the whole core.
  const dessinerCoeur = ({ C, N, sf, energie, placer, cerclesExterieurs, pulsation = pulsationCoeur(), parties = 'tout' }) => {
    const P = etat.palette;
    const t = etat.t;
    const r = etat.reduit;
    const e = energie;
    const { pulse, extra } = pulsation;
    const S = N * pulse;
    const arcs = () => {
      const rot = pulsation.rotation ?? (r ? 0.6 : 0.3 * t);
      for (const d of [0, Math.PI]) cercle(C.x, C.y, 0.6 * S, rgba(BLANC, 0.18 + 0.16 * e), Math.max(0.8, sf), rot + d, rot + d + 0.55);
    };
    if (parties === 'arcs') {
      arcs();
      return;
    }
    const tau = t - etat.depuisPhase;
    const g0 = mix(P.slate, P.glow, clamp(0.15 + 0.85 * e));
    etendre(C.x, C.y, S * (2.5 + 1.1 * e) + 2);
    const h = ctx.createRadialGradient(C.x, C.y, 0.5 * S, C.x, C.y, S * (2.5 + 1.1 * e));
    h.addColorStop(0, rgba(g0, 0.06 + 0.26 * e + extra));
    h.addColorStop(0.35, rgba(mix(g0, P.signal, 0.4), 0.03 + 0.1 * e + 0.4 * extra));
    h.addColorStop(1, rgba(g0, 0));
    ctx.fillStyle = h;
    ctx.beginPath();
    ctx.arc(C.x, C.y, S * (2.5 + 1.1 * e), 0, TAU);
    ctx.fill();
    const b = ctx.createRadialGradient(C.x - 0.22 * S, C.y - 0.3 * S, 0, C.x, C.y, S);
    b.addColorStop(0, rgba(mix(g0, BLANC, 0.42 + 0.4 * e)));
    b.addColorStop(0.32, rgba(mix(g0, BLANC, 0.08 + 0.14 * e)));
    b.addColorStop(0.72, rgba(mix(mix(g0, P.signal, 0.55), P.night, 0.1)));
    b.addColorStop(1, rgba(mix(mix(g0, P.signal, 0.6), P.night, 0.42)));
    ctx.fillStyle = b;
    ctx.beginPath();
    ctx.arc(C.x, C.y, S, 0, TAU);
    ctx.fill();
    const bande = ctx.createRadialGradient(C.x, C.y, 0.42 * S, C.x, C.y, 0.78 * S);
    bande.addColorStop(0, rgba(BLANC, 0));
    bande.addColorStop(0.5, rgba(BLANC, 0.06 + 0.07 * e));
    bande.addColorStop(1, rgba(BLANC, 0));
    ctx.fillStyle = bande;
    ctx.beginPath();
    ctx.arc(C.x, C.y, 0.78 * S, 0, TAU);
    ctx.fill();
    cercle(C.x, C.y, 0.6 * S, rgba(BLANC, 0.12 + 0.1 * e), Math.max(0.6, 0.7 * sf));
    if (parties === 'tout') arcs();
    halo(C.x, C.y, 0, 0.36 * S, BLANC, 0.55 + 0.3 * e);
    cercle(C.x, C.y, S - 0.5, rgba(BLANC, 0.22), 1);
    if (cerclesExterieurs) cercle(C.x, C.y, 1.3 * S, rgba(g0, 0.1 + 0.16 * e), sf);
    if (etat.phase === 'done') {
      if (cerclesExterieurs) cercle(C.x, C.y, 1.3 * S, rgba(P.mint, 0.75), 1.4 * sf);
      if (!r && tau < 1.4) cercle(C.x, C.y, S * (1.3 + 1.1 * easeOutCubic(tau / 1.4)), rgba(P.mint, 0.6 * (1 - tau / 1.4)), 1.6 * sf);
    }
    if (etat.phase === 'understanding') {
      if (!r) {
        const u = (t % 1.4) / 1.4;
        cercle(C.x, C.y, lerp(1.05, 1.95, easeOutCubic(u)) * S, rgba(P.glow, 0.32 * (1 - u)), 1.2 * sf);
        const alea = flux(o.seed, 'fragments');
        ctx.globalCompositeOperation = 'lighter';
        for (let i = 0; i < 13; i += 1) {
          const [d0, a0, vit, ph, hy] = [lerp(0.92, 1.28, alea()), alea() * TAU, lerp(0.36, 0.56, alea()), alea(), lerp(-0.25, 0.25, alea())];
          const u2 = (t * vit + ph) % 1;
          const place = (u) => {
            const d = lerp(d0, 0.18, easeInCubic(u));
            const a = a0 + 1.8 * u;
            return placer(d, a, hy * (1 - easeInCubic(u)));
          };
          const q = place(u2);
          if (Math.hypot(q.x - C.x, q.y - C.y) < 1.1 * N) continue;
          const j = 0.85 * Math.sin(Math.PI * u2) ** 1.1;
          const queue = place(Math.max(0, u2 - 0.11));
          etendre(queue.x, queue.y, 1.1 * sf * q.f + 2);
          etendre(q.x, q.y, 1.1 * sf * q.f + 2);
          const g = ctx.createLinearGradient(queue.x, queue.y, q.x, q.y);
          g.addColorStop(0, rgba(P.glow, 0.75 * j));
          g.addColorStop(1, rgba(P.ice, 0.75 * j));
          ctx.strokeStyle = g;
          ctx.lineWidth = 1.1 * sf * q.f;
          ctx.beginPath();
          ctx.moveTo(queue.x, queue.y);
          ctx.lineTo(q.x, q.y);
          ctx.stroke();
          lueur(q.x, q.y, 3.84 * sf * q.f, P.glow, j);
        }
        ctx.globalCompositeOperation = 'source-over';
      } else {
        // Distances on the orbit's plane, at the core's height, like the sparks they stand for.
        for (let k = 0; k < 8; k += 1) {
          const a = (TAU * k) / 8 + 0.4;
          const q0 = placer(0.62, a, 0);
          const q1 = placer(0.8, a, 0);
          etendre(q0.x, q0.y, 1.5 * sf + 2);
          etendre(q1.x, q1.y, 1.5 * sf + 2);
          ctx.strokeStyle = rgba(P.ice, 0.6);
          ctx.lineWidth = 1.5 * sf;
          ctx.beginPath();
          ctx.moveTo(q0.x, q0.y);
          ctx.lineTo(q1.x, q1.y);
          ctx.stroke();
        }
      }
    }
  };

  // ---- The large view

  // The camera stays while the box and the pitch do.
  const cameraPour = (boite, p, etiquettes) => {
    const m = etat.camera;
    if (m && m.p === p && m.etiquettes === etiquettes && m.x === boite.x && m.y === boite.y && m.w === boite.w && m.h === boite.h) return m.cam;
    etat.camera = { p, etiquettes, x: boite.x, y: boite.y, w: boite.w, h: boite.h, cam: camera(boite, p, etiquettes) };
    return etat.camera.cam;
  };

  function dessinerHero(largeur, hauteur) {
    const P = etat.palette;
    const m = o.inset ?? {};
    const boite = {
      x: m.left ?? 0, y: m.top ?? 0,
      w: Math.max(1, largeur - (m.left ?? 0) - (m.right ?? 0)), h: Math.max(1, hauteur - (m.top ?? 0) - (m.bottom ?? 0)),
    };
    const t = etat.t;
    const tau = t - etat.depuisPhase;
    const r = etat.reduit;
    const modeEtiquettes = o.labels === false ? 'none' : o.labels;
    const etiquettes = modeEtiquettes !== 'none';

    // Pitch, moving between work and rest.
    const pNouveau = tangage(etat.phase, boite);
    const pAncien = tangage(etat.phasePrec, boite);
    let p = pNouveau;
    if (phaseTravail(etat.phase) !== phaseTravail(etat.phasePrec) && !r) {
      const w = etat.phase === 'planning' ? smoothstep((tau - 0.2) / 1.7) : smoothstep(tau / 1.2);
      p = lerp(pAncien, pNouveau, w);
    }
    const cam = cameraPour(boite, p, etiquettes);
    const { sf, v } = cam;
    const N = HERO.rayonCoeur * sf;
    const pr = (pt) => projeter(pt, p, cam);

    const energie = lerp(ENERGIES[etat.phasePrec] ?? 0.18, ENERGIES[etat.phase], smoothstep(tau / (r ? 0.25 : 0.8)));
    const wComp = etat.phasePrec === 'understanding' ? 1 : smoothstep(tau / 0.5);
    const dim = etat.phase === 'understanding' ? lerp(1, 0.32, wComp) : 1;

    // Drift weight.
    let K = 0;
    if (!r) {
      if (etat.phase === 'rest') K = etat.phasePrec === 'rest' ? 1 : smoothstep(tau / 1.6);
      else if (etat.phasePrec === 'rest') K = 1 - smoothstep(tau / 0.9);
    }

    // Closing.
    const { balayage, I } = fermetureEnCours();

    // Agents.
    const agents = [];
    const enVie = vivants();
    const A = amplitudeDerive(enVie.length);
    // Agents are revealed in the order of the last list, not in the order they first came.
    const rangs = new Map(enVie.map((n, i) => [n.id, i]));
    for (const n of etat.noeuds.values()) {
      if (n.angle === null) n.angle = n.cible;
      let angle = n.angle;
      if (!r && n.dying === null) angle += A * (0.82 + 0.18 * n.h) * Math.sin((TAU * t) / 56 + (n.h - 0.5) * 0.5 + 1.3 * o.seed) * K;
      const age = t - n.born;
      const s = n.born === -Infinity ? 1 : r ? smoothstep(age / 0.2) : easeOutCubic(age / 0.65);
      const fondu = n.dying !== null ? 1 - clamp((t - n.dying) / 0.35) : 1;
      let revele = 1;
      let lien = 1;
      if (etat.phase === 'planning' && n.dying === null) {
        const mo = 0.1 + 0.34 * rangs.get(n.id);
        if (r) {
          revele = smoothstep((tau - 0.1) / 0.25);
        } else {
          lien = easeOutCubic((tau - mo) / 0.55);
          revele = easeOutBack((tau - mo - 0.3) / 0.5);
        }
      }
      const voir = (etatNoeud) => {
        const l = allure(etatNoeud, etat.phase);
        return l === 'ready' && revele < 0.4 ? 'idle' : l;
      };
      const look = voir(n.state);
      const lookPrec = n.prev !== null ? voir(n.prev) : look;
      const poids = lookPrec !== look ? poidsNouvelEtat(t - n.since, r) : 1;
      const q = pr([Math.cos(angle), 0, Math.sin(angle)]);
      // Unclamped: the reveal's overshoot makes the node swell a little as it arrives.
      const rayon = HERO.rayonNoeud * sf * q.f ** 1.15 * lerp(0.82, 1, revele) * lerp(0.6, 1, s);
      const alpha = fondu * clamp(1.4 * s) * (etat.phase === 'planning' ? lerp(0.5, 1, clamp(revele)) : clamp(revele)) * dim;
      agents.push({ n, angle, q, rayon, alpha, look, lookPrec, poids, lien, revele, s, z: Math.sin(angle) });
    }

    const C = pr([0, 0.17, 0]);
    const ombre = pr([0, 0, 0]);

    // The ring's points stay while the camera stands still.
    const pointsAnneau = (pieces) => {
      const m = etat.anneau;
      if (m && m.p === p && m.S === cam.S && m.cx === cam.cx && m.cy === cam.cy && m.pieces === pieces) return m;
      const xs = new Float64Array(pieces + 1);
      const ys = new Float64Array(pieces + 1);
      for (let k = 0; k <= pieces; k += 1) {
        const a = Math.PI / 2 + (ARC_TOTAL * k) / pieces;
        const q = pr([Math.cos(a), 0, Math.sin(a)]);
        xs[k] = q.x;
        ys[k] = q.y;
      }
      etat.anneau = { p, S: cam.S, cx: cam.cx, cy: cam.cy, pieces, xs, ys };
      return etat.anneau;
    };

    // Ring: each piece's alpha and width, then the pieces of equal alpha and width stroked as one
    // line. Given a box, only the lines that reach into it are stroked (the caller clips to it).
    const PIECES = 150;
    const debut = Math.PI / 2;
    const c = etat.fermeture !== null ? I * (0.35 + 0.65 * balayage) : 0;
    // The pieces' angles, halves and alphas before the glint stay while the inputs do.
    const piecesAnneau = () => {
      const m = etat.piecesAnneau ?? (etat.piecesAnneau = {
        energie: NaN, dim: NaN, c: NaN, sf: NaN, glint: true,
        am: new Float64Array(PIECES), base: new Float64Array(PIECES),
        a: new Float64Array(PIECES), l: new Float64Array(PIECES), devant: new Uint8Array(PIECES),
      });
      if (m.energie !== energie || m.dim !== dim || m.c !== c || m.sf !== sf) {
        m.energie = energie;
        m.dim = dim;
        m.c = c;
        m.sf = sf;
        m.glint = true;
        for (let k = 0; k < PIECES; k += 1) {
          const a0 = debut + (ARC_TOTAL * k) / PIECES;
          const a1 = debut + (ARC_TOTAL * (k + 1)) / PIECES;
          const am = (a0 + a1) / 2;
          m.am[k] = am;
          m.devant[k] = Math.sin(am) >= 0 ? 1 : 0;
          const w = 0.5 + 0.5 * Math.sin(am);
          m.base[k] = (0.14 + 0.26 * w) * lerp(0.9, 1.08, energie) * lerp(0.75, 1, dim) + 0.24 * c;
          m.l[k] = Math.round((0.75 + 0.9 * w) * sf * 8) / 8;
        }
      }
      let lueurPos = null;
      let force = 0;
      if (etat.phase === 'rest' && !r) {
        const cycle = (t + 3.7 * o.seed) % 15;
        if (cycle < 6.5) {
          const u = cycle / 6.5;
          lueurPos = lerp(debut + ARC_TOTAL, debut, smoothstep(u));
          force = 0.26 * Math.sin(Math.PI * u) * K;
        }
      }
      // Without a glint the alphas are those of the last frame without one.
      if (lueurPos === null && !m.glint) return m;
      for (let k = 0; k < PIECES; k += 1) {
        let a = m.base[k];
        if (lueurPos !== null) a += force * Math.exp(-((m.am[k] - lueurPos) ** 2) / 0.05);
        m.a[k] = Math.round(a * 60) / 60;
      }
      m.glint = lueurPos !== null;
      return m;
    };
    const { a: alphas, l: largeurs, devant: devantPieces } = piecesAnneau();
    const devantPiece = (k) => devantPieces[k] === 1;
    const anneau = (avant, boite = null) => {
      const { xs, ys } = pointsAnneau(PIECES);
      let couleurAnneau = null;
      let k = 0;
      while (k < PIECES) {
        if (devantPiece(k) !== avant) {
          k += 1;
          continue;
        }
        // The line runs from piece k to piece j - 1.
        const a = alphas[k];
        const l = largeurs[k];
        let j = k + 1;
        while (j < PIECES && devantPiece(j) === avant && alphas[j] === a && largeurs[j] === l) j += 1;
        if (boite === null) {
          couleurAnneau ??= mix(P.ring, P.mint, 0.72 * c);
          ctx.beginPath();
          ctx.moveTo(xs[k], ys[k]);
          etendre(xs[k], ys[k], l + 2);
          for (let i = k + 1; i <= j; i += 1) {
            ctx.lineTo(xs[i], ys[i]);
            etendre(xs[i], ys[i], l + 2);
          }
          ctx.strokeStyle = rgba(couleurAnneau, a);
          ctx.lineWidth = l;
          ctx.stroke();
        } else if (traverser(xs, ys, k, j, boite, l)) {
          couleurAnneau ??= mix(P.ring, P.mint, 0.72 * c);
          ctx.strokeStyle = rgba(couleurAnneau, a);
          ctx.lineWidth = l;
          ctx.stroke();
        }
        k = j;
      }
      if (avant && c > 0) {
        ctx.lineCap = 'round';
        for (const [depart, sens] of [[debut, -1], [debut + ARC_TOTAL, 1]]) {
          ctx.beginPath();
          const pas = 12;
          for (let k = 0; k <= pas; k += 1) {
            const a = depart + (sens * balayage * (Math.PI / 6) * k) / pas;
            const q = pr([Math.cos(a), 0, Math.sin(a)]);
            etendre(q.x, q.y, 1.7 * sf + 2);
            if (k === 0) ctx.moveTo(q.x, q.y);
            else ctx.lineTo(q.x, q.y);
          }
          ctx.strokeStyle = rgba(P.mint, 0.92 * c);
          ctx.lineWidth = 1.7 * sf;
          ctx.stroke();
        }
        ctx.lineCap = 'butt';
      }
    };

    const dessinerLien = (ag, partie) => {
      const { q, rayon, look, n } = ag;
      const longueur = Math.hypot(q.x - C.x, q.y - C.y);
      if (longueur < 1) return;
      const t0 = clamp((N + 2 * sf) / longueur, 0, 0.45);
      const finLien = (allureLien) => 1 - clamp((rayon + 3 * sf + (allureLien === 'acting' ? 4 * sf : 0)) / longueur, 0, 0.45);
      const t1 = finLien(look);
      const cx = (C.x + q.x) / 2;
      const cy = (C.y + q.y) / 2 - 0.12 * cam.S;
      // The link's curve at `u`, one coordinate at a time so that no point is built.
      const pointX = (u) => (1 - u) ** 2 * C.x + 2 * (1 - u) * u * cx + u * u * q.x;
      const pointY = (u) => (1 - u) ** 2 * C.y + 2 * (1 - u) * u * cy + u * u * q.y;
      const profondeur = Math.min(q.profondeur, 0.5);
      const mm = (etat.phase === 'planning' ? Math.max(clamp(3 * ag.lien), ag.alpha) : ag.alpha) * (0.6 + 0.4 * profondeur);
      const tracer = (allureLien, poids) => {
        const k = allureLien === 'done' ? (r ? 1 : 1 - smoothstep((t - n.since - 2.2) / 1.6)) : 1;
        let couleur = P.glow;
        let a;
        let l;
        switch (allureLien) {
          case 'idle': a = 0.18; l = 0.9; break;
          case 'ready': a = 0.42; l = 1; break;
          case 'thinking': a = 0.5; l = 1.15; break;
          case 'acting': couleur = P.ice; a = 0.62; l = 1.35; break;
          case 'waiting': a = 0.3; l = 1; break;
          case 'done': couleur = P.mint; a = lerp(0.3, 0.9, k); l = lerp(1, 1.6, k); break;
          case 'error': couleur = P.coral; a = 0.85; l = 1.3; break;
          default: break;
        }
        const fin = lerp(t0, finLien(allureLien), clamp(ag.lien));
        const m = mm * poids;
        const g = ctx.createLinearGradient(pointX(t0), pointY(t0), pointX(fin), pointY(fin));
        g.addColorStop(0, rgba(P.glow, a * m * 0.35));
        g.addColorStop(0.55, rgba(couleur, a * m * 0.85));
        g.addColorStop(1, rgba(couleur, a * m));
        ctx.strokeStyle = g;
        ctx.lineWidth = l * sf;
        if (allureLien === 'error') ctx.setLineDash([2.5 * sf, 3.6 * sf]);
        ctx.beginPath();
        for (let i = 0; i <= 22; i += 1) {
          const u = lerp(t0, fin, i / 22);
          const x = pointX(u);
          const y = pointY(u);
          etendre(x, y, l * sf + 2);
          if (i === 0) ctx.moveTo(x, y);
          else ctx.lineTo(x, y);
        }
        ctx.stroke();
        ctx.setLineDash(SANS_TIRETS);
        return fin;
      };
      if (partie === 'trait') {
        // Just after a change of state the old style fades out while the new one fades in.
        if (ag.poids < 1) tracer(ag.lookPrec, 1 - ag.poids);
        const fin = tracer(look, ag.poids);
        if (!r && ag.lien < 1) {
          ctx.globalCompositeOperation = 'lighter';
          lueur(pointX(fin), pointY(fin), 9 * sf, P.glow, 0.9 * mm);
          ctx.globalCompositeOperation = 'source-over';
        }
        return;
      }
      // Flows along thinking and acting links.
      if (!r && ag.lien >= 1 && ag.alpha >= 0.05 && (look === 'thinking' || look === 'acting') && etat.particules < 120) {
        const agit = look === 'acting';
        const nb = clamp(Math.round((longueur * (t1 - t0)) / (agit ? 30 : 42)), 2, agit ? 6 : 4);
        const taille = agit ? 2.3 : 2.1;
        const teinte = agit ? P.ice : P.glow;
        const alea = flux(o.seed, `${n.id}:c`);
        ctx.globalCompositeOperation = 'lighter';
        for (let i = 0; i < nb && etat.particules < 120; i += 1) {
          const r0 = alea();
          const r1 = alea();
          const u = (t * (agit ? 0.52 : 0.3) * (0.85 + 0.3 * r1) + i / nb + 0.18 * r0) % 1;
          const b = Math.sin(Math.PI * u) ** 0.9 * ag.alpha * (0.55 + 0.45 * profondeur);
          const uq = lerp(t0, t1, Math.max(0, u - 0.09));
          const xq = pointX(uq);
          const yq = pointY(uq);
          const up = lerp(t0, t1, u);
          const x = pointX(up);
          const y = pointY(up);
          etendre(xq, yq, taille * sf + 2);
          etendre(x, y, taille * sf + 2);
          const queue = ctx.createLinearGradient(xq, yq, x, y);
          queue.addColorStop(0, rgba(teinte, 0));
          queue.addColorStop(1, rgba(teinte, 0.55 * b));
          ctx.strokeStyle = queue;
          ctx.lineWidth = 0.75 * taille * sf;
          ctx.beginPath();
          ctx.moveTo(xq, yq);
          ctx.lineTo(x, y);
          ctx.stroke();
          lueur(x, y, 2.4 * taille * sf, teinte, b);
          etat.particules += 1;
        }
        ctx.globalCompositeOperation = 'source-over';
      }
      if (!r && look === 'done' && t - n.since < 1.1) {
        const u = 1 - 0.999 * easeInCubic((t - n.since) / 1.1);
        const up = lerp(t0, t1, u);
        const x = pointX(up);
        const y = pointY(up);
        ctx.globalCompositeOperation = 'lighter';
        lueur(x, y, 7.8 * sf, P.mint, Math.sin((Math.PI * (t - n.since)) / 1.1) * ag.alpha);
        ctx.globalCompositeOperation = 'source-over';
      }
    };

    // The "Vous" node.
    const apparu = o.youNode !== false ? apparitionVous(etat.vous, t, r) : null;
    let vous = null;
    if (apparu) {
      const { rr, arrivee } = apparu;
      const q = pr([rr * Math.cos(OUVERTURE), 0, rr * Math.sin(OUVERTURE)]);
      vous = { ...apparu, q, rayon: HERO.rayonVous * sf * q.f ** 1.15 * lerp(0.7, 1, arrivee), fermeture: apparu.fermant };
    }

    const dessinerVous = () => {
      if (!vous) return;
      const { q, rayon, alpha } = vous;
      const vert = balayage * I;
      ctx.save();
      ctx.globalAlpha = alpha;
      halo(q.x, q.y, 0.5 * rayon, 2.4 * rayon, mix(P.apricot, P.mint, vert), 0.2);
      const g = ctx.createRadialGradient(q.x, q.y, 0, q.x, q.y, 0.6 * rayon);
      g.addColorStop(0, rgba(mix(P.apricot, BLANC, 0.38)));
      g.addColorStop(0.55, rgba(P.apricot));
      g.addColorStop(1, rgba(mix(P.apricot, P.night, 0.25)));
      ctx.fillStyle = g;
      ctx.beginPath();
      ctx.arc(q.x, q.y, 0.6 * rayon, 0, TAU);
      ctx.fill();
      cercle(q.x, q.y, 0.6 * rayon, rgba(BLANC, 0.3), 1);
      dessinerIcone(ctx, 'user', q.x, q.y, 1.22 * 0.6 * rayon, rgba(P.night, 0.9), Math.max(1, sf));
      const ecart = 1.2 * (1 - balayage);
      const a0 = r ? -Math.PI / 2 + 0.62 : (TAU * t) / 9;
      cercle(q.x, q.y, rayon, rgba(mix(P.apricot, P.mint, vert), 1), 1.9 * sf, a0 + ecart / 2, a0 + TAU - ecart / 2);
      ctx.restore();
    };

    // The links' drawn points, kept for the labels to steer clear of.
    const pointsVous = [];
    const dessinerLiensVous = () => {
      if (!vous) return;
      const alphaLien = 0.9 * (1 - clamp(1.6 * balayage * (etat.fermeture !== null ? 1 : 0)));
      if (alphaLien <= 0.01) return;
      ctx.setLineDash([2.4 * sf, 3.6 * sf]);
      ctx.lineDashOffset = r ? 0 : -5 * sf * t;
      ctx.lineWidth = 1.35 * sf;
      for (const ag of agents) {
        if (ag.n.state !== 'waiting' || ag.n.dying !== null) continue;
        const delta = ecartAngle(ag.angle, OUVERTURE);
        const g = 0.08 + (0.07 * Math.abs(delta)) / Math.PI;
        const pas = Math.max(14, Math.round(Math.abs(delta) / 0.045));
        ctx.strokeStyle = rgba(P.apricot, alphaLien * Math.min(ag.alpha, vous.alpha));
        ctx.beginPath();
        let commence = false;
        for (let i = 0; i <= pas * vous.progres; i += 1) {
          const u = i / pas;
          const a = ag.angle + delta * u;
          const d = lerp(1, vous.rr, u) + g * Math.sin(Math.PI * u);
          const q = pr([d * Math.cos(a), 0, d * Math.sin(a)]);
          if (Math.hypot(q.x - ag.q.x, q.y - ag.q.y) < ag.rayon + 3 * sf) continue;
          if (Math.hypot(q.x - vous.q.x, q.y - vous.q.y) < vous.rayon + 4 * sf) continue;
          pointsVous.push(q);
          etendre(q.x, q.y, 1.35 * sf + 2);
          if (!commence) {
            ctx.moveTo(q.x, q.y);
            commence = true;
          } else ctx.lineTo(q.x, q.y);
        }
        ctx.stroke();
      }
      ctx.setLineDash(SANS_TIRETS);
    };

    // Draw, back to front.
    etat.particules = 0;
    const derriere = agents.filter((a) => a.z < 0).sort((a, b) => a.q.profondeur - b.q.profondeur);
    const devant = agents.filter((a) => a.z >= 0).sort((a, b) => a.q.profondeur - b.q.profondeur);
    const arriere = () => {
      ctx.save();
      ctx.translate(ombre.x, ombre.y);
      ctx.scale(1, Math.max(0.3, Math.sin(p)));
      etendre(ombre.x, ombre.y, 2.1 * N + 2);
      suivre = false;
      halo(0, 0, 0, 2.1 * N, P.glow, 0.07 + 0.06 * energie);
      suivre = true;
      ctx.restore();
      derriere.forEach((ag) => dessinerLien(ag, 'trait'));
      derriere.forEach((ag) => dessinerLien(ag, 'flux'));
      derriere.forEach((ag) => dessinerAgent(ag, sf));
    };
    const coeur = (parties) => dessinerCoeur({
      C, N, sf, energie, cerclesExterieurs: true,
      placer: (d, a, hauteur) => pr([d * Math.cos(a), 0.17 + hauteur, d * Math.sin(a)]),
      ...parties,
    });
    const premierPlan = () => {
      devant.forEach((ag) => dessinerLien(ag, 'trait'));
      devant.forEach((ag) => dessinerLien(ag, 'flux'));
      dessinerLiensVous();
      // The "Vous" node takes its place among the front agents by depth.
      const premier = vous ? devant.findIndex((ag) => ag.q.profondeur > vous.q.profondeur) : -1;
      const apresVous = premier < 0 ? [] : devant.slice(premier);
      devant.slice(0, premier < 0 ? devant.length : premier).forEach((ag) => dessinerAgent(ag, sf));
      dessinerVous();
      apresVous.forEach((ag) => dessinerAgent(ag, sf));
    };

    // At rest, with every agent idle and settled and no label to show, a frame changes only the
    // core, the ring's glint and, by a fraction of a pixel, the drifting agents and their links.
    const auRepos = !r && etat.phase === 'rest' && (etat.phasePrec === 'rest' || tau >= 2) && etat.fermeture === null
      && !vous && (modeEtiquettes !== 'all') && agents.every((ag) => ag.look === 'idle' && ag.poids === 1 && ag.s === 1
        && ag.n.dying === null);
    if (auRepos && toilesPossibles()) {
      dessinerAuRepos({
        largeur, hauteur, cam, p, energie, derriere, devant, C, N, sf, alphas, largeurs, pointsAnneau: () => pointsAnneau(PIECES),
        anneau, arriere, coeur, premierPlan,
      });
      return;
    }
    etat.repos = null;
    effacer();
    ctx.setTransform(etat.taille.ratio, 0, 0, etat.taille.ratio, 0, 0);
    anneau(false);
    arriere();
    coeur();
    anneau(true);
    premierPlan();
    if (etiquettes) dessinerEtiquettes({ agents, vous, pointsVous, cam, C, N, boite, mode: modeEtiquettes, wComp, balayage });
    etat.sale = zoneAtteinte();
  }

  // ---- The large view at rest
  //
  // At rest a frame moves things by a few hundredths of a pixel. What lies behind and in front of
  // the core (the shadow, the links and the agents) is kept in a layer of its own, drawn again once
  // a node has drifted an eighth of a device pixel from where the layer shows it; the core without
  // its turning arcs is kept too, its radius taken to the nearest eighth of a device pixel; its arcs
  // turn by steps that keep their ends within an eighth of a device pixel of their place. A frame
  // then redraws only the boxes that change (the arcs', the core's body when its radius moved, its
  // glow once the radius moved a device pixel, the glint's), each through everything in the
  // drawing order: the ring behind, the layer behind, the core, the ring in front, the layer in
  // front. The engine takes whatever a stroke reaches as changed, clip or not, and a changed area
  // costs it the more the larger it is: what a box draws stays within it.

  const DERIVE_MAX = 0.125;

  // Whether canvases of its own can be drawn into here; without them every frame is drawn whole.
  const toilesPossibles = () => {
    if (etat.toilesPossibles === null) {
      try {
        etat.toilesPossibles = Boolean(doc.createElement('canvas').getContext('2d'));
      } catch {
        etat.toilesPossibles = false;
      }
    }
    return etat.toilesPossibles;
  };

  // A canvas of its own of `w` × `h` device pixels, emptied.
  const toile = (nom, w, h) => {
    const toiles = etat.toiles ?? (etat.toiles = {});
    let c = toiles[nom];
    if (!c) {
      const element = doc.createElement('canvas');
      c = toiles[nom] = { element, ctx: element.getContext('2d'), zone: null };
    }
    if (c.element.width !== w || c.element.height !== h) {
      // A new size empties the buffer.
      c.element.width = w;
      c.element.height = h;
    } else if (c.zone) {
      c.ctx.setTransform(1, 0, 0, 1, 0, 0);
      c.ctx.clearRect(c.zone.x - c.origine.x, c.zone.y - c.origine.y, c.zone.w, c.zone.h);
    }
    c.zone = null;
    return c;
  };

  // A box in CSS pixels as whole device pixels, one more on each side, within the canvas.
  const enPixels = (b, ratio) => {
    const x0 = Math.max(0, Math.floor(b.x0 * ratio) - 1);
    const y0 = Math.max(0, Math.floor(b.y0 * ratio) - 1);
    const x1 = Math.min(canvas.width, Math.ceil(b.x1 * ratio) + 1);
    const y1 = Math.min(canvas.height, Math.ceil(b.y1 * ratio) + 1);
    return x1 > x0 && y1 > y0 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
  };

  // Draws `etape` into `c`, whose pixel (0, 0) is the canvas's pixel `origine`; the frame's zone
  // takes in what it reaches, and `c.zone` is that reach in the canvas's pixels.
  const peindre = (c, origine, etape, ratio) => {
    const principal = ctx;
    const avant = [zx0, zy0, zx1, zy1];
    ctx = c.ctx;
    c.origine = origine;
    try {
      ctx.setTransform(ratio, 0, 0, ratio, -origine.x, -origine.y);
      repartirZone();
      etape();
      c.zone = zx1 > zx0 ? enPixels(zoneAtteinte(), ratio) : null;
    } finally {
      ctx = principal;
      [zx0, zy0, zx1, zy1] = [Math.min(avant[0], zx0), Math.min(avant[1], zy0), Math.max(avant[2], zx1), Math.max(avant[3], zy1)];
    }
  };

  // Lays what `c` holds within the canvas's pixels `px` on the canvas, pixel for pixel.
  const poser = (c, px, ratio) => {
    if (!c.zone) return;
    const x0 = Math.max(px.x, c.zone.x);
    const y0 = Math.max(px.y, c.zone.y);
    const x1 = Math.min(px.x + px.w, c.zone.x + c.zone.w);
    const y1 = Math.min(px.y + px.h, c.zone.y + c.zone.h);
    if (x1 <= x0 || y1 <= y0) return;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(c.element, x0 - c.origine.x, y0 - c.origine.y, x1 - x0, y1 - y0, x0, y0, x1 - x0, y1 - y0);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  };

  const unir = (a, b) => (a === null ? b : b === null ? a
    : { x0: Math.min(a.x0, b.x0), y0: Math.min(a.y0, b.y0), x1: Math.max(a.x1, b.x1), y1: Math.max(a.y1, b.y1) });
  const croise = (a, b) => a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
  const autour = (x, y, r) => ({ x0: x - r, y0: y - r, x1: x + r, y1: y + r });
  const ORIGINE = Object.freeze({ x: 0, y: 0 });

  function dessinerAuRepos(s) {
    const { ratio } = etat.taille;
    const P = etat.palette;
    const ordre = [...s.derriere, ...s.devant];
    const m = etat.repos;
    const tolere = DERIVE_MAX / ratio;
    const valide = m !== null && etat.sale !== null && m.cam === s.cam && m.palette === P && m.ratio === ratio
      && m.w === s.largeur && m.h === s.hauteur && m.p === s.p && m.energie === s.energie && m.icones === versionIcones
      && m.derriere === s.derriere.length && m.ordre.length === ordre.length
      && ordre.every((ag, i) => {
        const v = m.ordre[i];
        return v.n === ag.n && Math.abs(v.x - ag.q.x) <= tolere && Math.abs(v.y - ag.q.y) <= tolere
          && Math.abs(v.rayon - ag.rayon) <= tolere;
      });

    // The core's radius at this frame's pulse, to the step, and its arcs turned to the nearest step.
    const rayon = Math.round((s.N * pulsationCoeur().pulse * ratio) / DERIVE_MAX) * (DERIVE_MAX / ratio);
    const pasRotation = (2 * DERIVE_MAX) / (0.6 * rayon * ratio);
    const rotation = Math.round((0.3 * etat.t) / pasRotation) * pasRotation;
    const pulsation = { pulse: rayon / s.N, extra: 0, rotation };
    const boiteCoeur = autour(s.C.x, s.C.y, rayon * (2.5 + 1.1 * s.energie) + 2);
    // Its body and rings, out to the circle at 1.3 radii; beyond, only its faint glow, whose edge
    // the pulse moves by a pixel at most, a fraction of a step of 255.
    const boiteCorps = autour(s.C.x, s.C.y, 1.3 * rayon + s.sf + 2);
    const boiteArcs = autour(s.C.x, s.C.y, 0.6 * rayon + Math.max(0.8, s.sf) / 2 + 2);
    // The core kept aside serves while its radius, its place and its colours stay.
    const coeurFixe = () => {
      const c = etat.toiles?.coeur;
      const px = enPixels(boiteCoeur, ratio);
      const cle = [rayon, s.C.x, s.C.y, s.sf, s.energie, ratio];
      if (!c || !c.cle || c.palette !== P || c.cle.some((v, i) => v !== cle[i])) {
        if (!px) {
          if (c) c.zone = null;
          return;
        }
        peindre(toile('coeur', px.w, px.h), px, () => s.coeur({ parties: 'fixe', pulsation }), ratio);
        Object.assign(etat.toiles.coeur, { rayon, palette: P, cle });
      }
    };
    // The arcs only where they reach: the engine counts a stroke as changing the canvas wherever
    // it goes, clip or not.
    const coeur = (px, dedans = null) => {
      if (etat.toiles?.coeur) poser(etat.toiles.coeur, px, ratio);
      if (!dedans || croise(boiteArcs, dedans)) s.coeur({ parties: 'arcs', pulsation });
    };

    if (!valide) {
      effacer();
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      const tout = { x: 0, y: 0, w: canvas.width, h: canvas.height };
      s.anneau(false);
      peindre(toile('arriere', canvas.width, canvas.height), ORIGINE, s.arriere, ratio);
      poser(etat.toiles.arriere, tout, ratio);
      coeurFixe();
      coeur(tout);
      s.anneau(true);
      peindre(toile('avant', canvas.width, canvas.height), ORIGINE, s.premierPlan, ratio);
      poser(etat.toiles.avant, tout, ratio);
      etat.sale = zoneAtteinte();
      etat.repos = {
        cam: s.cam, palette: P, ratio, w: s.largeur, h: s.hauteur, p: s.p, energie: s.energie, icones: versionIcones,
        derriere: s.derriere.length, ordre: ordre.map((ag) => ({ n: ag.n, x: ag.q.x, y: ag.q.y, rayon: ag.rayon })),
        coeur: boiteCoeur, corps: boiteCorps, rayonHalo: rayon, arcs: boiteArcs, rotation,
        alphas: Float64Array.from(s.alphas), largeurs: Float64Array.from(s.largeurs),
      };
      return;
    }

    // The rest of the core changes only with its radius, its arcs with their angle.
    const pulsee = etat.toiles.coeur?.rayon !== rayon;
    coeurFixe();
    const boites = [];
    // The glow is drawn again once the radius is a device pixel from the one it shows.
    if (pulsee && Math.abs(rayon - m.rayonHalo) * ratio >= 1) {
      boites.push(unir(boiteCoeur, m.coeur));
      m.rayonHalo = rayon;
    } else if (pulsee) boites.push(unir(boiteCorps, m.corps));
    else if (rotation !== m.rotation) boites.push(unir(boiteArcs, m.arcs));
    // The ring's pieces whose alpha or width changed, with a piece on each side for the joins.
    const { xs, ys } = s.pointsAnneau();
    let boiteLueur = null;
    for (let k = 0; k < s.alphas.length; k += 1) {
      if (s.alphas[k] === m.alphas[k] && s.largeurs[k] === m.largeurs[k]) continue;
      const marge = Math.max(s.largeurs[k], m.largeurs[k]) + 2;
      for (let i = Math.max(0, k - 1); i <= Math.min(s.alphas.length, k + 2); i += 1) boiteLueur = unir(boiteLueur, autour(xs[i], ys[i], marge));
    }
    if (boiteLueur !== null) {
      if (boites.length > 0 && croise(boiteLueur, boites[0])) boites[0] = unir(boites[0], boiteLueur);
      else boites.push(boiteLueur);
    }
    // Each box taken to whole device pixels; one that reaches into the arcs takes them whole,
    // as they are stroked whole.
    const enCss = (px) => px && { x0: px.x / ratio, y0: px.y / ratio, x1: (px.x + px.w) / ratio, y1: (px.y + px.h) / ratio };
    const contient = (a, b) => a.x0 <= b.x0 && a.y0 <= b.y0 && a.x1 >= b.x1 && a.y1 >= b.y1;
    const surArcs = (b) => (croise(b, boiteArcs) && !contient(b, boiteArcs) ? enCss(enPixels(unir(b, boiteArcs), ratio)) : b);
    let aRedessiner = boites.map((b) => enCss(enPixels(b, ratio))).filter(Boolean).map(surArcs);
    // The glint's box and the core's, once they meet, are drawn as one.
    if (aRedessiner.length === 2 && croise(aRedessiner[0], aRedessiner[1])) aRedessiner = [surArcs(unir(aRedessiner[0], aRedessiner[1]))];
    for (const dedans of aRedessiner) {
      const px = { x: Math.round(dedans.x0 * ratio), y: Math.round(dedans.y0 * ratio) };
      px.w = Math.round(dedans.x1 * ratio) - px.x;
      px.h = Math.round(dedans.y1 * ratio) - px.y;
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.save();
      ctx.beginPath();
      ctx.rect(px.x, px.y, px.w, px.h);
      ctx.clip();
      ctx.clearRect(px.x, px.y, px.w, px.h);
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      // The engine counts a stroke as reaching ten half widths beyond its path with mitred joins,
      // half a width with round ones; the ring's joins turn by two degrees, where both look alike.
      ctx.lineJoin = 'round';
      s.anneau(false, dedans);
      poser(etat.toiles.arriere, px, ratio);
      if (croise(boiteCoeur, dedans)) coeur(px, dedans);
      s.anneau(true, dedans);
      poser(etat.toiles.avant, px, ratio);
      ctx.restore();
      etat.sale = unir(etat.sale, dedans);
    }
    m.coeur = boiteCoeur;
    m.corps = boiteCorps;
    m.arcs = boiteArcs;
    m.rotation = rotation;
    m.alphas.set(s.alphas);
    m.largeurs.set(s.largeurs);
  }

  // ---- Labels

  const couleurDeLegende = (look, P) => {
    switch (look) {
      case 'waiting': return mix(P.apricot, BLANC, 0.32);
      case 'done': return mix(P.mint, BLANC, 0.3);
      case 'error': return mix(P.coral, BLANC, 0.42);
      case 'idle': return mix(P.slate, BLANC, 0.55);
      default: return mix(P.glow, BLANC, 0.4);
    }
  };

  function dessinerEtiquettes({ agents, vous, pointsVous, cam, C, N, boite, mode, wComp, balayage }) {
    const P = etat.palette;
    const { v, sf } = cam;
    const u = etat.phase === 'understanding' ? 1 - wComp : 1;
    if (u <= 0.01) return;
    const effectif = mode === 'auto' ? (etat.phase === 'rest' ? 'active' : 'all') : mode;
    const candidats = [];
    if (vous && vous.alpha > 0.01) {
      candidats.push({ vous: true, q: vous.q, rayon: vous.rayon, alpha: vous.alpha, label: 'Vous', caption: vous.fermeture ? 'accord donné' : 'votre accord', prio: 20, look: 'vous', facteur: 1 });
    }
    for (const ag of agents) {
      if (ag.alpha <= 0.01) continue;
      if (effectif === 'active' && ag.look === 'idle') continue;
      const facteur = etat.phase === 'planning' ? smoothstep((ag.revele - 0.45) / 0.4) : 1;
      candidats.push({ q: ag.q, rayon: ag.rayon, alpha: ag.alpha, label: ag.n.label, caption: ag.n.caption, prio: PRIORITES[ag.look], look: ag.look, facteur, id: ag.n.id });
    }
    candidats.sort((a, b) => b.prio - a.prio || b.q.profondeur - a.q.profondeur);
    // The two fonts are built again only when the scale or the face changes.
    if (!etat.polices || etat.polices.v !== v || etat.polices.police !== P.police) {
      etat.polices = { v, police: P.police, titre: `600 ${11 * v}px ${P.police}`, petit: `500 ${10 * v}px ${P.police}` };
    }
    const { titre, petit } = etat.polices;
    const mesurerTitre = (x) => mesurer(titre, x);
    const mesurerPetit = (x) => mesurer(petit, x);
    const fondPastille = rgba(mix(P.night, NOIR, 0.3), 0.8);
    const lh1 = Math.round(13.75 * v);
    const lh2 = Math.round(13 * v);
    const padX = 7 * v;
    const padY = 3.5 * v;
    const maxL = 156 * v;
    const places = [];
    const obstacles = [{ x0: C.x - (1.3 * N + 2), y0: C.y - (1.3 * N + 2), x1: C.x + 1.3 * N + 2, y1: C.y + 1.3 * N + 2, poids: 20 }];
    if (1.6 * balayage < 0.5) {
      pointsVous.forEach((q, i) => {
        if (i % 3 === 0) obstacles.push({ x0: q.x - 3.5 * sf, y0: q.y - 3.5 * sf, x1: q.x + 3.5 * sf, y1: q.y + 3.5 * sf, poids: 10 });
      });
    }
    // Every node drawn is in the way, labelled or not.
    const enVue = agents.filter((ag) => ag.alpha > 0.01).map((ag) => ({ q: ag.q, rayon: ag.rayon, large: ag.look === 'waiting' || ag.look === 'acting' }));
    if (vous && vous.alpha > 0.01) enVue.push({ q: vous.q, rayon: vous.rayon, large: true });
    for (const c of enVue) {
      const marge = c.large ? c.rayon + 6 * sf : c.rayon + 2;
      obstacles.push({ x0: c.q.x - marge, y0: c.q.y - marge, x1: c.q.x + marge, y1: c.q.y + marge, poids: 12, centre: c.q });
    }
    let avecLegende = 0;
    // The area that the box x0, y0, x1, y1 shares with `b`.
    const recouvrement = (x0, y0, x1, y1, b) => Math.max(0, Math.min(x1, b.x1) - Math.max(x0, b.x0)) * Math.max(0, Math.min(y1, b.y1) - Math.max(y0, b.y0));
    // Without reduced motion frames always run, and the drift alone must not make labels hop.
    const memoire = !etat.reduit;
    for (const c of candidats) {
      const largeurTexte = maxL - 2 * padX;
      const titreTexte = couper(c.label ?? '', largeurTexte, mesurerTitre);
      let lignes = [];
      const veutLegende = c.caption && (c.vous || (c.look !== 'idle' && c.look !== 'ready'));
      if (veutLegende && (c.vous || avecLegende < 3)) lignes = envelopper(c.caption, largeurTexte, mesurerPetit, 2);
      const cle = c.id ?? 'vous';
      // Where the label stood at the last frame.
      const avant = etat.places.get(cle);
      // Each place tried is scored from plain numbers: only a better one is kept as an object.
      const evaluer = (lignesL) => {
        let large = mesurer(titre, titreTexte);
        for (let i = 0; i < lignesL.length; i += 1) large = Math.max(large, mesurer(petit, lignesL[i]));
        const w = Math.min(maxL, large + 2 * padX);
        const h = lh1 + lignesL.length * lh2 + 2 * padY;
        const ecart = 5 * v + (c.vous ? 2 * sf : c.look === 'waiting' || c.look === 'acting' ? 5 * sf : 0);
        const dehors = c.q.x < boite.x + boite.w / 2 ? -1 : 1;
        const cotes = c.vous ? COTES_VOUS : c.q.y < C.y ? COTES_DESSUS : COTES_DESSOUS;
        let meilleur = null;
        for (let ic = 0; ic < cotes.length; ic += 1) {
          if (meilleur && meilleur.score < 40 * ic) continue;
          const cote = cotes[ic];
          const liste = ic < 2 ? DECALAGES : DECALAGES_VERTICAUX;
          for (let inu = 0; inu < liste.length; inu += 1) {
            const dx = liste[inu][0];
            const dy = liste[inu][1];
            let x;
            let y;
            if (cote === 'bas') { x = c.q.x - w / 2 + dx * v; y = c.q.y + c.rayon + ecart - dy * v; }
            else if (cote === 'haut') { x = c.q.x - w / 2 + dx * v; y = c.q.y - c.rayon - ecart - h + dy * v; }
            else {
              const s = cote === 'dehors' ? dehors : -dehors;
              x = s > 0 ? c.q.x + c.rayon + ecart : c.q.x - c.rayon - ecart - w;
              y = c.q.y - h / 2 + dy * v;
            }
            x = clamp(x, boite.x + 6 * v, boite.x + boite.w - 6 * v - w);
            const x1 = x + w;
            const y1 = y + h;
            let score = 40 * ic + 6 * inu;
            if (y < boite.y + 6 * v || y + h > boite.y + boite.h - 6 * v) score += 100000;
            if (memoire && avant && Math.hypot(avant.x - x, avant.y - y) > 4 * v) score += 70;
            for (let io = 0; io < obstacles.length; io += 1) {
              const ob = obstacles[io];
              if (ob.centre === c.q) continue;
              score += recouvrement(x, y, x1, y1, ob) * ob.poids;
            }
            for (let ip = 0; ip < places.length; ip += 1) score += 8 * recouvrement(x, y, x1, y1, places[ip]);
            if (!meilleur || score < meilleur.score) meilleur = { score, r: { x0: x, y0: y, x1, y1 }, w, h };
          }
        }
        return meilleur;
      };
      let choix = evaluer(lignes);
      if (lignes.length > 0 && choix.score > 220) {
        if (lignes.length === 1) {
          const deux = equilibrer(lignes[0], mesurerPetit);
          const autre = evaluer(deux);
          if (deux.length === 2 && autre.score <= choix.score - 30) {
            choix = autre;
            lignes = deux;
          }
        }
        if (choix.score > 220) {
          const sans = evaluer([]);
          if (sans.score <= choix.score - 160) {
            choix = sans;
            lignes = [];
          }
        }
      }
      if (lignes.length > 0 && !c.vous) avecLegende += 1;
      places.push(choix.r);
      if (avant) {
        avant.x = choix.r.x0;
        avant.y = choix.r.y0;
      } else etat.places.set(cle, { x: choix.r.x0, y: choix.r.y0 });
      // The pill.
      const a = c.alpha * c.facteur * (0.84 + 0.16 * c.q.profondeur) * u * (c.look === 'idle' ? 0.8 : 1);
      if (a <= 0.01) continue;
      ctx.save();
      ctx.globalAlpha = clamp(a);
      const { x0, y0 } = choix.r;
      etendre(x0, y0, 2 + 2 * v);
      etendre(x0 + choix.w, y0 + choix.h, 2 + 2 * v);
      const rayon = lignes.length > 0 ? 8 * v : choix.h / 2;
      ctx.beginPath();
      ctx.roundRect?.(x0, y0, choix.w, choix.h, rayon);
      ctx.fillStyle = fondPastille;
      ctx.fill();
      ctx.strokeStyle = rgba(BLANC, 0.08);
      ctx.lineWidth = 1;
      ctx.stroke();
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.font = titre;
      ctx.fillStyle = rgba(BLANC, 1);
      ctx.fillText(titreTexte, x0 + choix.w / 2, y0 + padY + lh1 / 2);
      const fermant = c.vous && balayage > 0 && c.caption === 'accord donné';
      // "Vous" takes the colour of an approval awaited, then of one given.
      const couleurLegende = couleurDeLegende(c.vous ? (fermant ? 'done' : 'waiting') : c.look, P);
      ctx.font = petit;
      ctx.fillStyle = rgba(couleurLegende, 1);
      for (let i = 0; i < lignes.length; i += 1) ctx.fillText(lignes[i], x0 + choix.w / 2, y0 + padY + lh1 + lh2 * i + lh2 / 2);
      ctx.restore();
    }
  }

  // ---- The bar

  function dessinerBarre(largeur, hauteur) {
    const P = etat.palette;
    const c = clamp(hauteur / 56, 0.7, 2);
    const m = hauteur / 2;
    const t = etat.t;
    const r = etat.reduit;
    const tau = t - etat.depuisPhase;
    const energie = lerp(ENERGIES[etat.phasePrec] ?? 0.18, ENERGIES[etat.phase], smoothstep(tau / (r ? 0.25 : 0.8)));
    const ox = 27 * c;
    const oy = m + 2.6 * c;
    const rx = 16.96 * c;
    const ry = 9.54 * c;
    const { balayage, I } = fermetureEnCours();
    // Neighbouring pieces of equal alpha and width are stroked as one line.
    const pieces = (avant) => {
      let courant = null;
      const tracer = () => {
        if (courant) ctx.stroke();
        courant = null;
      };
      for (let k = 0; k < 72; k += 1) {
        const a0 = Math.PI / 2 + (ARC_TOTAL * k) / 72;
        const a1 = Math.PI / 2 + (ARC_TOTAL * (k + 1)) / 72;
        const am = (a0 + a1) / 2;
        if ((Math.sin(am) >= 0) !== avant) {
          tracer();
          continue;
        }
        const w = 0.5 + 0.5 * Math.sin(am);
        const a = Math.round(((0.3 + 0.4 * w) * lerp(0.9, 1.1, energie) + 0.3 * I) * 40) / 40;
        const l = Math.round((1 + 0.75 * w) * c * 8) / 8;
        if (!courant || courant.a !== a || courant.l !== l) {
          tracer();
          courant = { a, l };
          ctx.strokeStyle = rgba(P.ring, a);
          ctx.lineWidth = l;
          ctx.beginPath();
          ctx.moveTo(ox + rx * Math.cos(a0), oy + ry * Math.sin(a0));
        }
        ctx.lineTo(ox + rx * Math.cos(a1), oy + ry * Math.sin(a1));
      }
      tracer();
    };
    pieces(false);
    const cy = oy - 5.3 * c;
    // The strip has no room for perspective: the sparks lie flat around the core.
    dessinerCoeur({
      C: { x: ox, y: cy }, N: 6.36 * c, sf: 0.6 * c, energie, cerclesExterieurs: false,
      placer: (d, a) => ({ x: ox + 12 * c * d * Math.cos(a), y: cy + 12 * c * d * Math.sin(a), f: 1 }),
    });
    pieces(true);
    if (I > 0) {
      // The closing arcs grow from both ends of the mini orbit into its opening.
      ctx.lineCap = 'round';
      ctx.strokeStyle = rgba(P.mint, 0.95 * I);
      ctx.lineWidth = 1.7 * c;
      for (const [depart, sens] of [[Math.PI / 2, -1], [Math.PI / 2 + ARC_TOTAL, 1]]) {
        ctx.beginPath();
        for (let k = 0; k <= 10; k += 1) {
          const a = depart + (sens * balayage * (Math.PI / 6) * k) / 10;
          if (k === 0) ctx.moveTo(ox + rx * Math.cos(a), oy + ry * Math.sin(a));
          else ctx.lineTo(ox + rx * Math.cos(a), oy + ry * Math.sin(a));
        }
        ctx.stroke();
      }
      ctx.lineCap = 'butt';
    }
    const vous = o.youNode !== false ? apparitionVous(etat.vous, t, r) : null;
    if (vous) {
      const x = ox + vous.rr * rx * Math.cos(OUVERTURE);
      const y = oy + vous.rr * ry * Math.sin(OUVERTURE);
      const teinte = mix(P.apricot, P.mint, balayage * I);
      ctx.save();
      ctx.globalAlpha = vous.alpha;
      ctx.fillStyle = rgba(P.deep);
      ctx.beginPath();
      ctx.arc(x, y, 3.4 * c, 0, TAU);
      ctx.fill();
      ctx.fillStyle = rgba(P.apricot);
      ctx.beginPath();
      ctx.arc(x, y, 2.6 * c, 0, TAU);
      ctx.fill();
      const a0 = r ? -Math.PI / 2 + 0.62 : (TAU * t) / 9;
      const ecart = 1.25 * (1 - balayage);
      cercle(x, y, 5 * c, rgba(teinte), 1.25 * c, a0 + ecart / 2, a0 + TAU - ecart / 2);
      ctx.restore();
    }

    // Row of nodes.
    const tous = vivants();
    const montres = ['rest', 'planning', 'understanding'].includes(etat.phase) ? tous : tous.filter((n) => n.state !== 'idle');
    const primaire = statut();
    const second = o.statusText === undefined ? texteSecondaire(modele(), primaire) : { texte: '', ton: 'idle' };
    const droite = o.chevron ? 32 * c : 12 * c;
    const placeStatut = primaire ? Math.min(190 * c, mesurer(`600 ${13 * c}px ${P.police}`, primaire) + 4 * c) : 0;
    const cases = clamp(Math.floor((largeur - droite - placeStatut - 58.96 * c - 8.5 * c - 12 * c) / (24 * c)) + 1, 2, 6);
    let rangee = montres;
    let reste = 0;
    if (montres.length > cases) {
      const gardes = [...montres].map((n, i) => ({ n, i })).sort((a, b) => PRIORITES[allure(b.n.state, etat.phase)] - PRIORITES[allure(a.n.state, etat.phase)] || a.i - b.i).slice(0, cases - 1);
      rangee = gardes.sort((a, b) => a.i - b.i).map((x) => x.n);
      reste = montres.length - rangee.length;
    }
    const xFin = 58.96 * c + 24 * c * Math.max(0, rangee.length - 1);
    if (rangee.length > 0) {
      const g = ctx.createLinearGradient(48.96 * c, m, xFin, m);
      g.addColorStop(0, rgba(P.glow, 0.3));
      g.addColorStop(1, rgba(P.glow, 0.08));
      ctx.strokeStyle = g;
      ctx.lineWidth = c;
      ctx.beginPath();
      ctx.moveTo(48.96 * c, m);
      ctx.lineTo(xFin, m);
      ctx.stroke();
    }
    // Three glows run along the line while the row is at work, a third of a cycle apart.
    const auTravail = rangee.some((n) => n.state === 'thinking' || n.state === 'acting');
    const parcourue = !r && rangee.length > 0
      && (etat.phase === 'planning' || (etat.phase === 'executing' && auTravail));
    if (parcourue) {
      for (let k = 0; k < 3; k += 1) {
        const u = (t * 0.28 + k / 3) % 1;
        lueur(lerp(48.96 * c, xFin, u), m, 5.2 * c, P.glow, 0.8 * Math.sin(Math.PI * u));
      }
    }
    // The row stands in front: its nodes are neither darkened nor blurred by depth.
    rangee.forEach((n, i) => {
      const look = allure(n.state, etat.phase);
      const lookPrec = n.prev !== null ? allure(n.prev, etat.phase) : look;
      dessinerAgent({
        n, q: { x: 58.96 * c + 24 * c * i, y: m, profondeur: 1 }, rayon: 8.5 * c,
        alpha: n.born === -Infinity ? 1 : clamp((t - n.born) / (r ? 0.2 : 0.4)),
        look, lookPrec, poids: lookPrec !== look ? poidsNouvelEtat(t - n.since, r) : 1,
      }, 0.62 * c);
    });
    let xTexte = rangee.length > 0 ? xFin + 8.5 * c + 12 * c : 48.96 * c;
    if (reste > 0) {
      ctx.font = `600 ${10.5 * c}px ${P.police}`;
      ctx.fillStyle = rgba(P.textSoft, 0.9);
      ctx.textBaseline = 'middle';
      ctx.textAlign = 'left';
      const plus = `+${reste}`;
      ctx.fillText(plus, xTexte - 6 * c, m);
      xTexte += mesurer(ctx.font, plus) + 4 * c;
    }
    const place = largeur - droite - xTexte;
    if (place >= 40 && primaire) {
      ctx.textAlign = 'left';
      ctx.textBaseline = 'middle';
      const f1 = `600 ${13 * c}px ${P.police}`;
      const f2 = `500 ${11.5 * c}px ${P.police}`;
      const t1 = couper(primaire, place, (x) => mesurer(f1, x));
      ctx.font = f1;
      ctx.fillStyle = rgba(BLANC, 1);
      if (second.texte) {
        ctx.fillText(t1, xTexte, m - 8 * c);
        ctx.font = f2;
        const ton = { waiting: mix(P.apricot, BLANC, 0.32), error: mix(P.coral, BLANC, 0.42), done: mix(P.mint, BLANC, 0.3) }[second.ton] ?? mix(P.glow, BLANC, 0.45);
        ctx.fillStyle = rgba(ton, 1);
        ctx.fillText(couper(second.texte, place, (x) => mesurer(f2, x)), xTexte, m + 9 * c);
      } else {
        ctx.fillText(t1, xTexte, m);
      }
    }
    if (o.chevron) dessinerIcone(ctx, 'chevron-up', largeur - 22 * c, m, 16 * c, rgba(BLANC, 0.62), 1.6 * c);
  }

  // What ends with time alone is let go before each drawing, whichever the variant.
  const solder = () => {
    const t = etat.t;
    for (const n of etat.noeuds.values()) {
      if (n.dying !== null && t - n.dying > 0.5) {
        etat.noeuds.delete(n.id);
        etat.places.delete(n.id);
      }
    }
    if (etat.fermeture !== null && fermeture(t - etat.fermeture, etat.reduit).finie) etat.fermeture = null;
    if (etat.vous.depuis !== null && apparitionVous(etat.vous, t, etat.reduit) === null) {
      etat.vous = { depuis: null, fin: null, validee: false };
    }
  };

  const fermetureEnCours = () =>
    (etat.fermeture !== null ? fermeture(etat.t - etat.fermeture, etat.reduit) : { balayage: 0, I: 0, finie: true });

  // Clears what the last frame drew (the whole canvas after a resize), with the identity
  // transform in force, and starts the zone of the frame to come.
  const effacer = () => {
    const { ratio } = etat.taille;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    const sale = etat.sale;
    if (sale === null) ctx.clearRect(0, 0, canvas.width, canvas.height);
    else if (sale.x1 > sale.x0 && sale.y1 > sale.y0) {
      const px = enPixels(sale, ratio);
      if (px) ctx.clearRect(px.x, px.y, px.w, px.h);
    }
    repartirZone();
    etat.sale = { x0: 0, y0: 0, x1: 0, y1: 0 };
  };

  function dessiner() {
    if (!ctx || etat.detruit) return;
    solder();
    const { w, h, ratio } = etat.taille;
    if (w <= 0 || h <= 0) {
      effacer();
      etat.repos = null;
      return;
    }
    if (o.variant === 'bar') {
      // The bar is a strip: it is cleared whole.
      effacer();
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      dessinerBarre(w, h);
      etat.sale = null;
    } else {
      // The large view clears what it draws again itself.
      dessinerHero(w, h);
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

const ARC_TOTAL = (5 * Math.PI) / 3;

export const KeloGraph = Object.freeze({ version: VERSION, create: creer, registerIcon });

// The page's components reach the mark as a global too, loaded with the page before them.
globalThis.KeloGraph = KeloGraph;
