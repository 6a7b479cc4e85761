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
