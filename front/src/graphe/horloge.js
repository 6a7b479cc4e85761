// The mark's clock and phases: the environment that runs frames, the options, the step of a
// frame, what the phase gives every layer (energy, drift, closing) and what ends with time alone.
import { ENERGIES, apparitionVous, clamp, fermeture, lerp, pasGlisse, smoothstep } from './calculs.js';

// Clock and frames of the page, replaceable in tests.
export function environnementNavigateur() {
  return {
    demanderImage: (f) => globalThis.requestAnimationFrame(f),
    annulerImage: (id) => globalThis.cancelAnimationFrame(id),
  };
}

export const DEFAUTS = {
  variant: 'hero', theme: 'lens', labels: 'auto', youNode: true, background: false, status: false,
  statusText: undefined, chevron: true, inset: null, seed: 1, width: undefined, height: undefined,
  reducedMotion: undefined, nodes: [], phase: 'rest',
};

// An option given as undefined keeps its default; a seed that is not a finite number is the default's.
export function normaliser(options) {
  const o = {};
  for (const [cle, valeur] of Object.entries(options ?? {})) o[cle] = valeur === undefined ? DEFAUTS[cle] : valeur;
  if ('seed' in o && !Number.isFinite(Number(o.seed))) o.seed = DEFAUTS.seed;
  else if ('seed' in o) o.seed = Number(o.seed);
  return o;
}

// Moves the clock to the frame at `ms` (at most 0.1 s, 1/60 s after a pause) and every agent
// toward its place on the orbit.
export function avancer(etat, ms) {
  const pas = etat.dernier === null ? 1 / 60 : clamp((ms - etat.dernier) / 1000, 0, 0.1);
  etat.dernier = ms;
  etat.t += pas;
  const k = pasGlisse(pas);
  for (const n of etat.noeuds.values()) {
    if (n.angle !== null) n.angle += (n.cible - n.angle) * k;
  }
}

// The live agents, in the order of the last list.
export const vivants = (etat) => etat.ordre.map((id) => etat.noeuds.get(id)).filter((n) => n && n.dying === null);

// The energy of the work, moving from the previous phase's to this one's.
export function energiePhase(etat) {
  const tau = etat.t - etat.depuisPhase;
  return lerp(ENERGIES[etat.phasePrec] ?? 0.18, ENERGIES[etat.phase], smoothstep(tau / (etat.reduit ? 0.25 : 0.8)));
}

// The weight of the agents' drift: whole at rest, fading in after a phase and out after rest.
export function poidsDerive(etat) {
  if (etat.reduit) return 0;
  const tau = etat.t - etat.depuisPhase;
  if (etat.phase === 'rest') return etat.phasePrec === 'rest' ? 1 : smoothstep(tau / 1.6);
  if (etat.phasePrec === 'rest') return 1 - smoothstep(tau / 0.9);
  return 0;
}

export const fermetureEnCours = (etat) =>
  (etat.fermeture !== null ? fermeture(etat.t - etat.fermeture, etat.reduit) : { balayage: 0, I: 0, finie: true });

// What ends with time alone is let go before each drawing, whichever the variant.
export function solder(etat) {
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
}
