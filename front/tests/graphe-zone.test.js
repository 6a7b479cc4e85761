import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { KeloGraph } from '../src/graphe/KeloGraph.js';
import { contexteToutAccepte, fausseHorloge, poserContexte } from './aides/graphe.js';

// A context that knows where each drawing lands on the canvas (translations and scales followed,
// lines widened by half their width, blur by three times its radius) and, at each clearRect made
// in device pixels, how much of what was drawn since the last one it leaves uncleared.
function contexteGeometre(largeur = Infinity, hauteur = Infinity) {
  const pile = [];
  let m = { a: 1, d: 1, e: 0, f: 0 };
  let chemin = [];
  let dessin = null;
  const oublis = [];
  const ctx = {
    oublis,
    effacements: 0,
    lineWidth: 1,
    filter: 'none',
    font: '10px sans-serif',
    globalAlpha: 1,
    measureText: (t) => ({ width: [...t].length * 6 }),
    save() { pile.push({ ...m, lineWidth: this.lineWidth, filter: this.filter }); },
    restore() {
      const s = pile.pop();
      if (!s) return;
      m = { a: s.a, d: s.d, e: s.e, f: s.f };
      this.lineWidth = s.lineWidth;
      this.filter = s.filter;
    },
    setTransform(a, _b, _c, d, e, f) { m = { a, d, e, f }; },
    translate(x, y) { m = { ...m, e: m.e + m.a * x, f: m.f + m.d * y }; },
    scale(x, y) { m = { ...m, a: m.a * x, d: m.d * y }; },
    beginPath() { chemin = []; },
    moveTo(x, y) { chemin.push([x, y, 0]); },
    lineTo(x, y) { chemin.push([x, y, 0]); },
    arc(x, y, r) { chemin.push([x, y, r]); },
    ellipse(x, y, rx, ry) { chemin.push([x, y, Math.max(rx, ry)]); },
    roundRect(x, y, w, h) { chemin.push([x, y, 0], [x + w, y + h, 0]); },
    couvrir(marge) {
      const flou = /blur\(([\d.]+)px\)/.exec(this.filter);
      const etale = marge + (flou ? 3 * Number(flou[1]) : 0);
      for (const [x, y, r] of chemin) this.point(x, y, r + etale);
    },
    point(x, y, r) {
      const px = m.e + m.a * x;
      const py = m.f + m.d * y;
      const rx = Math.abs(m.a) * r;
      const ry = Math.abs(m.d) * r;
      // What falls off the canvas is not drawn.
      dessin ??= { x0: Infinity, y0: Infinity, x1: -Infinity, y1: -Infinity };
      dessin.x0 = Math.max(0, Math.min(dessin.x0, px - rx));
      dessin.y0 = Math.max(0, Math.min(dessin.y0, py - ry));
      dessin.x1 = Math.min(largeur, Math.max(dessin.x1, px + rx));
      dessin.y1 = Math.min(hauteur, Math.max(dessin.y1, py + ry));
    },
    stroke() { this.couvrir(this.lineWidth / 2); },
    fill() { this.couvrir(0); },
    // Only the glow sprites are filled as rectangles, on canvases of their own.
    fillRect() {},
    createRadialGradient: () => ({ addColorStop() {} }),
    createLinearGradient: () => ({ addColorStop() {} }),
    textAlign: 'start',
    fillText(t, x, y) {
      const w = this.measureText(t).width;
      const debut = this.textAlign === 'center' ? x - w / 2 : x;
      this.point(debut, y, 8);
      this.point(debut + w, y, 8);
    },
    drawImage(_i, x, y, w, h) {
      this.point(x, y, 0);
      this.point(x + w, y + h, 0);
    },
    clearRect(x, y, w, h) {
      this.effacements += 1;
      // Cleared in device pixels, with the identity transform in force.
      if (dessin) {
        const reste = Math.max(x - dessin.x0, y - dessin.y0, dessin.x1 - (x + w), dessin.y1 - (y + h));
        if (reste > 0) oublis.push({ effacement: this.effacements, reste, dessin, efface: { x, y, w, h } });
      }
      dessin = null;
    },
  };
  return contexteToutAccepte(ctx);
}

const agent = (id, state, caption = '') => ({ id, kind: 'agent', label: id, icon: 'check', state, caption });

describe('each frame clears what the one before drew', () => {
  let ctx;
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['a wide home with an inset', { width: 900, height: 320, inset: { bottom: 110 } }, 1],
    ['a narrow lens at twice the pixels', { width: 300, height: 300 }, 2],
  ])('%s', (_nom, taille, ratio) => {
    ctx = poserContexte(contexteGeometre(taille.width * ratio, taille.height * ratio));
    vi.stubGlobal('devicePixelRatio', ratio);
    const horloge = fausseHorloge();
    const hote = document.createElement('div');
    const equipe = (etats) => ['a', 'b', 'c', 'd', 'e', 'f'].map((id, i) => agent(id, etats[i] ?? 'idle', `légende ${id}`));
    const g = KeloGraph.create(hote, { labels: 'all', reducedMotion: false, phase: 'rest', nodes: equipe([]), ...taille }, horloge.env);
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
