import { act, cleanup, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Parcours } from '../src/ecrans/Parcours.jsx';
import { VueLentille } from '../src/ecrans/VueLentille.jsx';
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

describe('the Lentille\'s picture', () => {
  it('is one image, named by the frame; a frame that is a button holds none', () => {
    poserContexte(contexteToutAccepte({ measureText: (t) => ({ width: t.length * 6 }) }));
    vi.stubGlobal('requestAnimationFrame', () => 0);
    vi.stubGlobal('cancelAnimationFrame', () => {});
    const { container } = monter(<VueLentille description="La Lentille : test" />);
    expect(container.querySelector('canvas').getAttribute('aria-hidden')).toBe('true');
    expect(screen.getAllByRole('img').map((e) => e.getAttribute('aria-label'))).toEqual(['La Lentille : test']);
    cleanup();
    monter(<VueLentille variante="bar" description="En cours. Déplier la Lentille" surClic={vi.fn()} />);
    expect(screen.queryAllByRole('img')).toEqual([]);
    expect(screen.getByRole('button', { name: 'En cours. Déplier la Lentille' })).toBeDefined();
  });
});
