// The large view: the core and its agents on a tilted orbit seen by a camera, drawn back to front,
// whole or, at rest, through the layers kept aside.
import {
  ENERGIES, HERO, OUVERTURE, allure, amplitudeDerive, apparitionVous, camera, clamp, easeOutBack, easeOutCubic, lerp,
  phaseTravail, poidsNouvelEtat, projeter, smoothstep, tangage,
} from './calculs.js';
import { dessinerAgent, dessinerVous } from './agents.js';
import { anneauHero } from './anneau.js';
import { dessinerCoeur } from './coeur.js';
import { effacer, toilesPossibles } from './couches.js';
import { dessinerEtiquettes } from './etiquettes.js';
import { fermetureEnCours, vivants } from './horloge.js';
import { dessinerLien, dessinerLiensVous } from './liens.js';
import { TAU, etendre, halo, zoneAtteinte } from './pinceau.js';
import { dessinerAuRepos } from './repos.js';

// Seconds after the change to "done" when its energy, pitch and core ring have settled, and after
// an agent's change to "done" when its link has calmed (bright 2.2 s, then calming over 1.6 s).
const FAIT_POSE = 2;
const LIEN_FAIT_POSE = 3.8;

// The camera stays while the box and the pitch do.
function cameraPour(etat, boite, p, etiquettes) {
  const m = etat.camera;
  if (m && m.p === p && m.etiquettes === etiquettes && m.x === boite.x && m.y === boite.y && m.w === boite.w && m.h === boite.h) return m.cam;
  etat.camera = { p, etiquettes, x: boite.x, y: boite.y, w: boite.w, h: boite.h, cam: camera(boite, p, etiquettes) };
  return etat.camera.cam;
}

// The large view `largeur` × `hauteur` CSS pixels at this frame.
export function dessinerHero(d, largeur, hauteur) {
  const { etat, o } = d;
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
  const cam = cameraPour(etat, boite, p, etiquettes);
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
  const { balayage, I } = fermetureEnCours(etat);

  // Agents.
  const agents = [];
  const enVie = vivants(etat);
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

  const anneauVue = anneauHero(d, { p, cam, pr, sf, energie, dim, K, balayage, I });
  const { alphas, largeurs } = anneauVue;
  const anneau = anneauVue.dessiner;
  const geometrie = { C, N, sf, S: cam.S };
  const lien = (ag, partie) => dessinerLien(d, ag, partie, geometrie);

  // The "Vous" node.
  const apparu = o.youNode !== false ? apparitionVous(etat.vous, t, r) : null;
  let vous = null;
  if (apparu) {
    const { rr, arrivee } = apparu;
    const q = pr([rr * Math.cos(OUVERTURE), 0, rr * Math.sin(OUVERTURE)]);
    vous = { ...apparu, q, rayon: HERO.rayonVous * sf * q.f ** 1.15 * lerp(0.7, 1, arrivee), fermeture: apparu.fermant };
  }

  // The links' drawn points, kept for the labels to steer clear of.
  const pointsVous = [];

  // Draw, back to front.
  etat.particules = 0;
  const derriere = agents.filter((a) => a.z < 0).sort((a, b) => a.q.profondeur - b.q.profondeur);
  const devant = agents.filter((a) => a.z >= 0).sort((a, b) => a.q.profondeur - b.q.profondeur);
  const arriere = () => {
    d.ctx.save();
    d.ctx.translate(ombre.x, ombre.y);
    d.ctx.scale(1, Math.max(0.3, Math.sin(p)));
    etendre(d, ombre.x, ombre.y, 2.1 * N + 2);
    d.zone.suivre = false;
    halo(d, 0, 0, 0, 2.1 * N, P.glow, 0.07 + 0.06 * energie);
    d.zone.suivre = true;
    d.ctx.restore();
    derriere.forEach((ag) => lien(ag, 'trait'));
    derriere.forEach((ag) => lien(ag, 'flux'));
    derriere.forEach((ag) => dessinerAgent(d, ag, sf));
  };
  const coeur = (parties) => dessinerCoeur(d, {
    C, N, sf, energie, cerclesExterieurs: true,
    placer: (dist, a, hauteur) => pr([dist * Math.cos(a), 0.17 + hauteur, dist * Math.sin(a)]),
    ...parties,
  });
  const premierPlan = () => {
    devant.forEach((ag) => lien(ag, 'trait'));
    devant.forEach((ag) => lien(ag, 'flux'));
    dessinerLiensVous(d, { agents, vous, pr, sf, balayage, pointsVous });
    // The "Vous" node takes its place among the front agents by depth.
    const premier = vous ? devant.findIndex((ag) => ag.q.profondeur > vous.q.profondeur) : -1;
    const apresVous = premier < 0 ? [] : devant.slice(premier);
    devant.slice(0, premier < 0 ? devant.length : premier).forEach((ag) => dessinerAgent(d, ag, sf));
    dessinerVous(d, vous, sf, balayage, I);
    apresVous.forEach((ag) => dessinerAgent(d, ag, sf));
  };

  // The labels lie over everything else.
  const devantEtEtiquettes = () => {
    premierPlan();
    if (etiquettes) dessinerEtiquettes(d, { agents, vous, pointsVous, cam, C, N, boite, mode: modeEtiquettes, wComp, balayage });
  };

  // At rest, with every agent idle and settled and no label to show, a frame changes only the
  // core, the ring's glint and, by a fraction of a pixel, the drifting agents and their links.
  // Once "done" has settled (no drift outside rest, the closing, the rings, the glows, the
  // crossfades and the done links' calming over), only the core moves: the labels keep their places.
  const pose = (ag) => ag.poids === 1 && ag.s === 1 && ag.n.dying === null;
  const auRepos = !r && etat.fermeture === null && !vous && (
    (etat.phase === 'rest' && (etat.phasePrec === 'rest' || tau >= 2) && modeEtiquettes !== 'all'
      && agents.every((ag) => ag.look === 'idle' && pose(ag)))
    || (etat.phase === 'done' && tau >= FAIT_POSE && agents.every((ag) => pose(ag) && (ag.look === 'idle' || ag.look === 'error'
      || (ag.look === 'done' && t - ag.n.since >= LIEN_FAIT_POSE)))));
  if (auRepos && toilesPossibles(d)) {
    dessinerAuRepos(d, {
      largeur, hauteur, cam, p, energie, derriere, devant, C, N, sf, alphas, largeurs, pointsAnneau: anneauVue.points,
      anneau, arriere, coeur, premierPlan: devantEtEtiquettes,
    });
    return;
  }
  etat.repos = null;
  effacer(d);
  d.ctx.setTransform(etat.taille.ratio, 0, 0, etat.taille.ratio, 0, 0);
  anneau(false);
  arriere();
  coeur();
  anneau(true);
  devantEtEtiquettes();
  etat.sale = zoneAtteinte(d);
}
