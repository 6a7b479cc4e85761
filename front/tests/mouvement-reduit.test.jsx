import { act, cleanup } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Parcours } from '../src/ecrans/Parcours.jsx';
import { contexteToutAccepte, poserContexte } from './aides/graphe.js';
import { monter } from './aides/fenetre.jsx';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('the system\'s reduced-motion preference', () => {
  // The welcome's graph with the real drawing module: the frames it asks for are counted.
  it('stills the welcome\'s graph, which is given no flag of its own', () => {
    poserContexte(contexteToutAccepte({ measureText: (t) => ({ width: t.length * 6 }) }));
    const images = [];
    vi.stubGlobal('requestAnimationFrame', (f) => images.push(f));
    vi.stubGlobal('cancelAnimationFrame', () => {});
    vi.stubGlobal('matchMedia', (requete) => ({
      matches: requete.includes('reduced-motion: reduce'), addEventListener() {}, removeEventListener() {},
    }));
    monter(<Parcours surFin={vi.fn()} />, { reduire: true });
    let ms = 0;
    let n = 0;
    act(() => {
      while (images.length > 0 && n < 2000) {
        ms += 16;
        n += 1;
        images.shift()(ms);
      }
    });
    // The change's window of a little more than a second, then nothing: drawing on would
    // never empty the queue.
    expect(images).toHaveLength(0);
    expect(n).toBeLessThan(200);
  });
});
