// The activity bar: a mini orbit with its core, the "Vous" mark while an approval waits, the row of
// agents along a line, the status texts and the chevron.
import { BLANC, ENERGIES, OUVERTURE, PRIORITES, allure, apparitionVous, clamp, lerp, mix, poidsNouvelEtat, rgba, smoothstep } from './calculs.js';
import { dessinerAgent } from './agents.js';
import { ARC_TOTAL } from './anneau.js';
import { dessinerCoeur } from './coeur.js';
import { fermetureEnCours, vivants } from './horloge.js';
import { dessinerIcone } from './icones.js';
import { TAU, cercle, lueur, mesurer } from './pinceau.js';
import { couper, texteSecondaire } from './textes.js';

// The bar `largeur` × `hauteur` CSS pixels, drawn whole.
export function dessinerBarre(d, largeur, hauteur) {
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
  pieces(false);
  const cy = oy - 5.3 * c;
  // The strip has no room for perspective: the sparks lie flat around the core.
  dessinerCoeur(d, {
    C: { x: ox, y: cy }, N: 6.36 * c, sf: 0.6 * c, energie, cerclesExterieurs: false,
    placer: (d, a) => ({ x: ox + 12 * c * d * Math.cos(a), y: cy + 12 * c * d * Math.sin(a), f: 1 }),
  });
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
  const vous = o.youNode !== false ? apparitionVous(etat.vous, t, r) : null;
  if (vous) {
    const x = ox + vous.rr * rx * Math.cos(OUVERTURE);
    const y = oy + vous.rr * ry * Math.sin(OUVERTURE);
    const teinte = mix(P.apricot, P.mint, balayage * I);
    d.ctx.save();
    d.ctx.globalAlpha = vous.alpha;
    d.ctx.fillStyle = rgba(P.deep);
    d.ctx.beginPath();
    d.ctx.arc(x, y, 3.4 * c, 0, TAU);
    d.ctx.fill();
    d.ctx.fillStyle = rgba(P.apricot);
    d.ctx.beginPath();
    d.ctx.arc(x, y, 2.6 * c, 0, TAU);
    d.ctx.fill();
    const a0 = r ? -Math.PI / 2 + 0.62 : (TAU * t) / 9;
    const ecart = 1.25 * (1 - balayage);
    cercle(d, x, y, 5 * c, rgba(teinte), 1.25 * c, a0 + ecart / 2, a0 + TAU - ecart / 2);
    d.ctx.restore();
  }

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
  // Three glows run along the line while the row is at work, a third of a cycle apart.
  const auTravail = rangee.some((n) => n.state === 'thinking' || n.state === 'acting');
  const parcourue = !r && rangee.length > 0
    && (etat.phase === 'planning' || (etat.phase === 'executing' && auTravail));
  if (parcourue) {
    for (let k = 0; k < 3; k += 1) {
      const u = (t * 0.28 + k / 3) % 1;
      lueur(d, lerp(48.96 * c, xFin, u), m, 5.2 * c, P.glow, 0.8 * Math.sin(Math.PI * u));
    }
  }
  // The row stands in front: its nodes are neither darkened nor blurred by depth.
  rangee.forEach((n, i) => {
    const look = allure(n.state, etat.phase);
    const lookPrec = n.prev !== null ? allure(n.prev, etat.phase) : look;
    dessinerAgent(d, {
      n, q: { x: 58.96 * c + 24 * c * i, y: m, profondeur: 1 }, rayon: 8.5 * c,
      alpha: n.born === -Infinity ? 1 : clamp((t - n.born) / (r ? 0.2 : 0.4)),
      look, lookPrec, poids: lookPrec !== look ? poidsNouvelEtat(t - n.since, r) : 1,
    }, 0.62 * c);
  });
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
}
