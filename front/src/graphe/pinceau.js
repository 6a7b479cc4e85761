// What every drawing step of the mark shares: the painter `d` (the context drawn into, the
// instance's state and options), the reach of the frame being drawn, text widths, glow sprites and
// the plain shapes every layer is made of.
import { BLANC, clamp, mix, rgba } from './calculs.js';

export const TAU = Math.PI * 2;
export const SANS_TIRETS = Object.freeze([]);
// Captions change with every step of the work: past this many texts, the widths are measured afresh.
const MESURES_MAX = 2000;

// The painter of one instance. `ctx` is replaced while a layer of its own is drawn into.
export function creerPeintre({ ctx, etat, o, canvas, doc, statut, modele }) {
  return {
    ctx, etat, o, canvas, doc, statut, modele,
    zone: { x0: Infinity, y0: Infinity, x1: -Infinity, y1: -Infinity, suivre: true },
    nombreMesures: 0,
  };
}

// ---- What a frame covers, in CSS pixels: the next frame clears only that. Every drawing step
// widens it by its reach (line widths, blur and antialiasing included).

export function etendre(d, x, y, marge) {
  const z = d.zone;
  if (!z.suivre) return;
  if (x - marge < z.x0) z.x0 = x - marge;
  if (y - marge < z.y0) z.y0 = y - marge;
  if (x + marge > z.x1) z.x1 = x + marge;
  if (y + marge > z.y1) z.y1 = y + marge;
}

export function repartirZone(d) {
  const z = d.zone;
  z.x0 = Infinity;
  z.y0 = Infinity;
  z.x1 = -Infinity;
  z.y1 = -Infinity;
}

export const zoneAtteinte = (d) => ({ x0: d.zone.x0, y0: d.zone.y0, x1: d.zone.x1, y1: d.zone.y1 });

// ---- Text widths by font, then by text: found again without building a key.

export function oublierMesures(d) {
  d.etat.mesures.clear();
  d.nombreMesures = 0;
}

export function mesurer(d, police, texte) {
  const { etat } = d;
  let parTexte = etat.mesures.get(police);
  let largeur = parTexte?.get(texte);
  if (largeur === undefined) {
    if (d.nombreMesures >= MESURES_MAX) {
      oublierMesures(d);
      parTexte = undefined;
    }
    if (!parTexte) {
      parTexte = new Map();
      etat.mesures.set(police, parTexte);
    }
    d.ctx.font = police;
    largeur = d.ctx.measureText(texte).width;
    parTexte.set(texte, largeur);
    d.nombreMesures += 1;
  }
  return largeur;
}

// ---- Shapes

// Found again by the colour's three channels, without building a key.
export function sprite(d, c) {
  const { etat } = d;
  let parVert = etat.sprites.get(c[0]);
  let parBleu = parVert?.get(c[1]);
  const trouve = parBleu?.get(c[2]);
  if (trouve) return trouve;
  if (!parVert) etat.sprites.set(c[0], (parVert = new Map()));
  if (!parBleu) parVert.set(c[1], (parBleu = new Map()));
  const s = d.doc.createElement('canvas');
  s.width = 64;
  s.height = 64;
  const g = s.getContext?.('2d');
  if (g) {
    const dg = g.createRadialGradient(32, 32, 0, 32, 32, 32);
    dg.addColorStop(0, rgba(mix(c, BLANC, 0.85), 1));
    dg.addColorStop(0.16, rgba(mix(c, BLANC, 0.35), 0.95));
    dg.addColorStop(0.42, rgba(c, 0.32));
    dg.addColorStop(1, rgba(c, 0));
    g.fillStyle = dg;
    g.fillRect(0, 0, 64, 64);
  }
  parBleu.set(c[2], s);
  return s;
}

export function lueur(d, x, y, r, c, a) {
  if (a <= 0.002 || r <= 0) return;
  etendre(d, x, y, r + 2);
  d.ctx.globalAlpha = clamp(a);
  d.ctx.drawImage(sprite(d, c), x - r, y - r, 2 * r, 2 * r);
  d.ctx.globalAlpha = 1;
}

export function halo(d, x, y, r0, r1, c, a, aFin = 0) {
  etendre(d, x, y, r1 + 2);
  const g = d.ctx.createRadialGradient(x, y, r0, x, y, r1);
  g.addColorStop(0, rgba(c, a));
  g.addColorStop(1, rgba(c, aFin));
  d.ctx.fillStyle = g;
  d.ctx.beginPath();
  d.ctx.arc(x, y, r1, 0, TAU);
  d.ctx.fill();
}

export function cercle(d, x, y, r, couleur, largeur, a0 = 0, a1 = TAU) {
  etendre(d, x, y, Math.max(0, r) + largeur + 2);
  d.ctx.strokeStyle = couleur;
  d.ctx.lineWidth = largeur;
  d.ctx.beginPath();
  d.ctx.arc(x, y, Math.max(0, r), a0, a1);
  d.ctx.stroke();
}

// Lays on a new path what the line through the points k to j draws within `boite`: the line
// cut where it comes within half its width and a pixel and a half of the box, too far for its
// cut ends to touch it. The engine counts a whole stroke as changing the canvas, clip or not.
// Tells whether anything was laid. Each segment is clipped to the box as a fraction [u0, u1] of
// it, from plain numbers: this runs for every line of the ring at every frame of a glint.
export function traverser(d, xs, ys, k, j, boite, l) {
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
    if (!laisse) d.ctx.beginPath();
    if (!ouvert || u0 > 0) d.ctx.moveTo(xa + dx * u0, ya + dy * u0);
    d.ctx.lineTo(xa + dx * u1, ya + dy * u1);
    etendre(d, xa + dx * u0, ya + dy * u0, l + 2);
    etendre(d, xa + dx * u1, ya + dy * u1, l + 2);
    ouvert = u1 === 1;
    laisse = true;
  }
  return laisse;
}
