// The animated mark's arithmetic: easing, colours, seeded randomness, the orbit and the camera.
// Pure functions, so the drawing can be checked without a canvas.

export const clamp = (x, a = 0, b = 1) => Math.min(b, Math.max(a, x));
export const lerp = (a, b, t) => a + (b - a) * t;
export const smoothstep = (x) => {
  const v = clamp(x);
  return v * v * (3 - 2 * v);
};
export const easeOutCubic = (x) => 1 - (1 - clamp(x)) ** 3;
export const easeInCubic = (x) => clamp(x) ** 3;
export const easeOutBack = (x) => {
  const v = clamp(x) - 1;
  return 1 + 2.3 * v ** 3 + 1.3 * v ** 2;
};

// ---- Colours

export const BLANC = [255, 255, 255];
export const NOIR = [0, 0, 0];

export const PALETTE = [
  ['night', '--kelo-night', '#070F24'],
  ['glow', '--kelo-glow', '#7FD8FF'],
  ['signal', '--kelo-signal', '#2F5BD3'],
  ['mint', '--kelo-mint', '#3FCFA0'],
  ['apricot', '--kelo-apricot', '#F28A3C'],
  ['coral', '--kelo-coral', '#E5484D'],
  ['lin', '--kelo-lin', '#F8F4EE'],
];
export const POLICE_DEFAUT = 'system-ui, -apple-system, "Segoe UI", Roboto, sans-serif';

const cacheCouleurs = new Map();

// Reads #rgb, #rrggbb, #rrggbbaa, rgb() and rgba(); anything else goes to `secours` (the canvas's
// own parser). Results are cached per text.
export function lireCouleur(texte, secours = () => null) {
  const t = String(texte ?? '').trim();
  if (cacheCouleurs.has(t)) return cacheCouleurs.get(t);
  let c = null;
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i.exec(t);
  if (hex) {
    const h = hex[1].length === 3 ? [...hex[1]].map((x) => x + x).join('') : hex[1].slice(0, 6);
    c = [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
  } else {
    const f = /^rgba?\(\s*([-\d.]+)[\s,]+([-\d.]+)[\s,]+([-\d.]+)/i.exec(t);
    if (f) c = [f[1], f[2], f[3]].map(Number);
    else if (t !== '') c = secours(t);
  }
  if (c && c.every(Number.isFinite)) {
    cacheCouleurs.set(t, c);
    return c;
  }
  return null;
}

// The canvas's own parser keeps its previous colour when handed a text it cannot read, so the
// text is given twice over two different colours: a text that leaves both as they were is unread.
export function couleurParCanvas(ctx, texte) {
  if (!ctx) return null;
  const lus = ['#000000', '#ffffff'].map((avant) => {
    ctx.fillStyle = avant;
    ctx.fillStyle = texte;
    return String(ctx.fillStyle);
  });
  if (lus[0] !== lus[1]) return null;
  return lireCouleur(lus[0]);
}

export const mix = (a, b, t) => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t];

// A frame asks for the same few dozen colours as the last one: each text is built once and found
// again by a number, so the frames allocate no strings for them.
const TEXTES_RGBA_MAX = 4096;
const textesRgba = new Map();

export function rgba(c, a = 1) {
  const millieme = Math.round(clamp(a) * 1000);
  const r = Math.round(c[0]);
  const g = Math.round(c[1]);
  const b = Math.round(c[2]);
  // Only whole channels of 0 to 255 and a defined alpha make a key of their own.
  const cle = r >= 0 && r <= 255 && g >= 0 && g <= 255 && b >= 0 && b <= 255 && millieme >= 0 && millieme <= 1000
    ? ((r * 256 + g) * 256 + b) * 1001 + millieme
    : -1;
  let trouve = cle < 0 ? undefined : textesRgba.get(cle);
  if (trouve === undefined) {
    trouve = `rgba(${r},${g},${b},${millieme / 1000})`;
    if (cle >= 0) {
      if (textesRgba.size >= TEXTES_RGBA_MAX) textesRgba.clear();
      textesRgba.set(cle, trouve);
    }
  }
  return trouve;
}

// `lire(propriete)` gives the host's computed value of a custom property (or '').
export function lirePalette(lire, secours) {
  const p = {};
  for (const [nom, propriete, defaut] of PALETTE) {
    let valeur = '';
    try {
      valeur = lire(propriete) ?? '';
    } catch {
      valeur = '';
    }
    p[nom] = lireCouleur(valeur, secours) ?? lireCouleur(defaut);
  }
  let police = '';
  try {
    police = String(lire('--kelo-font-ui') ?? '').trim();
  } catch {
    police = '';
  }
  p.police = police || POLICE_DEFAUT;
  p.deep = mix(p.night, NOIR, 0.35);
  p.slate = mix(mix(p.night, p.glow, 0.42), [150, 165, 190], 0.45);
  p.ice = mix(p.glow, BLANC, 0.55);
  p.textSoft = mix(p.glow, BLANC, 0.62);
  p.ring = mix(p.slate, p.lin, 0.4);
  return p;
}

function luminance(c) {
  const [r, g, b] = c.map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contraste(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((m, n) => n - m);
  return (x + 0.05) / (y + 0.05);
}

// Night or white, whichever reads better on `fond`.
export const glyphePour = (fond, night) => (contraste(fond, night) >= contraste(fond, BLANC) ? night : BLANC);

// ---- Seeded randomness

export function fnv1a(texte) {
  let h = 0x811c9dc5;
  for (const c of String(texte)) {
    const code = c.codePointAt(0);
    const octets = code < 0x80 ? [code] : [...new TextEncoder().encode(c)];
    for (const o of octets) {
      h ^= o;
      h = Math.imul(h, 0x01000193) >>> 0;
    }
  }
  return h >>> 0;
}

export function mulberry32(graine) {
  let a = graine >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function flux(seed, cle) {
  const base = Number(BigInt.asUintN(32, BigInt(Math.trunc(seed)) * 2654435761n));
  return mulberry32((base ^ fnv1a(cle)) >>> 0);
}

export const fractionNoeud = (id) => (fnv1a(id) % 1000) / 1000;

// ---- Phases, looks

export const ENERGIES = { rest: 0.18, understanding: 0.95, planning: 1, executing: 1, done: 0.78 };
export const PHASES = Object.keys(ENERGIES);
export const phaseTravail = (phase) => phase === 'planning' || phase === 'executing' || phase === 'done';
export const ETATS = ['idle', 'thinking', 'acting', 'waiting', 'done', 'error'];
export const etatValide = (s) => (ETATS.includes(s) ? s : 'idle');
export const PRIORITES = { waiting: 7, error: 6, acting: 4, thinking: 3, done: 2, ready: 1, idle: 0 };

export function allure(state, phase) {
  const s = etatValide(state);
  return s === 'idle' && phase === 'planning' ? 'ready' : s;
}

// Length of the animation window opened by a change, in seconds.
export function dureeAnimation(changement) {
  if (changement.type === 'noeuds') return changement.validation ? 2.8 : 1.2;
  if (changement.phase === 'planning') return 3;
  if (changement.phase === 'done') return 2.8;
  return 1.4;
}

// How far a state change has settled: the weight of the new look, the old one fading out.
export const poidsNouvelEtat = (depuis, reduit) => {
  const d = reduit ? 0.2 : 0.45;
  return depuis < d ? smoothstep(depuis / d) : 1;
};

// A closing, `tf` seconds after it began: its sweep, its intensity, and whether it is over.
export function fermeture(tf, reduit) {
  const I = reduit
    ? smoothstep(tf / 0.2) * (1 - smoothstep((tf - 1.6) / 0.4))
    : tf < 1.6 ? smoothstep(tf / 0.3) : 1 - smoothstep((tf - 1.6) / 1);
  // I is also 0 at the very start: only a closing past its rise can be over.
  return { balayage: reduit ? 1 : smoothstep(tf / 0.8), I, finie: tf > 0.5 && I <= 0.002 };
}

// The "Vous" node at clock `t`, from `suivi` = { depuis, fin, validee } (`fin` set once nobody waits,
// `validee` when that came with a validation); null while it is not shown or once it has faded out.
export function apparitionVous(suivi, t, reduit) {
  if (suivi.depuis === null) return null;
  const ta = t - suivi.depuis;
  let alpha = smoothstep(ta / (reduit ? 0.2 : 0.5));
  const arrivee = reduit ? 1 : easeOutCubic(ta / 0.9);
  const progres = reduit ? 1 : smoothstep((ta - 0.45) / 0.6);
  let fermant = false;
  if (suivi.fin !== null) {
    const tf = t - suivi.fin;
    if (suivi.validee) {
      const fondu = reduit ? 0.4 : 0.8;
      fermant = tf < 1.5 + fondu;
      if (tf > 1.5) alpha *= 1 - clamp((tf - 1.5) / fondu);
    } else {
      alpha *= 1 - clamp(tf / (reduit ? 0.2 : 0.45));
    }
    if (alpha <= 0.002) return null;
  }
  return { alpha, arrivee, progres, rr: lerp(1.34, 1, arrivee), fermant };
}

// ---- The orbit

export const ARC = (5 * Math.PI) / 3;
export const OUVERTURE = Math.PI / 3;

export function anglesCibles(n) {
  return Array.from({ length: n }, (_, i) => Math.PI / 2 + (ARC * (i + 0.5)) / n);
}

// Distance of an angle to the centre of the opening, taken the short way.
export function ecartAngle(a, b) {
  let d = (b - a) % (2 * Math.PI);
  if (d > Math.PI) d -= 2 * Math.PI;
  if (d < -Math.PI) d += 2 * Math.PI;
  return d;
}

export const amplitudeDerive = (n) => clamp(ARC / (2 * Math.max(1, n)) - 0.26, 0, 0.16);

// Fraction of the way an angle glides toward its target in one frame.
export const pasGlisse = (pas) => 1 - Math.exp(-5 * pas);

// ---- Camera of the large view

export const HERO = { largeur: 358, hauteur: 300, echelle: 114, rayonCoeur: 22, rayonNoeud: 15.5, rayonVous: 14 };
export const ROLL = -0.05;
export const DISTANCE = 4.2;

export function tangage(phase, boite) {
  const E = clamp((boite.h / boite.w - 300 / 358) * 0.55, 0, 0.32);
  return phaseTravail(phase) ? Math.min(1.15, 0.995 + 0.3 * E) : 0.597 + 0.5 * E;
}

export function projeter([x, y, z], p, cam) {
  const i = y * Math.cos(p) - z * Math.sin(p);
  const a = y * Math.sin(p) + z * Math.cos(p);
  const X = x * Math.cos(ROLL) - i * Math.sin(ROLL);
  const Y = x * Math.sin(ROLL) + i * Math.cos(ROLL);
  const f = DISTANCE / (DISTANCE - a);
  return { x: cam.cx + X * f * cam.S, y: cam.cy - Y * f * cam.S, f, profondeur: clamp(0.5 + 0.47 * z) };
}

export function camera(boite, p, etiquettes) {
  const sf = clamp(Math.min(boite.w / HERO.largeur, boite.h / HERO.hauteur), 0.7, 2.4);
  const v = clamp(sf, 1, 1.5);
  const r = HERO.rayonNoeud * sf;
  const haut = etiquettes ? r * 0.8 + 15 * v : r * 0.8 + 6 * sf;
  const bas = etiquettes ? r + 20 * v : r + 6 * sf;
  const cote = r + 8 * sf;
  let [xmin, xmax, ymin, ymax] = [Infinity, -Infinity, Infinity, -Infinity];
  for (let k = 0; k < 36; k += 1) {
    const a = (2 * Math.PI * k) / 36;
    const q = projeter([Math.cos(a), 0, Math.sin(a)], p, { cx: 0, cy: 0, S: 1 });
    xmin = Math.min(xmin, q.x);
    xmax = Math.max(xmax, q.x);
    ymin = Math.min(ymin, q.y);
    ymax = Math.max(ymax, q.y);
  }
  const S0 = HERO.echelle * Math.max(sf, Math.min((boite.w / HERO.largeur) * 1.22, boite.h / 270), Math.min(0.8, 1.15 * sf));
  const S = Math.max(0.6 * S0, Math.min(S0, (boite.h - haut - bas) / Math.max(0.05, ymax - ymin), (boite.w - 2 * cote) / Math.max(0.05, xmax - xmin)));
  const cx = boite.x + boite.w / 2 - ((xmin + xmax) / 2) * S;
  const cy = (boite.y + haut - ymin * S + (boite.y + boite.h - bas - ymax * S)) / 2;
  return { sf, v, S, cx, cy };
}
