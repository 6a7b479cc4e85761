import { describe, expect, it } from 'vitest';
import { enPixels, unir, croise } from '../src/graphe/couches.js';
import { avancer, energiePhase, poidsDerive, vivants } from '../src/graphe/horloge.js';
import { creerPeintre, etendre, repartirZone, zoneAtteinte } from '../src/graphe/pinceau.js';

// The steps of the drawing, each taken alone.
describe('the clock and the phases', () => {
  const etat = (champs) => ({ t: 0, dernier: null, noeuds: new Map(), reduit: false, phase: 'rest', phasePrec: 'rest', depuisPhase: 0, ...champs });

  it('steps 1/60 s after a pause, then the time since the last frame, at most 0.1 s, gliding the agents toward their place', () => {
    const n = { angle: 0, cible: 1 };
    const e = etat({ noeuds: new Map([['a', n]]) });
    avancer(e, 1000);
    expect(e.t).toBeCloseTo(1 / 60, 12);
    expect(n.angle).toBeCloseTo(1 - Math.exp(-5 / 60), 12);
    avancer(e, 1050);
    expect(e.t).toBeCloseTo(1 / 60 + 0.05, 12);
    avancer(e, 5000);
    expect(e.t).toBeCloseTo(1 / 60 + 0.15, 12);
  });

  it.each([
    ['rest', 'rest', 0, false, 1],
    ['rest', 'done', 0.8, false, 0.5],
    ['rest', 'done', 2, false, 1],
    ['executing', 'rest', 0.45, false, 0.5],
    ['executing', 'rest', 1, false, 0],
    ['done', 'executing', 0.1, false, 0],
    ['rest', 'rest', 0, true, 0],
  ])('drifts in %s after %s, %s s in, reduced %s, with the weight %s', (phase, phasePrec, tau, reduit, K) => {
    expect(poidsDerive(etat({ phase, phasePrec, t: 10 + tau, depuisPhase: 10, reduit }))).toBeCloseTo(K, 9);
  });

  it('moves the energy from the previous phase to this one over 0.8 s, 0.25 s reduced', () => {
    expect(energiePhase(etat({ phase: 'done', phasePrec: 'executing', t: 10, depuisPhase: 10 }))).toBe(1);
    expect(energiePhase(etat({ phase: 'done', phasePrec: 'executing', t: 10.4, depuisPhase: 10 }))).toBeCloseTo(0.89, 9);
    expect(energiePhase(etat({ phase: 'done', phasePrec: 'executing', t: 10.8, depuisPhase: 10 }))).toBeCloseTo(0.78, 9);
    expect(energiePhase(etat({ phase: 'done', phasePrec: 'executing', t: 10.25, depuisPhase: 10, reduit: true }))).toBeCloseTo(0.78, 9);
  });

  it('keeps the live agents in the order of the last list, without the dying', () => {
    const noeuds = new Map([['a', { id: 'a', dying: null }], ['b', { id: 'b', dying: 3 }], ['c', { id: 'c', dying: null }]]);
    expect(vivants({ ordre: ['c', 'b', 'a', 'x'], noeuds }).map((n) => n.id)).toEqual(['c', 'a']);
  });
});

describe('the reach of a frame and the layers', () => {
  it('widens the reach by each step, but not while it is not followed', () => {
    const d = creerPeintre({ ctx: null, etat: {}, o: {} });
    repartirZone(d);
    etendre(d, 10, 20, 2);
    d.zone.suivre = false;
    etendre(d, 500, 500, 2);
    d.zone.suivre = true;
    etendre(d, 30, 5, 1);
    expect(zoneAtteinte(d)).toEqual({ x0: 8, y0: 4, x1: 31, y1: 22 });
  });

  it('takes a box to whole device pixels, one more on each side, within the canvas', () => {
    const d = { canvas: { width: 200, height: 100 } };
    expect(enPixels(d, { x0: 10.2, y0: 5.5, x1: 20.1, y1: 9 }, 2)).toEqual({ x: 19, y: 10, w: 23, h: 9 });
    expect(enPixels(d, { x0: -5, y0: 90, x1: 300, y1: 120 }, 1)).toEqual({ x: 0, y: 89, w: 200, h: 11 });
    expect(enPixels(d, { x0: 300, y0: 0, x1: 310, y1: 10 }, 1)).toBe(null);
  });

  it('joins boxes and tells whether two cross', () => {
    const a = { x0: 0, y0: 0, x1: 10, y1: 10 };
    const b = { x0: 10, y0: 5, x1: 20, y1: 8 };
    expect(unir(null, a)).toBe(a);
    expect(unir(a, b)).toEqual({ x0: 0, y0: 0, x1: 20, y1: 10 });
    expect(croise(a, b)).toBe(false);
    expect(croise(a, { ...b, x0: 9.5 })).toBe(true);
  });
});
