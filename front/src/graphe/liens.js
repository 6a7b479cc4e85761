// The links of the large view: from the core to each agent, with the flows that run along them,
// and the dashed links of the waiting agents to the "Vous" node.
import { OUVERTURE, clamp, easeInCubic, ecartAngle, flux, lerp, rgba, smoothstep } from './calculs.js';
import { SANS_TIRETS, etendre, lueur } from './pinceau.js';

// The link of the agent `ag` from the core at `C` (radius `N`), at the scale `sf` with the camera's
// scale `S`: `partie` "trait" draws the line (and its growing tip), "flux" what runs along it.
export function dessinerLien(d, ag, partie, { C, N, sf, S }) {
  const { etat, o } = d;
  const P = etat.palette;
  const t = etat.t;
  const r = etat.reduit;
  const { q, rayon, look, n } = ag;
  const longueur = Math.hypot(q.x - C.x, q.y - C.y);
  if (longueur < 1) return;
  const t0 = clamp((N + 2 * sf) / longueur, 0, 0.45);
  const finLien = (allureLien) => 1 - clamp((rayon + 3 * sf + (allureLien === 'acting' ? 4 * sf : 0)) / longueur, 0, 0.45);
  const t1 = finLien(look);
  const cx = (C.x + q.x) / 2;
  const cy = (C.y + q.y) / 2 - 0.12 * S;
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
    const g = d.ctx.createLinearGradient(pointX(t0), pointY(t0), pointX(fin), pointY(fin));
    g.addColorStop(0, rgba(P.glow, a * m * 0.35));
    g.addColorStop(0.55, rgba(couleur, a * m * 0.85));
    g.addColorStop(1, rgba(couleur, a * m));
    d.ctx.strokeStyle = g;
    d.ctx.lineWidth = l * sf;
    if (allureLien === 'error') d.ctx.setLineDash([2.5 * sf, 3.6 * sf]);
    d.ctx.beginPath();
    for (let i = 0; i <= 22; i += 1) {
      const u = lerp(t0, fin, i / 22);
      const x = pointX(u);
      const y = pointY(u);
      etendre(d, x, y, l * sf + 2);
      if (i === 0) d.ctx.moveTo(x, y);
      else d.ctx.lineTo(x, y);
    }
    d.ctx.stroke();
    d.ctx.setLineDash(SANS_TIRETS);
    return fin;
  };
  if (partie === 'trait') {
    // Just after a change of state the old style fades out while the new one fades in.
    if (ag.poids < 1) tracer(ag.lookPrec, 1 - ag.poids);
    const fin = tracer(look, ag.poids);
    if (!r && ag.lien < 1) {
      d.ctx.globalCompositeOperation = 'lighter';
      lueur(d, pointX(fin), pointY(fin), 9 * sf, P.glow, 0.9 * mm);
      d.ctx.globalCompositeOperation = 'source-over';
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
    d.ctx.globalCompositeOperation = 'lighter';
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
      etendre(d, xq, yq, taille * sf + 2);
      etendre(d, x, y, taille * sf + 2);
      const queue = d.ctx.createLinearGradient(xq, yq, x, y);
      queue.addColorStop(0, rgba(teinte, 0));
      queue.addColorStop(1, rgba(teinte, 0.55 * b));
      d.ctx.strokeStyle = queue;
      d.ctx.lineWidth = 0.75 * taille * sf;
      d.ctx.beginPath();
      d.ctx.moveTo(xq, yq);
      d.ctx.lineTo(x, y);
      d.ctx.stroke();
      lueur(d, x, y, 2.4 * taille * sf, teinte, b);
      etat.particules += 1;
    }
    d.ctx.globalCompositeOperation = 'source-over';
  }
  if (!r && look === 'done' && t - n.since < 1.1) {
    const u = 1 - 0.999 * easeInCubic((t - n.since) / 1.1);
    const up = lerp(t0, t1, u);
    const x = pointX(up);
    const y = pointY(up);
    d.ctx.globalCompositeOperation = 'lighter';
    lueur(d, x, y, 7.8 * sf, P.mint, Math.sin((Math.PI * (t - n.since)) / 1.1) * ag.alpha);
    d.ctx.globalCompositeOperation = 'source-over';
  }
}

// The dashed links from every waiting agent among `agents` to the "Vous" node `vous`, following the
// orbit (`pr` projects a point); their drawn points are added to `pointsVous` for the labels.
export function dessinerLiensVous(d, { agents, vous, pr, sf, balayage, pointsVous }) {
  const { etat } = d;
  const P = etat.palette;
  const t = etat.t;
  const r = etat.reduit;
  if (!vous) return;
  const alphaLien = 0.9 * (1 - clamp(1.6 * balayage * (etat.fermeture !== null ? 1 : 0)));
  if (alphaLien <= 0.01) return;
  d.ctx.setLineDash([2.4 * sf, 3.6 * sf]);
  d.ctx.lineDashOffset = r ? 0 : -5 * sf * t;
  d.ctx.lineWidth = 1.35 * sf;
  for (const ag of agents) {
    if (ag.n.state !== 'waiting' || ag.n.dying !== null) continue;
    const delta = ecartAngle(ag.angle, OUVERTURE);
    const g = 0.08 + (0.07 * Math.abs(delta)) / Math.PI;
    const pas = Math.max(14, Math.round(Math.abs(delta) / 0.045));
    d.ctx.strokeStyle = rgba(P.apricot, alphaLien * Math.min(ag.alpha, vous.alpha));
    d.ctx.beginPath();
    let commence = false;
    for (let i = 0; i <= pas * vous.progres; i += 1) {
      const u = i / pas;
      const a = ag.angle + delta * u;
      const dist = lerp(1, vous.rr, u) + g * Math.sin(Math.PI * u);
      const q = pr([dist * Math.cos(a), 0, dist * Math.sin(a)]);
      if (Math.hypot(q.x - ag.q.x, q.y - ag.q.y) < ag.rayon + 3 * sf) continue;
      if (Math.hypot(q.x - vous.q.x, q.y - vous.q.y) < vous.rayon + 4 * sf) continue;
      pointsVous.push(q);
      etendre(d, q.x, q.y, 1.35 * sf + 2);
      if (!commence) {
        d.ctx.moveTo(q.x, q.y);
        commence = true;
      } else d.ctx.lineTo(q.x, q.y);
    }
    d.ctx.stroke();
  }
  d.ctx.setLineDash(SANS_TIRETS);
}
