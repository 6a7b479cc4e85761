// The activity bar: a mini orbit with its core, the "Vous" mark while an approval waits, the row of
// agents along a line, the status texts and the chevron.
import { BLANC, ENERGIES, OUVERTURE, PRIORITES, allure, apparitionVous, clamp, lerp, mix, poidsNouvelEtat, rgba, smoothstep } from './calculs.js';
import { dessinerAgent } from './agents.js';
import { ARC_TOTAL } from './anneau.js';
import { dessinerCoeur, pulsationCoeur } from './coeur.js';
import { ORIGINE, autour, croise, effacer, enPixels, peindre, poser, redessinerDans, toile, toilesPossibles, unir } from './couches.js';
import { fermetureEnCours, vivants } from './horloge.js';
import { dessinerIcone, versionIcones } from './icones.js';
import { TAU, cercle, lueur, mesurer } from './pinceau.js';
import { DERIVE_MAX } from './repos.js';
import { couper, texteSecondaire } from './textes.js';

const DUREE_VALIDE = 2.4;

// The bar `largeur` × `hauteur` CSS pixels at this frame: its parts in the drawing order, each a
// step of its own, and what tells whether only its core and the "Vous" ring move.
function vueBarre(d, largeur, hauteur) {
  const { etat, o } = d;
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
  const { balayage, I } = fermetureEnCours(etat);
  // Neighbouring pieces of equal alpha and width are stroked as one line.
  const pieces = (avant) => {
    let courant = null;
    const tracer = () => {
      if (courant) d.ctx.stroke();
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
        d.ctx.strokeStyle = rgba(P.ring, a);
        d.ctx.lineWidth = l;
        d.ctx.beginPath();
        d.ctx.moveTo(ox + rx * Math.cos(a0), oy + ry * Math.sin(a0));
      }
      d.ctx.lineTo(ox + rx * Math.cos(a1), oy + ry * Math.sin(a1));
    }
    tracer();
  };
  const cy = oy - 5.3 * c;
  const C = { x: ox, y: cy };
  const N = 6.36 * c;
  const sf = 0.6 * c;
  // The strip has no room for perspective: the sparks lie flat around the core.
  const coeur = (parties) => dessinerCoeur(d, {
    C, N, sf, energie, cerclesExterieurs: false,
    placer: (dist, a) => ({ x: ox + 12 * c * dist * Math.cos(a), y: cy + 12 * c * dist * Math.sin(a), f: 1 }),
    ...parties,
  });
  const vous = o.youNode !== false ? apparitionVous(etat.vous, t, r) : null;
  const xVous = vous ? ox + vous.rr * rx * Math.cos(OUVERTURE) : 0;
  const yVous = vous ? oy + vous.rr * ry * Math.sin(OUVERTURE) : 0;
  // The front half of the mini orbit, its closing arcs and the "Vous" mark but its turning ring.
  const avant = () => {
    pieces(true);
    if (I > 0) {
      // The closing arcs grow from both ends of the mini orbit into its opening.
      d.ctx.lineCap = 'round';
      d.ctx.strokeStyle = rgba(P.mint, 0.95 * I);
      d.ctx.lineWidth = 1.7 * c;
      for (const [depart, sens] of [[Math.PI / 2, -1], [Math.PI / 2 + ARC_TOTAL, 1]]) {
        d.ctx.beginPath();
        for (let k = 0; k <= 10; k += 1) {
          const a = depart + (sens * balayage * (Math.PI / 6) * k) / 10;
          if (k === 0) d.ctx.moveTo(ox + rx * Math.cos(a), oy + ry * Math.sin(a));
          else d.ctx.lineTo(ox + rx * Math.cos(a), oy + ry * Math.sin(a));
        }
        d.ctx.stroke();
      }
      d.ctx.lineCap = 'butt';
    }
    if (vous) {
      d.ctx.save();
      d.ctx.globalAlpha = vous.alpha;
      d.ctx.fillStyle = rgba(P.deep);
      d.ctx.beginPath();
      d.ctx.arc(xVous, yVous, 3.4 * c, 0, TAU);
      d.ctx.fill();
      d.ctx.fillStyle = rgba(P.apricot);
      d.ctx.beginPath();
      d.ctx.arc(xVous, yVous, 2.6 * c, 0, TAU);
      d.ctx.fill();
      d.ctx.restore();
    }
  };
  // The "Vous" ring, turning once every 9 seconds (`a0` its angle when given).
  const angleVous = r ? -Math.PI / 2 + 0.62 : (TAU * t) / 9;
  const anneauVous = (a0 = angleVous) => {
    if (!vous) return;
    const teinte = mix(P.apricot, P.mint, balayage * I);
    d.ctx.save();
    d.ctx.globalAlpha = vous.alpha;
    const ecart = 1.25 * (1 - balayage);
    cercle(d, xVous, yVous, 5 * c, rgba(teinte), 1.25 * c, a0 + ecart / 2, a0 + TAU - ecart / 2);
    d.ctx.restore();
  };

  // Row of nodes.
  const tous = vivants(etat);
  const montres = ['rest', 'planning', 'understanding'].includes(etat.phase) ? tous : tous.filter((n) => n.state !== 'idle');
  const primaire = d.statut();
  const second = o.statusText === undefined ? texteSecondaire(d.modele(), primaire) : { texte: '', ton: 'idle' };
  const droite = o.chevron ? 32 * c : 12 * c;
  const placeStatut = primaire ? Math.min(190 * c, mesurer(d, `600 ${13 * c}px ${P.police}`, primaire) + 4 * c) : 0;
  const cases = clamp(Math.floor((largeur - droite - placeStatut - 58.96 * c - 8.5 * c - 12 * c) / (24 * c)) + 1, 2, 6);
  let rangee = montres;
  let reste = 0;
  if (montres.length > cases) {
    const gardes = [...montres].map((n, i) => ({ n, i })).sort((a, b) => PRIORITES[allure(b.n.state, etat.phase)] - PRIORITES[allure(a.n.state, etat.phase)] || a.i - b.i).slice(0, cases - 1);
    rangee = gardes.sort((a, b) => a.i - b.i).map((x) => x.n);
    reste = montres.length - rangee.length;
  }
  const xFin = 58.96 * c + 24 * c * Math.max(0, rangee.length - 1);
  // Three glows run along the line while the row is at work, a third of a cycle apart.
  const auTravail = rangee.some((n) => n.state === 'thinking' || n.state === 'acting');
  const parcourue = !r && rangee.length > 0
    && (etat.phase === 'planning' || (etat.phase === 'executing' && auTravail));
  const noeuds = rangee.map((n, i) => {
    const look = allure(n.state, etat.phase);
    const lookPrec = n.prev !== null ? allure(n.prev, etat.phase) : look;
    return {
      n, q: { x: 58.96 * c + 24 * c * i, y: m, profondeur: 1 }, rayon: 8.5 * c,
      alpha: n.born === -Infinity ? 1 : clamp((t - n.born) / (r ? 0.2 : 0.4)),
      look, lookPrec, poids: lookPrec !== look ? poidsNouvelEtat(t - n.since, r) : 1,
    };
  });
  // The row, its line, its count of nodes left out, the texts and the chevron.
  const droiteDeLaVue = () => {
    if (rangee.length > 0) {
      const g = d.ctx.createLinearGradient(48.96 * c, m, xFin, m);
      g.addColorStop(0, rgba(P.glow, 0.3));
      g.addColorStop(1, rgba(P.glow, 0.08));
      d.ctx.strokeStyle = g;
      d.ctx.lineWidth = c;
      d.ctx.beginPath();
      d.ctx.moveTo(48.96 * c, m);
      d.ctx.lineTo(xFin, m);
      d.ctx.stroke();
    }
    if (parcourue) {
      for (let k = 0; k < 3; k += 1) {
        const u = (t * 0.28 + k / 3) % 1;
        lueur(d, lerp(48.96 * c, xFin, u), m, 5.2 * c, P.glow, 0.8 * Math.sin(Math.PI * u));
      }
    }
    // The row stands in front: its nodes are neither darkened nor blurred by depth.
    noeuds.forEach((ag) => dessinerAgent(d, ag, 0.62 * c));
    let xTexte = rangee.length > 0 ? xFin + 8.5 * c + 12 * c : 48.96 * c;
    if (reste > 0) {
      d.ctx.font = `600 ${10.5 * c}px ${P.police}`;
      d.ctx.fillStyle = rgba(P.textSoft, 0.9);
      d.ctx.textBaseline = 'middle';
      d.ctx.textAlign = 'left';
      const plus = `+${reste}`;
      d.ctx.fillText(plus, xTexte - 6 * c, m);
      xTexte += mesurer(d, d.ctx.font, plus) + 4 * c;
    }
    const place = largeur - droite - xTexte;
    if (place >= 40 && primaire) {
      d.ctx.textAlign = 'left';
      d.ctx.textBaseline = 'middle';
      const f1 = `600 ${13 * c}px ${P.police}`;
      const f2 = `500 ${11.5 * c}px ${P.police}`;
      const t1 = couper(primaire, place, (x) => mesurer(d, f1, x));
      d.ctx.font = f1;
      d.ctx.fillStyle = rgba(BLANC, 1);
      if (second.texte) {
        d.ctx.fillText(t1, xTexte, m - 8 * c);
        d.ctx.font = f2;
        const ton = { waiting: mix(P.apricot, BLANC, 0.32), error: mix(P.coral, BLANC, 0.42), done: mix(P.mint, BLANC, 0.3) }[second.ton] ?? mix(P.glow, BLANC, 0.45);
        d.ctx.fillStyle = rgba(ton, 1);
        d.ctx.fillText(couper(second.texte, place, (x) => mesurer(d, f2, x)), xTexte, m + 9 * c);
      } else {
        d.ctx.fillText(t1, xTexte, m);
      }
    }
    if (o.chevron) dessinerIcone(d.ctx, 'chevron-up', largeur - 22 * c, m, 16 * c, rgba(BLANC, 0.62), 1.6 * c);
  };

  // Settled: no closing, no glow along the line, the energy and the core's ring of "done" over,
  // every node of the row in a look that stands still, faded in and past its crossfade, the
  // "Vous" mark arrived, and no validation being told.
  const fixe = (ag) => ag.alpha === 1 && ag.poids === 1
    && (ag.look === 'idle' || ag.look === 'waiting' || ag.look === 'error' || (ag.look === 'done' && t - ag.n.since >= 0.9));
  const pose = !r && etat.fermeture === null && !parcourue && tau >= 1.4
    && etat.phase !== 'understanding' && etat.phase !== 'planning' && noeuds.every(fixe)
    && (vous === null || (etat.vous.fin === null && t - etat.vous.depuis >= 0.9))
    && !(etat.validation && t - etat.validation.t < DUREE_VALIDE);
  return {
    c, C, N, sf, energie, vous, xVous, yVous, angleVous, pose,
    // What the layers show: they serve while it stays.
    palette: P,
    cle: [largeur, hauteur, etat.taille.ratio, etat.phase, energie, versionIcones(), primaire, second.texte, second.ton,
      reste, vous !== null, ...noeuds.map((ag) => `${ag.n.id}:${ag.look}`)].join('|'),
    arriere: () => pieces(false), coeur, avant, anneauVous, droite: droiteDeLaVue,
  };
}

// The bar drawn whole, or once it has settled through the layers kept aside: then a frame redraws
// only the box of what moved (the core when its radius moved by a step, its arcs and the "Vous"
// ring when they turned by one), through everything in the drawing order.
export function dessinerBarre(d, largeur, hauteur) {
  const { etat } = d;
  const vue = vueBarre(d, largeur, hauteur);
  const { ratio } = etat.taille;
  if (vue.pose && toilesPossibles(d)) {
    dessinerBarreAuRepos(d, vue);
    return;
  }
  etat.reposBarre = null;
  // The bar is a strip: it is cleared whole.
  etat.sale = null;
  effacer(d);
  d.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  vue.arriere();
  vue.coeur();
  vue.avant();
  vue.anneauVous();
  vue.droite();
  etat.sale = null;
}

function dessinerBarreAuRepos(d, vue) {
  const { etat } = d;
  const { ratio } = etat.taille;
  const m = etat.reposBarre;
  // The core's radius to the step, its arcs and the "Vous" ring turned to the nearest step: their
  // ends stay within an eighth of a device pixel of their place.
  const rayon = Math.round((vue.N * pulsationCoeur(etat).pulse * ratio) / DERIVE_MAX) * (DERIVE_MAX / ratio);
  const pasArcs = (2 * DERIVE_MAX) / (0.6 * rayon * ratio);
  const rotation = Math.round((0.3 * etat.t) / pasArcs) * pasArcs;
  const pasVous = (2 * DERIVE_MAX) / (5 * vue.c * ratio);
  const angleVous = Math.round(vue.angleVous / pasVous) * pasVous;
  const pulsation = { pulse: rayon / vue.N, extra: 0, rotation };
  const boiteCoeur = autour(vue.C.x, vue.C.y, rayon * (2.5 + 1.1 * vue.energie) + 2);
  const boiteArcs = autour(vue.C.x, vue.C.y, 0.6 * rayon + Math.max(0.8, vue.sf) / 2 + 2);
  const boiteVous = vue.vous ? autour(vue.xVous, vue.yVous, 5 * vue.c + 1.25 * vue.c / 2 + 2) : null;
  const coeurFixe = () => {
    const c = etat.toiles?.barreCoeur;
    if (c && c.rayon === rayon && c.cle === vue.cle && c.palette === vue.palette) return;
    const px = enPixels(d, boiteCoeur, ratio);
    if (!px) {
      if (c) c.zone = null;
      return;
    }
    peindre(d, toile(d, 'barreCoeur', px.w, px.h), px, () => vue.coeur({ parties: 'fixe', pulsation }), ratio);
    Object.assign(etat.toiles.barreCoeur, { rayon, cle: vue.cle, palette: vue.palette });
  };
  const toutes = (px, dedans) => {
    poser(d, etat.toiles.barreArriere, px, ratio);
    if (croise(boiteCoeur, dedans)) {
      poser(d, etat.toiles.barreCoeur, px, ratio);
      if (croise(boiteArcs, dedans)) vue.coeur({ parties: 'arcs', pulsation });
    }
    poser(d, etat.toiles.barreAvant, px, ratio);
    if (boiteVous && croise(boiteVous, dedans)) vue.anneauVous(angleVous);
    poser(d, etat.toiles.barreDroite, px, ratio);
  };

  const valide = m !== null && etat.sale !== null && m.cle === vue.cle && m.palette === vue.palette;
  if (!valide) {
    etat.sale = null;
    effacer(d);
    const { width: w, height: h } = d.canvas;
    d.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const tout = { x: 0, y: 0, w, h };
    // The bar's strokes and texts do not tell their reach: its layers are laid whole.
    for (const [nom, etape] of [['barreArriere', vue.arriere], ['barreAvant', vue.avant], ['barreDroite', vue.droite]]) {
      peindre(d, toile(d, nom, w, h), ORIGINE, etape, ratio);
      etat.toiles[nom].zone = tout;
    }
    coeurFixe();
    toutes(tout, { x0: 0, y0: 0, x1: w / ratio, y1: h / ratio });
    etat.sale = { x0: 0, y0: 0, x1: w / ratio, y1: h / ratio };
    etat.reposBarre = { cle: vue.cle, palette: vue.palette, rayon, rotation, angleVous, coeur: boiteCoeur, vous: boiteVous };
    return;
  }
  let boite = null;
  if (rayon !== m.rayon) boite = unir(boiteCoeur, m.coeur);
  if (rotation !== m.rotation) boite = unir(boite, boiteArcs);
  if (boiteVous && angleVous !== m.angleVous) boite = unir(boite, boiteVous);
  if (boite === null) return;
  // What turns and the box reaches is drawn whole again, at its new angle.
  for (let i = 0; i < 2; i += 1) {
    if (croise(boite, boiteArcs)) boite = unir(boite, boiteArcs);
    if (boiteVous && croise(boite, boiteVous)) boite = unir(boite, boiteVous);
  }
  coeurFixe();
  {
    const px = enPixels(d, boite, ratio);
    if (px) {
      const dedans = { x0: px.x / ratio, y0: px.y / ratio, x1: (px.x + px.w) / ratio, y1: (px.y + px.h) / ratio };
      redessinerDans(d, px, ratio, () => toutes(px, dedans));
    }
  }
  if (rayon !== m.rayon) Object.assign(m, { rayon, coeur: boiteCoeur });
  if (croise(boite, boiteArcs)) m.rotation = rotation;
  if (boiteVous && croise(boite, boiteVous)) m.angleVous = angleVous;
}
