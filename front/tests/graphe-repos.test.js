import { afterEach, describe, expect, it, vi } from 'vitest';
import { KeloGraph } from '../src/graphe/KeloGraph.js';
import { contexteToutAccepte, fausseHorloge } from './aides/graphe.js';

// A context per canvas that counts what it draws and knows whether a clip is in force.
function contexte(toile) {
  const pile = [];
  let chemin = null;
  const ctx = {
    toile,
    decoupe: null,
    dessins: 0,
    horsClip: 0,
    effacementsLibres: 0,
    effacementsClippes: [],
    globalAlpha: 1,
    lineWidth: 1,
    measureText: (t) => ({ width: [...t].length * 6 }),
    createRadialGradient: () => ({ addColorStop() {} }),
    createLinearGradient: () => ({ addColorStop() {} }),
    save() { pile.push(this.decoupe); },
    restore() { this.decoupe = pile.pop() ?? null; },
    beginPath() { chemin = null; },
    rect(x, y, w, h) { chemin = { x, y, w, h }; },
    clip() { this.decoupe = chemin; },
    clearRect(x, y, w, h) {
      if (this.decoupe) this.effacementsClippes.push({ x, y, w, h, decoupe: this.decoupe });
      else this.effacementsLibres += 1;
    },
  };
  for (const nom of ['fill', 'stroke', 'drawImage', 'fillRect', 'fillText']) {
    ctx[nom] = function dessin() {
      this.dessins += 1;
      if (!this.decoupe) this.horsClip += 1;
    };
  }
  return contexteToutAccepte(ctx);
}

const agents = ['terminal', 'web', 'fichiers', 'memoire', 'planning', 'messages']
  .map((id) => ({ id, kind: 'agent', label: id, icon: 'check', state: 'idle', caption: '' }));
const coeur = { id: 'kelo', kind: 'core', label: 'Kelo' };

describe('the large view at rest', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  function accueil(options = {}) {
    const contextes = [];
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function donner() {
      if (!this.contexteEssai) {
        this.contexteEssai = contexte(this);
        contextes.push(this.contexteEssai);
      }
      return this.contexteEssai;
    });
    const horloge = fausseHorloge();
    const hote = document.createElement('div');
    const g = KeloGraph.create(hote, {
      labels: 'auto', reducedMotion: false, phase: 'rest', nodes: [coeur, ...agents], width: 900, height: 320,
      inset: { bottom: 110 }, ...options,
    }, horloge.env);
    const principal = contextes.find((c) => c.toile === hote.querySelector('canvas'));
    // Frames of 1/60 s, each with what the main canvas did in it.
    const images = (secondes) => {
      const faites = [];
      for (let i = 0; i < secondes * 60; i += 1) {
        const avant = {
          dessins: principal.dessins, horsClip: principal.horsClip, libres: principal.effacementsLibres,
          clippes: principal.effacementsClippes.length,
        };
        horloge.avancer(1000 / 60);
        faites.push({
          dessins: principal.dessins - avant.dessins,
          horsClip: principal.horsClip - avant.horsClip,
          entiere: principal.effacementsLibres > avant.libres,
          effacees: principal.effacementsClippes.length - avant.clippes,
        });
      }
      return faites;
    };
    return { g, principal, contextes, images };
  }

  it.each([1, 2])('at %i device pixels a pixel, redraws only the boxes it clears, and draws the layers again as the nodes drift', (ratio) => {
    vi.stubGlobal('devicePixelRatio', ratio);
    const { principal, contextes, images } = accueil();
    const faites = images(20);
    const partielles = faites.filter((f) => !f.entiere);
    const entieres = faites.filter((f) => f.entiere);
    // Some frames drawn whole (the drift), most only in boxes, some not at all.
    expect(entieres.length).toBeGreaterThan(3);
    // Drawn whole now and then: more often with more device pixels to a pixel, as the bound is in device pixels.
    expect(entieres.length).toBeLessThan(faites.length / 3);
    expect(partielles.filter((f) => f.dessins === 0).length).toBeGreaterThan(faites.length / 4);
    // What a frame in boxes draws on the canvas lies within a clip, of a box it cleared first.
    expect(partielles.reduce((n, f) => n + f.horsClip, 0)).toBe(0);
    expect(partielles.filter((f) => f.dessins > 0 && f.effacees === 0)).toEqual([]);
    for (const e of principal.effacementsClippes) expect(e).toEqual({ ...e.decoupe, decoupe: e.decoupe });
    const moyenne = (liste) => liste.reduce((n, f) => n + f.dessins, 0) / liste.length;
    expect(moyenne(partielles)).toBeLessThan(moyenne(entieres) / 2);
    // The layers were drawn again, into canvases of their own.
    expect(contextes.filter((c) => c !== principal && c.dessins > 0).length).toBeGreaterThanOrEqual(3);
  });

  it('draws every frame whole again once anything else moves', () => {
    const { g, images } = accueil();
    images(2);
    g.setPhase('understanding');
    const faites = images(1);
    expect(faites.every((f) => f.entiere && f.horsClip === f.dessins && f.dessins > 0)).toBe(true);
  });

  it.each([
    ['every label shown', { labels: 'all' }],
    ['with reduced motion', { reducedMotion: true }],
  ])('draws every frame whole with %s', (_nom, options) => {
    const { g, images } = accueil(options);
    // Reduced motion draws frames only in a change's window.
    g.setNodes([coeur, ...agents]);
    const faites = images(1).filter((f) => f.dessins > 0);
    expect(faites.length).toBeGreaterThan(0);
    expect(faites.every((f) => f.entiere && f.horsClip === f.dessins)).toBe(true);
  });

  it('is drawn whole on every frame without canvases of its own', () => {
    const toile = document.createElement('canvas');
    const principal = contexte(toile);
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function donner() {
      return this === toile ? principal : null;
    });
    const horloge = fausseHorloge();
    KeloGraph.create(toile, { labels: 'auto', reducedMotion: false, nodes: [coeur, ...agents], width: 900, height: 320 }, horloge.env);
    for (let i = 0; i < 60; i += 1) {
      const avant = principal.effacementsLibres;
      horloge.avancer(1000 / 60);
      expect(principal.effacementsLibres).toBe(avant + 1);
    }
    expect(principal.horsClip).toBe(principal.dessins);
  });
});
