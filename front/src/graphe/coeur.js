// The core: its pulse, its layers and, while it understands, its sparks; drawn by both views at
// their own scale.
import { BLANC, clamp, easeInCubic, easeOutCubic, flux, lerp, mix, rgba } from './calculs.js';
import { TAU, cercle, etendre, halo, lueur } from './pinceau.js';

export function pulsationCoeur(etat) {
  const t = etat.t;
  if (etat.reduit) return { pulse: 1, extra: 0 };
  if (etat.phase === 'rest') return { pulse: 1 + 0.012 * Math.sin((TAU * t) / 6), extra: 0 };
  if (etat.phase === 'understanding') {
    const q = 0.5 + 0.5 * Math.sin((TAU * t) / 1.4);
    return { pulse: 1 + 0.035 * q, extra: 0.08 * q };
  }
  return { pulse: 1 + 0.015 * Math.sin((TAU * t) / 3.2), extra: 0 };
}

// The core at `C`, radius `N`, drawn at the scale `sf`. `placer(d, a, hauteur)` puts a point of the
// core's plane, `d` orbit radii from its centre at the angle `a`, on the canvas ({ x, y, f }).
// `cerclesExterieurs` false leaves out the circles at 1.3 times the radius, as the bar draws it.
// `parties` "fixe" leaves out the two turning arcs, "arcs" draws them alone: they overlap nothing
// drawn after them, so the two together draw the whole core.
export function dessinerCoeur(d, { C, N, sf, energie, placer, cerclesExterieurs, pulsation = pulsationCoeur(d.etat), parties = 'tout' }) {
  const { etat, o } = d;
  const P = etat.palette;
  const t = etat.t;
  const r = etat.reduit;
  const e = energie;
  const { pulse, extra } = pulsation;
  const S = N * pulse;
  const arcs = () => {
    const rot = pulsation.rotation ?? (r ? 0.6 : 0.3 * t);
    for (const dec of [0, Math.PI]) cercle(d, C.x, C.y, 0.6 * S, rgba(BLANC, 0.18 + 0.16 * e), Math.max(0.8, sf), rot + dec, rot + dec + 0.55);
  };
  if (parties === 'arcs') {
    arcs();
    return;
  }
  const tau = t - etat.depuisPhase;
  const g0 = mix(P.slate, P.glow, clamp(0.15 + 0.85 * e));
  etendre(d, C.x, C.y, S * (2.5 + 1.1 * e) + 2);
  const h = d.ctx.createRadialGradient(C.x, C.y, 0.5 * S, C.x, C.y, S * (2.5 + 1.1 * e));
  h.addColorStop(0, rgba(g0, 0.06 + 0.26 * e + extra));
  h.addColorStop(0.35, rgba(mix(g0, P.signal, 0.4), 0.03 + 0.1 * e + 0.4 * extra));
  h.addColorStop(1, rgba(g0, 0));
  d.ctx.fillStyle = h;
  d.ctx.beginPath();
  d.ctx.arc(C.x, C.y, S * (2.5 + 1.1 * e), 0, TAU);
  d.ctx.fill();
  const b = d.ctx.createRadialGradient(C.x - 0.22 * S, C.y - 0.3 * S, 0, C.x, C.y, S);
  b.addColorStop(0, rgba(mix(g0, BLANC, 0.42 + 0.4 * e)));
  b.addColorStop(0.32, rgba(mix(g0, BLANC, 0.08 + 0.14 * e)));
  b.addColorStop(0.72, rgba(mix(mix(g0, P.signal, 0.55), P.night, 0.1)));
  b.addColorStop(1, rgba(mix(mix(g0, P.signal, 0.6), P.night, 0.42)));
  d.ctx.fillStyle = b;
  d.ctx.beginPath();
  d.ctx.arc(C.x, C.y, S, 0, TAU);
  d.ctx.fill();
  const bande = d.ctx.createRadialGradient(C.x, C.y, 0.42 * S, C.x, C.y, 0.78 * S);
  bande.addColorStop(0, rgba(BLANC, 0));
  bande.addColorStop(0.5, rgba(BLANC, 0.06 + 0.07 * e));
  bande.addColorStop(1, rgba(BLANC, 0));
  d.ctx.fillStyle = bande;
  d.ctx.beginPath();
  d.ctx.arc(C.x, C.y, 0.78 * S, 0, TAU);
  d.ctx.fill();
  cercle(d, C.x, C.y, 0.6 * S, rgba(BLANC, 0.12 + 0.1 * e), Math.max(0.6, 0.7 * sf));
  if (parties === 'tout') arcs();
  halo(d, C.x, C.y, 0, 0.36 * S, BLANC, 0.55 + 0.3 * e);
  cercle(d, C.x, C.y, S - 0.5, rgba(BLANC, 0.22), 1);
  if (cerclesExterieurs) cercle(d, C.x, C.y, 1.3 * S, rgba(g0, 0.1 + 0.16 * e), sf);
  if (etat.phase === 'done') {
    if (cerclesExterieurs) cercle(d, C.x, C.y, 1.3 * S, rgba(P.mint, 0.75), 1.4 * sf);
    if (!r && tau < 1.4) cercle(d, C.x, C.y, S * (1.3 + 1.1 * easeOutCubic(tau / 1.4)), rgba(P.mint, 0.6 * (1 - tau / 1.4)), 1.6 * sf);
  }
  if (etat.phase === 'understanding') {
    if (!r) {
      const u = (t % 1.4) / 1.4;
      cercle(d, C.x, C.y, lerp(1.05, 1.95, easeOutCubic(u)) * S, rgba(P.glow, 0.32 * (1 - u)), 1.2 * sf);
      const alea = flux(o.seed, 'fragments');
      d.ctx.globalCompositeOperation = 'lighter';
      for (let i = 0; i < 13; i += 1) {
        const [d0, a0, vit, ph, hy] = [lerp(0.92, 1.28, alea()), alea() * TAU, lerp(0.36, 0.56, alea()), alea(), lerp(-0.25, 0.25, alea())];
        const u2 = (t * vit + ph) % 1;
        const place = (u) => {
          const dist = lerp(d0, 0.18, easeInCubic(u));
          const a = a0 + 1.8 * u;
          return placer(dist, a, hy * (1 - easeInCubic(u)));
        };
        const q = place(u2);
        if (Math.hypot(q.x - C.x, q.y - C.y) < 1.1 * N) continue;
        const j = 0.85 * Math.sin(Math.PI * u2) ** 1.1;
        const queue = place(Math.max(0, u2 - 0.11));
        etendre(d, queue.x, queue.y, 1.1 * sf * q.f + 2);
        etendre(d, q.x, q.y, 1.1 * sf * q.f + 2);
        const g = d.ctx.createLinearGradient(queue.x, queue.y, q.x, q.y);
        g.addColorStop(0, rgba(P.glow, 0.75 * j));
        g.addColorStop(1, rgba(P.ice, 0.75 * j));
        d.ctx.strokeStyle = g;
        d.ctx.lineWidth = 1.1 * sf * q.f;
        d.ctx.beginPath();
        d.ctx.moveTo(queue.x, queue.y);
        d.ctx.lineTo(q.x, q.y);
        d.ctx.stroke();
        lueur(d, q.x, q.y, 3.84 * sf * q.f, P.glow, j);
      }
      d.ctx.globalCompositeOperation = 'source-over';
    } else {
      // Distances on the orbit's plane, at the core's height, like the sparks they stand for.
      for (let k = 0; k < 8; k += 1) {
        const a = (TAU * k) / 8 + 0.4;
        const q0 = placer(0.62, a, 0);
        const q1 = placer(0.8, a, 0);
        etendre(d, q0.x, q0.y, 1.5 * sf + 2);
        etendre(d, q1.x, q1.y, 1.5 * sf + 2);
        d.ctx.strokeStyle = rgba(P.ice, 0.6);
        d.ctx.lineWidth = 1.5 * sf;
        d.ctx.beginPath();
        d.ctx.moveTo(q0.x, q0.y);
        d.ctx.lineTo(q1.x, q1.y);
        d.ctx.stroke();
      }
    }
  }
}
