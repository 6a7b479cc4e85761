import { afterEach, describe, expect, it, vi } from 'vitest';
import { KeloGraph } from '../src/graphe/KeloGraph.js';
import { contexteGeometre, contexteParToile, contexteToutAccepte, fausseHorloge } from './aides/graphe.js';

const agents = ['terminal', 'web', 'fichiers', 'memoire', 'planning', 'messages']
  .map((id) => ({ id, kind: 'agent', label: id, icon: 'check', state: 'idle', caption: '' }));
const coeur = { id: 'kelo', kind: 'core', label: 'Kelo' };
// The home, and the welcome: the whole window, every label shown.
const ACCUEIL = { labels: 'auto', width: 900, height: 320, inset: { bottom: 110 } };
const BIENVENUE = { labels: 'all', width: 1240, height: 800, inset: { top: 20, left: 40, right: 40, bottom: 250 } };

describe('the large view at rest', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  function ecran(options = {}) {
    const contextes = contexteParToile(() => contexteGeometre());
    const horloge = fausseHorloge();
    const hote = document.createElement('div');
    const g = KeloGraph.create(hote, {
      reducedMotion: false, phase: 'rest', nodes: [coeur, ...agents], ...ACCUEIL, ...options,
    }, horloge.env);
    const toile = hote.querySelector('canvas');
    const principal = contextes.find((c) => c.toile === toile).ctx;
    const compter = () => ({
      dessins: principal.dessins, horsClip: principal.horsClip, libres: principal.effacementsLibres,
      clippes: principal.effacementsClippes.length,
    });
    // Frames of 1/60 s, each with what the main canvas did in it.
    const images = (secondes) => {
      const faites = [];
      for (let i = 0; i < secondes * 60; i += 1) {
        const avant = compter();
        horloge.avancer(1000 / 60);
        const apres = compter();
        faites.push({
          dessins: apres.dessins - avant.dessins,
          horsClip: apres.horsClip - avant.horsClip,
          entiere: apres.libres > avant.libres,
          effacees: apres.clippes - avant.clippes,
        });
      }
      return faites;
    };
    return { g, principal, contextes, images };
  }

  it.each([1, 2])('at %i device pixels a pixel, redraws only the boxes it clears, and draws the layers again as the nodes drift', (ratio) => {
    vi.stubGlobal('devicePixelRatio', ratio);
    const { principal, contextes, images } = ecran();
    const faites = images(20);
    const partielles = faites.filter((f) => !f.entiere);
    const entieres = faites.filter((f) => f.entiere);
    // Some frames drawn whole (the drift), most only in boxes, some not at all.
    expect(entieres.length).toBeGreaterThan(3);
    // Drawn whole now and then: more often with more device pixels to a pixel, as the bound is in device pixels.
    expect(entieres.length).toBeLessThan(faites.length / 3);
    expect(partielles.filter((f) => f.dessins === 0).length).toBeGreaterThan(faites.length / 4);
    // What a frame in boxes draws on the canvas lies within a clip, of a box it cleared first,
    // and the engine counts nothing of it as changing the canvas beyond that clip, but for the
    // ring's lines, cut a little way past it, by at most a few CSS pixels.
    expect(partielles.reduce((n, f) => n + f.horsClip, 0)).toBe(0);
    expect(partielles.filter((f) => f.dessins > 0 && f.effacees === 0)).toEqual([]);
    for (const e of principal.effacementsClippes) {
      expect({ x: e.x, y: e.y, w: e.w, h: e.h }).toEqual({ x: e.decoupe.x0, y: e.decoupe.y0, w: e.decoupe.x1 - e.decoupe.x0, h: e.decoupe.y1 - e.decoupe.y0 });
    }
    expect(Math.max(0, ...principal.debords.map((d) => d.ecart)) / ratio).toBeLessThan(6);
    const moyenne = (liste) => liste.reduce((n, f) => n + f.dessins, 0) / liste.length;
    expect(moyenne(partielles)).toBeLessThan(moyenne(entieres) / 2);
    // The layers were drawn again, into canvases of their own.
    expect(contextes.filter((c) => c.ctx !== principal && c.ctx.dessins > 0).length).toBeGreaterThanOrEqual(3);
  });

  it.each([1, 2])('at %i device pixels a pixel, draws the core\'s body again as it pulses, not its glow', (ratio) => {
    vi.stubGlobal('devicePixelRatio', ratio);
    // The Lentille page without a run: the core alone, 1.53 times its design size.
    const { principal, images } = ecran({ nodes: [coeur], labels: 'auto', width: 940, height: 460, inset: null });
    // Between two glints of the ring, from 2.8 s to 11.3 s.
    images(3);
    const depuis = principal.effacementsClippes.length;
    images(8);
    const boites = principal.effacementsClippes.slice(depuis);
    expect(boites.length).toBeGreaterThan(60);
    // The outer circle, at 1.3 radii, its width and a pixel or two for the rounding; the glow
    // reaches 2.7 radii.
    const N = 22 * 1.533 * 1.012;
    for (const b of boites) expect(b.w / ratio).toBeLessThan(2 * (1.3 * N + 1.533 + 2) + 5);
  });

  it('draws every frame whole again once anything else moves', () => {
    const { g, images } = ecran();
    images(2);
    g.setPhase('understanding');
    const faites = images(1);
    expect(faites.every((f) => f.entiere && f.horsClip === f.dessins && f.dessins > 0)).toBe(true);
  });

  it.each([
    ['every label shown', BIENVENUE],
    ['with reduced motion', { reducedMotion: true }],
  ])('draws every frame whole with %s', (_nom, options) => {
    const { g, images } = ecran(options);
    // Reduced motion draws frames only in a change's window.
    g.setNodes([coeur, ...agents]);
    const faites = images(1).filter((f) => f.dessins > 0);
    expect(faites.length).toBeGreaterThan(0);
    expect(faites.every((f) => f.entiere && f.horsClip === f.dessins)).toBe(true);
  });

  it('is drawn whole on every frame without canvases of its own', () => {
    const toile = document.createElement('canvas');
    const principal = contexteToutAccepte(contexteGeometre());
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function donner() {
      return this === toile ? principal : null;
    });
    const horloge = fausseHorloge();
    KeloGraph.create(toile, { ...ACCUEIL, reducedMotion: false, nodes: [coeur, ...agents] }, horloge.env);
    for (let i = 0; i < 60; i += 1) {
      const avant = principal.effacementsLibres;
      horloge.avancer(1000 / 60);
      expect(principal.effacementsLibres).toBe(avant + 1);
    }
    expect(principal.horsClip).toBe(principal.dessins);
  });

  // After a run: its agents done or failed, the phase "done", every label shown.
  const equipe = (etats) => [coeur, ...agents.slice(0, 5).map((a) => ({ ...a, state: etats[a.id]?.[0] ?? 'idle', caption: etats[a.id]?.[1] ?? '' }))];
  const TRAVAIL = { terminal: ['thinking', 'lit'], web: ['acting', 'cherche'], fichiers: ['error', 'introuvable'] };
  const APRES = { terminal: ['done', 'journaux lus'], web: ['done', 'page publiée'], fichiers: ['error', 'introuvable'], memoire: ['done', 'rangés'] };
  const apresUneCourse = (options) => {
    const e = ecran({ nodes: equipe(TRAVAIL), phase: 'executing', labels: 'auto', inset: null, ...options });
    e.images(2);
    e.g.setNodes(equipe(APRES));
    e.g.setPhase('done');
    return e;
  };

  it.each([
    ['the unfolded Lentille of a conversation', 1, { width: 940, height: 300 }],
    ['the unfolded Lentille of a conversation', 2, { width: 940, height: 300 }],
    ['the Lentille page', 1, { width: 940, height: 460 }],
  ])('once "done" has settled, %s at %i device pixels a pixel redraws only the core\'s boxes, its labels kept in a layer', (_nom, ratio, taille) => {
    vi.stubGlobal('devicePixelRatio', ratio);
    const { principal, contextes, images } = apresUneCourse(taille);
    // Until the done links have calmed, 3.8 s after the change, frames are drawn whole.
    const avant = images(3.8);
    expect(avant.slice(0, 200).every((f) => f.entiere)).toBe(true);
    const textesAvant = principal.textes;
    // The first frame past that lays the layers out; none after it is drawn whole.
    const faites = images(4);
    expect(faites.slice(1).filter((f) => f.entiere)).toEqual([]);
    expect(faites.filter((f) => f.dessins > 0).length).toBeGreaterThan(20);
    expect(faites.slice(1).reduce((n, f) => n + f.horsClip, 0)).toBe(0);
    // The labels are laid from their layer: no text is drawn on the canvas itself.
    expect(principal.textes).toBe(textesAvant);
    expect(contextes.some((c) => c.ctx !== principal && c.ctx.textes > 0)).toBe(true);
    // The boxes go no farther than the core's glow.
    const N = 22 * 1.533 * 1.015;
    for (const b of principal.effacementsClippes.slice(-20)) expect(b.w / ratio).toBeLessThan(2 * (N * (2.5 + 1.1 * 0.78) + 2) + 6);
  });

  it('draws a settled "done" whole again when a caption changes, then goes back to its boxes', () => {
    const { g, principal, contextes, images } = apresUneCourse({ width: 940, height: 300 });
    images(4);
    const libres = principal.effacementsLibres;
    const textes = () => contextes.reduce((n, c) => n + (c.ctx === principal ? 0 : c.ctx.textes), 0);
    const avant = textes();
    g.setNodes(equipe({ ...APRES, web: ['done', 'page publiée et vérifiée'] }));
    // Drawn at once, whole, its labels laid again into their layer.
    expect(principal.effacementsLibres).toBe(libres + 1);
    expect(textes()).toBeGreaterThan(avant);
    expect(images(1).every((f) => !f.entiere)).toBe(true);
  });
});

describe('the bar at rest', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  const agentsBarre = (etats) => [coeur, ...agents.slice(0, 4).map((a) => ({ ...a, state: etats[a.id] ?? 'idle', caption: 'c' }))];

  it.each([
    ['after a run', 'done', 1, { terminal: 'done', web: 'done', fichiers: 'error' }],
    ['after a run', 'done', 2, { terminal: 'done', web: 'done', fichiers: 'error' }],
    ['while an approval waits', 'executing', 1, { terminal: 'done', web: 'waiting' }],
    ['while an approval waits', 'executing', 2, { terminal: 'done', web: 'waiting' }],
  ])('%s (%s), at %i device pixels a pixel, redraws only a small box around its core and the "Vous" mark', (_nom, phase, ratio, etats) => {
    vi.stubGlobal('devicePixelRatio', ratio);
    const contextes = contexteParToile(() => contexteGeometre());
    const horloge = fausseHorloge();
    const hote = document.createElement('div');
    const g = KeloGraph.create(hote, { variant: 'bar', width: 940, height: 56, reducedMotion: false, phase: 'executing', nodes: agentsBarre({ terminal: 'thinking' }) }, horloge.env);
    const principal = contextes.find((c) => c.toile === hote.querySelector('canvas')).ctx;
    g.setNodes(agentsBarre(etats));
    g.setPhase(phase);
    for (let i = 0; i < 180; i += 1) horloge.avancer(1000 / 60);
    const [libres, clippes, textes] = [principal.effacementsLibres, principal.effacementsClippes.length, principal.textes];
    let images = 0;
    for (let i = 0; i < 600; i += 1) images += horloge.avancer(1000 / 60) ? 1 : 0;
    // Frames go on, none clears the strip whole or draws a text on it again.
    expect(images).toBe(600);
    expect(principal.effacementsLibres).toBe(libres);
    expect(principal.textes).toBe(textes);
    const boites = principal.effacementsClippes.slice(clippes);
    // The core moves about a pixel a second and the "Vous" ring turns once every 9 s: a box now
    // and then, never the strip.
    expect(boites.length).toBeGreaterThan(10);
    expect(boites.length).toBeLessThan(phase === 'done' ? 300 : 600);
    for (const b of boites) expect((b.x + b.w) / ratio).toBeLessThan(60);
    expect(principal.horsClip).toBeLessThanOrEqual(principal.dessins);
  });
});
