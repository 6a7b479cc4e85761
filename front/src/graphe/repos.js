// The large view at rest.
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
import { autour, croise, effacer, enPixels, ORIGINE, peindre, poser, redessinerDans, toile, unir } from './couches.js';
import { pulsationCoeur } from './coeur.js';
import { versionIcones } from './icones.js';
import { zoneAtteinte } from './pinceau.js';

export const DERIVE_MAX = 0.125;

// Draws a frame at rest from `s`, what the large view gives it: its size, camera, pitch and
// energy, its agents behind and in front, the core's place, radius and scale, the ring's alphas,
// widths and points, and its steps (the ring's halves, the layers behind and in front, the core).
export function dessinerAuRepos(d, s) {
  const { etat } = d;
  const { ratio } = etat.taille;
  const P = etat.palette;
  const ordre = [...s.derriere, ...s.devant];
  const m = etat.repos;
  const tolere = DERIVE_MAX / ratio;
  const valide = m !== null && etat.sale !== null && m.cam === s.cam && m.palette === P && m.ratio === ratio
    && m.w === s.largeur && m.h === s.hauteur && m.p === s.p && m.energie === s.energie && m.icones === versionIcones() && m.phase === etat.phase
    && m.derriere === s.derriere.length && m.ordre.length === ordre.length
    && ordre.every((ag, i) => {
      const v = m.ordre[i];
      return v.n === ag.n && Math.abs(v.x - ag.q.x) <= tolere && Math.abs(v.y - ag.q.y) <= tolere
        && Math.abs(v.rayon - ag.rayon) <= tolere;
    });

  // The core's radius at this frame's pulse, to the step, and its arcs turned to the nearest step.
  const rayon = Math.round((s.N * pulsationCoeur(etat).pulse * ratio) / DERIVE_MAX) * (DERIVE_MAX / ratio);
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
    const px = enPixels(d, boiteCoeur, ratio);
    const cle = [rayon, s.C.x, s.C.y, s.sf, s.energie, ratio, etat.phase];
    if (!c || !c.cle || c.palette !== P || c.cle.some((v, i) => v !== cle[i])) {
      if (!px) {
        if (c) c.zone = null;
        return;
      }
      peindre(d, toile(d, 'coeur', px.w, px.h), px, () => s.coeur({ parties: 'fixe', pulsation }), ratio);
      Object.assign(etat.toiles.coeur, { rayon, palette: P, cle });
    }
  };
  // The arcs only where they reach: the engine counts a stroke as changing the canvas wherever
  // it goes, clip or not.
  const coeur = (px, dedans = null) => {
    if (etat.toiles?.coeur) poser(d, etat.toiles.coeur, px, ratio);
    if (!dedans || croise(boiteArcs, dedans)) s.coeur({ parties: 'arcs', pulsation });
  };

  if (!valide) {
    effacer(d);
    d.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const tout = { x: 0, y: 0, w: d.canvas.width, h: d.canvas.height };
    s.anneau(false);
    peindre(d, toile(d, 'arriere', d.canvas.width, d.canvas.height), ORIGINE, s.arriere, ratio);
    poser(d, etat.toiles.arriere, tout, ratio);
    coeurFixe();
    coeur(tout);
    s.anneau(true);
    peindre(d, toile(d, 'avant', d.canvas.width, d.canvas.height), ORIGINE, s.premierPlan, ratio);
    poser(d, etat.toiles.avant, tout, ratio);
    etat.sale = zoneAtteinte(d);
    etat.repos = {
      cam: s.cam, palette: P, ratio, w: s.largeur, h: s.hauteur, p: s.p, energie: s.energie, icones: versionIcones(), phase: etat.phase,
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
  const surArcs = (b) => (croise(b, boiteArcs) && !contient(b, boiteArcs) ? enCss(enPixels(d, unir(b, boiteArcs), ratio)) : b);
  let aRedessiner = boites.map((b) => enCss(enPixels(d, b, ratio))).filter(Boolean).map(surArcs);
  // The glint's box and the core's, once they meet, are drawn as one.
  if (aRedessiner.length === 2 && croise(aRedessiner[0], aRedessiner[1])) aRedessiner = [surArcs(unir(aRedessiner[0], aRedessiner[1]))];
  for (const dedans of aRedessiner) {
    const px = { x: Math.round(dedans.x0 * ratio), y: Math.round(dedans.y0 * ratio) };
    px.w = Math.round(dedans.x1 * ratio) - px.x;
    px.h = Math.round(dedans.y1 * ratio) - px.y;
    redessinerDans(d, px, ratio, () => {
      // The engine counts a stroke as reaching ten half widths beyond its path with mitred joins,
      // half a width with round ones; the ring's joins turn by two degrees, where both look alike.
      d.ctx.lineJoin = 'round';
      s.anneau(false, dedans);
      poser(d, etat.toiles.arriere, px, ratio);
      if (croise(boiteCoeur, dedans)) coeur(px, dedans);
      s.anneau(true, dedans);
      poser(d, etat.toiles.avant, px, ratio);
    });
    etat.sale = unir(etat.sale, dedans);
  }
  m.coeur = boiteCoeur;
  m.corps = boiteCorps;
  m.arcs = boiteArcs;
  m.rotation = rotation;
  m.alphas.set(s.alphas);
  m.largeurs.set(s.largeurs);
}
