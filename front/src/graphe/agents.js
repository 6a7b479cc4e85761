// The agents' looks, drawn alike by both views at their own scale, and the "Vous" node.
import { BLANC, easeOutCubic, glyphePour, mix, rgba } from './calculs.js';
import { dessinerIcone } from './icones.js';
import { TAU, cercle, etendre, halo } from './pinceau.js';

export function couleurLook(look, P) {
  switch (look) {
    case 'idle': return P.slate;
    case 'waiting': return mix(P.glow, P.slate, 0.35);
    case 'acting': return mix(P.signal, P.glow, 0.18);
    case 'done': return P.mint;
    case 'error': return P.coral;
    default: return P.glow;
  }
}

// An agent `ag` = { n, q: { x, y, profondeur }, rayon, alpha, look, lookPrec, poids } drawn at the
// scale `sf`. Just after a change of state the previous look fades out while the new one fades in.
export function dessinerAgent(d, ag, sf) {
  if (ag.poids < 1) dessinerAllure(d, ag, ag.lookPrec, ag.alpha * (1 - ag.poids), sf);
  dessinerAllure(d, ag, ag.look, ag.alpha * ag.poids, sf);
}

// What each look gives its parts, read without building a table per node and frame.
export function forceHalo(look, pulse) {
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
}
export function traitCreux(look) {
  switch (look) {
    case 'idle': return 0.42;
    case 'ready': return 0.6;
    case 'thinking': return 0.95;
    case 'waiting': return 0.5;
    default: return undefined;
  }
}
export function halo0Creux(look, pulse) {
  switch (look) {
    case 'idle': return 0;
    case 'ready': return 0.12;
    case 'thinking': return 0.34 + 0.16 * pulse;
    case 'waiting': return 0.06;
    default: return undefined;
  }
}
export function glypheCreux(look, P) {
  switch (look) {
    case 'idle': return mix(P.slate, BLANC, 0.45);
    case 'ready': return P.ice;
    case 'thinking': return mix(P.glow, BLANC, 0.7);
    case 'waiting': return P.ice;
    default: return undefined;
  }
}

export function dessinerAllure(d, ag, look, alphaAllure, sf) {
  const { etat } = d;
  const { q, rayon: rr, n } = ag;
  if (alphaAllure <= 0.002) return;
  const P = etat.palette;
  const t = etat.t;
  const r = etat.reduit;
  const assombri = (1 - q.profondeur) * 0.42;
  const sombre = (c) => mix(c, P.night, assombri);
  d.ctx.save();
  d.ctx.globalAlpha = alphaAllure * (1 - 0.12 * (1 - q.profondeur));
  const flou = Math.max(0, 0.42 - q.profondeur) * 2.4 * sf;
  // The widest of the look's parts (its glow, the done ring at its end), spread by the blur.
  etendre(d, q.x, q.y, Math.max(2.6 * rr, rr + 2 + 13.5 * sf, rr + 5.7 * sf) + 3 * flou + 2);
  if (flou > 0.15 && 'filter' in d.ctx) d.ctx.filter = `blur(${flou.toFixed(2)}px)`;
  const base = sombre(couleurLook(look, P));
  const pulse = r ? 0.5 : 0.5 + 0.5 * Math.sin(TAU * (t / 2.8 + n.h));
  const M = forceHalo(look, pulse);
  halo(d, q.x, q.y, 0.7 * rr, (look === 'thinking' ? 2.6 : 2.2) * rr, look === 'waiting' ? sombre(P.apricot) : base, M);
  const solide = look === 'acting' || look === 'done' || look === 'error';
  if (solide) {
    const g = d.ctx.createRadialGradient(q.x - 0.32 * rr, q.y - 0.42 * rr, 0, q.x, q.y, rr);
    g.addColorStop(0, rgba(mix(base, BLANC, 0.42)));
    g.addColorStop(0.55, rgba(base));
    g.addColorStop(1, rgba(mix(base, P.night, 0.28)));
    d.ctx.fillStyle = g;
    d.ctx.beginPath();
    d.ctx.arc(q.x, q.y, rr, 0, TAU);
    d.ctx.fill();
    cercle(d, q.x, q.y, rr - 0.5, rgba(BLANC, 0.28 * (1 - assombri)), 1);
    const glyphe = rgba(glyphePour(base, P.night), 0.95);
    if (look === 'done') dessinerIcone(d.ctx, 'check', q.x, q.y, 1.08 * rr, glyphe, Math.max(1.6, (2.1 * sf * rr) / (15 * sf)));
    else if (look === 'error') {
      const l = Math.max(1.8, (2.3 * sf * rr) / (15 * sf));
      d.ctx.strokeStyle = glyphe;
      d.ctx.lineWidth = l;
      d.ctx.lineCap = 'round';
      d.ctx.beginPath();
      d.ctx.moveTo(q.x, q.y - 0.44 * rr);
      d.ctx.lineTo(q.x, q.y + 0.1 * rr);
      d.ctx.stroke();
      d.ctx.fillStyle = glyphe;
      d.ctx.beginPath();
      d.ctx.arc(q.x, q.y + 0.42 * rr, 0.62 * l, 0, TAU);
      d.ctx.fill();
    } else if (n.icon) dessinerIcone(d.ctx, n.icon, q.x, q.y, 1.02 * rr, glyphe, Math.max(1.1, (1.45 * sf * rr) / (15 * sf)));
  } else {
    const k = traitCreux(look);
    const A0 = halo0Creux(look, pulse);
    const F = glypheCreux(look, P);
    const g = d.ctx.createRadialGradient(q.x - 0.35 * rr, q.y - 0.45 * rr, 0, q.x, q.y, rr);
    g.addColorStop(0, rgba(mix(P.night, base, 0.36)));
    g.addColorStop(1, rgba(mix(P.night, base, 0.1)));
    d.ctx.fillStyle = g;
    d.ctx.beginPath();
    d.ctx.arc(q.x, q.y, rr, 0, TAU);
    d.ctx.fill();
    if (A0 > 0) halo(d, q.x, q.y, 0, rr, base, A0, 0.15 * A0);
    cercle(d, q.x, q.y, rr - 0.6, rgba(base, k), Math.max(1, 1.15 * sf));
    cercle(d, q.x, q.y, rr - 2.2 * sf, rgba(BLANC, 0.14 * (1 - assombri)), Math.max(0.8, 0.9 * sf), 1.12 * Math.PI, 1.62 * Math.PI);
    if (n.icon) dessinerIcone(d.ctx, n.icon, q.x, q.y, 1.02 * rr, rgba(sombre(F), look === 'idle' ? 0.85 : 1), Math.max(1.1, (1.45 * sf * rr) / (15 * sf)));
  }
  if (look === 'waiting') cercle(d, q.x, q.y, rr + 1.2 * sf, rgba(P.apricot, 0.95), Math.max(1.2, (1.6 * sf * rr) / (15 * sf)));
  if (look === 'acting') {
    cercle(d, q.x, q.y, rr + 4 * sf, rgba(P.glow, 0.16), sf);
    const a0 = r ? 0 : TAU * n.h + 2.2 * t;
    cercle(d, q.x, q.y, rr + 4 * sf, rgba(P.ice, 0.95), 1.7 * sf, a0, a0 + 1.25);
  }
  if (look === 'done' && !r && t - n.since < 0.9) {
    const u = (t - n.since) / 0.9;
    cercle(d, q.x, q.y, rr + 2 + 12 * sf * easeOutCubic(u), rgba(P.mint, 0.55 * (1 - u)), 1.5 * sf);
  }
  d.ctx.restore();
}

// The "Vous" node `vous` = { q, rayon, alpha } of the large view, at the scale `sf`, turning
// mint as the closing (`balayage`, `I`) runs.
export function dessinerVous(d, vous, sf, balayage, I) {
  if (!vous) return;
  const { etat } = d;
  const P = etat.palette;
  const t = etat.t;
  const r = etat.reduit;
  if (!vous) return;
  const { q, rayon, alpha } = vous;
  const vert = balayage * I;
  d.ctx.save();
  d.ctx.globalAlpha = alpha;
  halo(d, q.x, q.y, 0.5 * rayon, 2.4 * rayon, mix(P.apricot, P.mint, vert), 0.2);
  const g = d.ctx.createRadialGradient(q.x, q.y, 0, q.x, q.y, 0.6 * rayon);
  g.addColorStop(0, rgba(mix(P.apricot, BLANC, 0.38)));
  g.addColorStop(0.55, rgba(P.apricot));
  g.addColorStop(1, rgba(mix(P.apricot, P.night, 0.25)));
  d.ctx.fillStyle = g;
  d.ctx.beginPath();
  d.ctx.arc(q.x, q.y, 0.6 * rayon, 0, TAU);
  d.ctx.fill();
  cercle(d, q.x, q.y, 0.6 * rayon, rgba(BLANC, 0.3), 1);
  dessinerIcone(d.ctx, 'user', q.x, q.y, 1.22 * 0.6 * rayon, rgba(P.night, 0.9), Math.max(1, sf));
  const ecart = 1.2 * (1 - balayage);
  const a0 = r ? -Math.PI / 2 + 0.62 : (TAU * t) / 9;
  cercle(d, q.x, q.y, rayon, rgba(mix(P.apricot, P.mint, vert), 1), 1.9 * sf, a0 + ecart / 2, a0 + TAU - ecart / 2);
  d.ctx.restore();
}
