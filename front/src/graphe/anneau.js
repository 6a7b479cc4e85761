// The orbit ring of the large view: its 300° arc in pieces, lit by the glint at rest and closed in
// mint after a validation.
import { lerp, mix, rgba, smoothstep } from './calculs.js';
import { etendre, traverser } from './pinceau.js';

export const ARC_TOTAL = (5 * Math.PI) / 3;

// The ring at this frame, seen through the pitch `p` and the camera `cam` (`pr` projects a point),
// with the phase's energy, dim and drift weight `K` and the closing's `balayage` and `I`. Gives
// its pieces' alphas and widths, its points, and `dessiner(avant, boite)`, which strokes the back
// half or the front one, and given a box only the lines that reach into it.
export function anneauHero(d, { p, cam, pr, sf, energie, dim, K, balayage, I }) {
  const { etat, o } = d;
  const P = etat.palette;
  const t = etat.t;
  const r = etat.reduit;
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
        d.ctx.beginPath();
        d.ctx.moveTo(xs[k], ys[k]);
        etendre(d, xs[k], ys[k], l + 2);
        for (let i = k + 1; i <= j; i += 1) {
          d.ctx.lineTo(xs[i], ys[i]);
          etendre(d, xs[i], ys[i], l + 2);
        }
        d.ctx.strokeStyle = rgba(couleurAnneau, a);
        d.ctx.lineWidth = l;
        d.ctx.stroke();
      } else if (traverser(d, xs, ys, k, j, boite, l)) {
        couleurAnneau ??= mix(P.ring, P.mint, 0.72 * c);
        d.ctx.strokeStyle = rgba(couleurAnneau, a);
        d.ctx.lineWidth = l;
        d.ctx.stroke();
      }
      k = j;
    }
    if (avant && c > 0) {
      d.ctx.lineCap = 'round';
      for (const [depart, sens] of [[debut, -1], [debut + ARC_TOTAL, 1]]) {
        d.ctx.beginPath();
        const pas = 12;
        for (let k = 0; k <= pas; k += 1) {
          const a = depart + (sens * balayage * (Math.PI / 6) * k) / pas;
          const q = pr([Math.cos(a), 0, Math.sin(a)]);
          etendre(d, q.x, q.y, 1.7 * sf + 2);
          if (k === 0) d.ctx.moveTo(q.x, q.y);
          else d.ctx.lineTo(q.x, q.y);
        }
        d.ctx.strokeStyle = rgba(P.mint, 0.92 * c);
        d.ctx.lineWidth = 1.7 * sf;
        d.ctx.stroke();
      }
      d.ctx.lineCap = 'butt';
    }
  };
  return { alphas, largeurs, points: () => pointsAnneau(PIECES), dessiner: anneau };
}
