import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { KeloGraph } from '../src/graphe/KeloGraph.js';
import { contexteGeometre, contexteParToile, fausseHorloge } from './aides/graphe.js';

const agent = (id, state, caption = '') => ({ id, kind: 'agent', label: id, icon: 'check', state, caption });

describe('each frame clears what the one before drew', () => {
  let ctx;
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['a wide home with an inset', { width: 900, height: 320, inset: { bottom: 110 } }, 1],
    ['a narrow lens at twice the pixels', { width: 300, height: 300 }, 2],
  ])('%s', (_nom, taille, ratio) => {
    const contextes = contexteParToile(() => contexteGeometre(taille.width * ratio, taille.height * ratio));
    vi.stubGlobal('devicePixelRatio', ratio);
    const horloge = fausseHorloge();
    const hote = document.createElement('div');
    const equipe = (etats) => ['a', 'b', 'c', 'd', 'e', 'f'].map((id, i) => agent(id, etats[i] ?? 'idle', `légende ${id}`));
    const g = KeloGraph.create(hote, { labels: 'all', reducedMotion: false, phase: 'rest', nodes: equipe([]), ...taille }, horloge.env);
    // What the canvas on the page shows; the others are the layers it keeps aside.
    ctx = contextes.find((c) => c.toile === hote.querySelector('canvas')).ctx;
    horloge.courir(3, 40);
    g.setPhase('understanding');
    horloge.courir(1.5, 40);

    g.setPhase('planning');
    horloge.courir(2.5, 40);
    g.setPhase('executing');
    g.setNodes(equipe(['thinking', 'acting', 'error', 'done', 'waiting']));
    horloge.courir(2, 40);
    g.setNodes(equipe(['thinking', 'acting', 'error', 'done', 'done']));
    horloge.courir(2, 40);
    g.setNodes(equipe(['acting']).slice(0, 3));
    horloge.courir(1, 40);
    g.setPhase('done');
    horloge.courir(2, 40);
    g.setPhase('rest');
    horloge.courir(2, 40);
    expect(ctx.effacements).toBeGreaterThan(400);
    expect(ctx.oublis).toEqual([]);
    g.destroy();
    vi.unstubAllGlobals();
  }, 120000);
});
