import { afterEach, beforeEach, vi } from 'vitest';

// Makes `cible` a canvas context that accepts every call: what it does not define does nothing,
// and every property written reads back as written.
export function contexteToutAccepte(cible) {
  return new Proxy(cible, {
    get: (o, nom) => (nom in o ? o[nom] : () => {}),
    set: (o, nom, valeur) => {
      o[nom] = valeur;
      return true;
    },
  });
}

// A canvas context that records the calls a test looks at, with the styles in force when they
// were made; `textes` keeps the texts drawn alone, in order.
export function contexteEnregistreur() {
  const appels = [];
  const gradients = [];
  const textes = [];
  const degrade = (type, args) => {
    const g = { type, args, stops: [], addColorStop: (o, c) => g.stops.push([o, c]) };
    gradients.push(g);
    return g;
  };
  return contexteToutAccepte({
    appels,
    gradients,
    textes,
    fillStyle: '#000000',
    strokeStyle: '#000000',
    globalAlpha: 1,
    measureText: (t) => ({ width: [...t].length * 6 }),
    fillText(t) {
      appels.push({ nom: 'fillText', texte: t });
      textes.push(t);
    },
    fill() { appels.push({ nom: 'fill', style: this.fillStyle, alpha: this.globalAlpha }); },
    stroke() { appels.push({ nom: 'stroke', style: this.strokeStyle, alpha: this.globalAlpha, largeur: this.lineWidth }); },
    arc(x, y, r, a0, a1) { appels.push({ nom: 'arc', x, y, r, a0, a1 }); },
    drawImage() { appels.push({ nom: 'drawImage', alpha: this.globalAlpha }); },
    moveTo(x, y) { appels.push({ nom: 'moveTo', x, y }); },
    createRadialGradient: (...args) => degrade('radial', args),
    createLinearGradient: (...args) => degrade('linear', args),
  });
}

// Frames run only when the test says so, each 50 ms after the last by default.
export function fausseHorloge() {
  const images = [];
  let maintenant = 0;
  return {
    env: { demanderImage: (f) => images.push(f), annulerImage: () => {} },
    enAttente: () => images.length,
    // Moves time on by `ms` and runs the frame asked for, if any; tells whether one ran.
    avancer(ms) {
      maintenant += ms;
      const f = images.shift();
      f?.(maintenant);
      return Boolean(f);
    },
    // Runs `secondes` worth of frames and answers how many ran.
    courir(secondes, pas = 50) {
      let n = 0;
      for (let t = 0; t < secondes * 1000; t += pas) if (this.avancer(pas)) n += 1;
      return n;
    },
  };
}

// Every canvas made from now on draws into `contexte`, until the spies are restored.
export function poserContexte(contexte) {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(contexte);
  return contexte;
}

// Gives each test of the enclosing describe a fresh context from `fabrique`, handed to `recevoir`
// before the test runs, and puts the canvas back after it.
export function contexteParTest(recevoir, fabrique = contexteEnregistreur) {
  beforeEach(() => recevoir(poserContexte(fabrique())));
  afterEach(() => vi.restoreAllMocks());
}

// A context that knows where each drawing lands on its canvas (translations and scales followed,
// lines widened by half their width, blur by three times its radius, within the clip in force)
// and, at each clearRect made in device pixels without a clip, how much of what was drawn since
// the last such one it leaves uncleared (`oublis`): a clipped clearRect makes room for a drawing
// in its box, what lies around it stays. It counts its drawings (`dessins`, `horsClip` those
// made without a clip, `textes`) and its clearRects (`effacementsLibres` without a clip,
// `effacementsClippes` with one, each with the clip). `debords` lists the drawings that the engine counts as changing
// the canvas beyond the clip: it takes a stroke's reach as half its width times the miter limit
// when joins are mitred, and pays no heed to the clip.
export function contexteGeometre(largeur = Infinity, hauteur = Infinity) {
  const pile = [];
  let m = { a: 1, d: 1, e: 0, f: 0 };
  let chemin = [];
  let dessin = null;
  const oublis = [];
  const debords = [];
  const boiteDe = (r) => {
    let b = null;
    for (const [x, y, rp] of chemin) {
      const px = m.e + m.a * x;
      const py = m.f + m.d * y;
      const rx = Math.abs(m.a) * (rp + r);
      const ry = Math.abs(m.d) * (rp + r);
      b ??= { x0: Infinity, y0: Infinity, x1: -Infinity, y1: -Infinity };
      b.x0 = Math.min(b.x0, px - rx);
      b.y0 = Math.min(b.y0, py - ry);
      b.x1 = Math.max(b.x1, px + rx);
      b.y1 = Math.max(b.y1, py + ry);
    }
    return b;
  };
  const couper = (b, c) => (c ? { x0: Math.max(b.x0, c.x0), y0: Math.max(b.y0, c.y0), x1: Math.min(b.x1, c.x1), y1: Math.min(b.y1, c.y1) } : b);
  const ctx = {
    oublis,
    debords,
    decoupe: null,
    effacements: 0,
    dessins: 0,
    horsClip: 0,
    textes: 0,
    effacementsLibres: 0,
    effacementsClippes: [],
    lineWidth: 1,
    lineJoin: 'miter',
    miterLimit: 10,
    filter: 'none',
    font: '10px sans-serif',
    globalAlpha: 1,
    textAlign: 'start',
    measureText: (t) => ({ width: [...t].length * 6 }),
    save() { pile.push({ ...m, lineWidth: this.lineWidth, lineJoin: this.lineJoin, filter: this.filter, decoupe: this.decoupe }); },
    restore() {
      const s = pile.pop();
      if (!s) return;
      m = { a: s.a, d: s.d, e: s.e, f: s.f };
      this.lineWidth = s.lineWidth;
      this.lineJoin = s.lineJoin;
      this.filter = s.filter;
      this.decoupe = s.decoupe;
    },
    setTransform(a, _b, _c, d, e, f) { m = { a, d, e, f }; },
    translate(x, y) { m = { ...m, e: m.e + m.a * x, f: m.f + m.d * y }; },
    scale(x, y) { m = { ...m, a: m.a * x, d: m.d * y }; },
    beginPath() { chemin = []; },
    moveTo(x, y) { chemin.push([x, y, 0]); },
    lineTo(x, y) { chemin.push([x, y, 0]); },
    arc(x, y, r) { chemin.push([x, y, r]); },
    ellipse(x, y, rx, ry) { chemin.push([x, y, Math.max(rx, ry)]); },
    rect(x, y, w, h) { chemin.push([x, y, 0], [x + w, y + h, 0]); },
    roundRect(x, y, w, h) { chemin.push([x, y, 0], [x + w, y + h, 0]); },
    clip() {
      const b = boiteDe(0);
      if (b) this.decoupe = couper(b, this.decoupe);
    },
    // `reel` is where the pixels change, `compte` what the engine counts as changed.
    dessiner(reel, compte = reel) {
      if (!reel) return;
      this.dessins += 1;
      if (!this.decoupe) this.horsClip += 1;
      if (this.decoupe) {
        const d = this.decoupe;
        const ecart = Math.max(d.x0 - compte.x0, d.y0 - compte.y0, compte.x1 - d.x1, compte.y1 - d.y1);
        if (ecart > 0.5) debords.push({ ecart, compte, decoupe: d });
      }
      // What falls off the canvas or outside the clip is not drawn.
      const b = couper(couper(reel, this.decoupe), { x0: 0, y0: 0, x1: largeur, y1: hauteur });
      if (b.x1 <= b.x0 || b.y1 <= b.y0) return;
      dessin ??= { x0: Infinity, y0: Infinity, x1: -Infinity, y1: -Infinity };
      dessin.x0 = Math.min(dessin.x0, b.x0);
      dessin.y0 = Math.min(dessin.y0, b.y0);
      dessin.x1 = Math.max(dessin.x1, b.x1);
      dessin.y1 = Math.max(dessin.y1, b.y1);
    },
    etale() {
      const flou = /blur\(([\d.]+)px\)/.exec(this.filter);
      return flou ? 3 * Number(flou[1]) : 0;
    },
    stroke() {
      const facteur = this.lineJoin === 'miter' ? this.miterLimit : 1;
      this.dessiner(boiteDe(this.lineWidth / 2 + this.etale()), boiteDe(facteur * this.lineWidth / 2 + this.etale()));
    },
    fill() { this.dessiner(boiteDe(this.etale())); },
    // Only the glow sprites are filled as rectangles, on canvases of their own.
    fillRect() {},
    createRadialGradient: () => ({ addColorStop() {} }),
    createLinearGradient: () => ({ addColorStop() {} }),
    fillText(t, x, y) {
      const w = this.measureText(t).width;
      const debut = this.textAlign === 'center' ? x - w / 2 : x;
      chemin = [[debut, y, 8], [debut + w, y, 8]];
      this.textes += 1;
      this.dessiner(boiteDe(0));
      chemin = [];
    },
    drawImage(_i, ...a) {
      const [x, y, w, h] = a.length === 8 ? a.slice(4) : a;
      const avant = chemin;
      chemin = [[x, y, 0], [x + w, y + h, 0]];
      this.dessiner(boiteDe(0));
      chemin = avant;
    },
    clearRect(x, y, w, h) {
      this.effacements += 1;
      if (this.decoupe) {
        this.effacementsClippes.push({ x, y, w, h, decoupe: this.decoupe });
        return;
      }
      this.effacementsLibres += 1;
      // Cleared in device pixels, with the identity transform in force.
      const efface = { x0: x, y0: y, x1: x + w, y1: y + h };
      if (dessin) {
        const reste = Math.max(efface.x0 - dessin.x0, efface.y0 - dessin.y0, dessin.x1 - efface.x1, dessin.y1 - efface.y1);
        if (reste > 0) oublis.push({ effacement: this.effacements, reste, dessin, efface });
      }
      dessin = null;
    },
  };
  return contexteToutAccepte(ctx);
}

// Each canvas made from now on gets a context of its own from `fabrique`; answers the list of
// { toile, ctx } in the order they were asked for.
export function contexteParToile(fabrique) {
  const contextes = [];
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function donner() {
    let trouve = contextes.find((c) => c.toile === this);
    if (!trouve) {
      trouve = { toile: this, ctx: fabrique(this) };
      contextes.push(trouve);
    }
    return trouve.ctx;
  });
  return contextes;
}
