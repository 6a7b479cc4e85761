import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  BLANC, apparitionVous, camera, couleurParCanvas, fermeture, mix, poidsNouvelEtat, projeter, rgba, tangage,
} from '../src/graphe/calculs.js';
import { KeloGraph } from '../src/graphe/KeloGraph.js';
import { contexteParTest, contexteToutAccepte, fausseHorloge, poserContexte } from './aides/graphe.js';

// Each test runs frames by the hundred: on a loaded machine they outlast the default limit, and
// the two that run thousands get more still.
vi.setConfig({ testTimeout: 60000 });
const LONG = 120000;

const NB = '\u00a0';
const ABRICOT = rgba([242, 138, 60]);

describe('closing and the "Vous" node over time', () => {
  it.each([
    [0, false, { balayage: 0, I: 0, finie: false }],
    [0.4, false, { balayage: 0.5, I: 1, finie: false }],
    [2.1, false, { balayage: 1, I: 0.5, finie: false }],
    [2.6, false, { balayage: 1, I: 0, finie: true }],
    [0.1, true, { balayage: 1, I: 0.5, finie: false }],
    [2, true, { balayage: 1, I: 0, finie: true }],
  ])('a closing %f s in (reduced %s)', (tf, reduit, attendu) => {
    const f = fermeture(tf, reduit);
    expect(f.balayage).toBeCloseTo(attendu.balayage, 10);
    expect(f.I).toBeCloseTo(attendu.I, 10);
    expect(f.finie).toBe(attendu.finie);
  });

  it('comes in, and fades once nobody waits', () => {
    const attend = { depuis: 1, fin: null, validee: false };
    expect(apparitionVous({ depuis: null, fin: null, validee: false }, 5, false)).toBeNull();
    const arrivee = apparitionVous(attend, 1.25, false);
    expect(arrivee.alpha).toBeCloseTo(0.5, 10);
    expect(arrivee.rr).toBeCloseTo(1.34 - 0.34 * (1 - (1 - 0.25 / 0.9) ** 3), 10);
    expect(arrivee.progres).toBe(0);
    expect(apparitionVous(attend, 1.1, true)).toMatchObject({ alpha: expect.closeTo(0.5, 10), rr: 1, progres: 1 });
    const parti = { depuis: 1, fin: 3, validee: false };
    expect(apparitionVous(parti, 3.225, false).alpha).toBeCloseTo(0.5, 10);
    expect(apparitionVous(parti, 3.46, false)).toBeNull();
    expect(apparitionVous(parti, 3.21, true)).toBeNull();
  });

  it('after a validation, shows the closing 1.5 s and then fades over 0.8 s', () => {
    const valide = { depuis: 1, fin: 3, validee: true };
    expect(apparitionVous(valide, 4.4, false)).toMatchObject({ alpha: 1, fermant: true });
    expect(apparitionVous(valide, 4.9, false).alpha).toBeCloseTo(0.5, 10);
    expect(apparitionVous(valide, 5.31, false)).toBeNull();
    expect(apparitionVous(valide, 4.7, true).alpha).toBeCloseTo(0.5, 10);
  });

  it('weighs the new look of a state change in over 0.45 s (0.2 s reduced)', () => {
    expect(poidsNouvelEtat(0, false)).toBe(0);
    expect(poidsNouvelEtat(0.225, false)).toBeCloseTo(0.5, 10);
    expect(poidsNouvelEtat(0.1, true)).toBeCloseTo(0.5, 10);
    expect(poidsNouvelEtat(0.5, false)).toBe(1);
  });
});

describe('the canvas colour parser', () => {
  // Like a canvas: a text it cannot read leaves the previous colour in place.
  const faux = () => {
    let valeur = '#000000';
    const connues = { rebeccapurple: '#663399', '#000000': '#000000', '#ffffff': '#ffffff' };
    return {
      get fillStyle() { return valeur; },
      set fillStyle(t) { if (connues[t]) valeur = connues[t]; },
    };
  };

  it('reads a colour name it knows and refuses a text it cannot read', () => {
    expect(couleurParCanvas(faux(), 'rebeccapurple')).toEqual([102, 51, 153]);
    expect(couleurParCanvas(faux(), 'n’importe quoi')).toBeNull();
    expect(couleurParCanvas(null, 'rebeccapurple')).toBeNull();
  });
});

describe('the mark over time', () => {
  let contexte;
  contexteParTest((c) => { contexte = c; });

  const creer = (options, horloge) => {
    const hote = document.createElement('div');
    document.body.appendChild(hote);
    return KeloGraph.create(hote, { width: 600, height: 56, ...options }, horloge.env);
  };
  const disquesAbricot = () => contexte.appels.filter((a) => a.nom === 'fill' && a.style === ABRICOT).length;
  const textes = () => contexte.appels.filter((a) => a.nom === 'fillText').map((a) => a.texte);

  it.each([
    ['validated', false, { id: 't', label: 'Terminal', state: 'done' }],
    ['withdrawn', false, null],
    ['validated', true, { id: 't', label: 'Terminal', state: 'done' }],
    ['withdrawn', true, null],
  ])('on the bar, the "Vous" mark leaves once the approval is %s (reduced %s)', (_, reducedMotion, apres) => {
    const horloge = fausseHorloge();
    const g = creer({ variant: 'bar', reducedMotion, phase: 'executing' }, horloge);
    g.setNodes([{ id: 't', label: 'Terminal', state: 'waiting' }]);
    horloge.courir(1);
    expect(disquesAbricot()).toBeGreaterThan(0);
    g.setNodes(apres ? [apres] : []);
    horloge.courir(4);
    contexte.appels.length = 0;
    horloge.courir(1);
    // The core keeps moving without reduced motion; with it, frames end with the change's window.
    expect(contexte.appels.length > 0).toBe(!reducedMotion);
    expect(disquesAbricot()).toBe(0);
    g.setOptions({});
    expect(disquesAbricot()).toBe(0);
    expect(textes()[0]).toBe(apres ? 'Tout est prêt' : `Kelo coordonne 0${NB}agent`);
    expect(horloge.enAttente()).toBe(reducedMotion ? 0 : 1);
  });

  it.each([
    ['executing', 'acting', false, 3],
    ['executing', 'thinking', false, 3],
    ['planning', 'idle', false, 3],
    ['executing', 'done', false, 0],
    ['rest', 'acting', false, 0],
    ['executing', 'acting', true, 0],
  ])('on the bar in %s, a node %s (reduced %s): %i glows run along the line', (phase, state, reducedMotion, nombre) => {
    const horloge = fausseHorloge();
    creer({ variant: 'bar', reducedMotion, phase, nodes: [{ id: 't', label: 'Terminal', state }] }, horloge);
    horloge.courir(1);
    contexte.appels.length = 0;
    horloge.courir(0.05);
    const lueurs = contexte.appels.filter((a) => a.nom === 'drawImage');
    expect(lueurs.length).toBe(nombre);
    for (const l of lueurs) expect(l.alpha).toBeLessThanOrEqual(0.8);
  });

  it('keeps the default of an option given as undefined, and of a seed that is no number', () => {
    const horloge = fausseHorloge();
    const g = creer({
      variant: 'hero', width: 358, height: 300, reducedMotion: false, phase: 'understanding', seed: undefined,
      labels: undefined, nodes: [{ id: 't', label: 'Terminal' }],
    }, horloge);
    expect(() => horloge.courir(0.5)).not.toThrow();
    g.setOptions({ seed: 'graine' });
    expect(() => horloge.courir(0.2)).not.toThrow();
    // "auto" labels only the busy nodes at rest: an idle Terminal has none.
    g.setPhase('rest');
    horloge.courir(2);
    contexte.appels.length = 0;
    g.setOptions({});
    expect(textes()).not.toContain('Terminal');
  });

  it('measures the texts it has seen once, but not without bound', () => {
    const horloge = fausseHorloge();
    const mesures = vi.spyOn(contexte, 'measureText');
    const noeud = (legende) => [{ id: 't', label: 'Terminal', state: 'acting', caption: legende }];
    const g = creer({ variant: 'hero', width: 358, height: 300, reducedMotion: true, phase: 'executing', nodes: noeud('ls') }, horloge);
    g.setNodes(noeud('ls'));
    const fois = () => mesures.mock.calls.filter(([t]) => t === 'Terminal').length;
    expect(fois()).toBe(1);
    for (let i = 0; i < 2500; i += 1) g.setNodes(noeud(`étape ${i}`));
    expect(fois()).toBeGreaterThan(1);
  }, LONG);
});

describe('the large view over time', () => {
  let contexte;
  contexteParTest((c) => { contexte = c; });

  const creer = (options, horloge) => {
    const hote = document.createElement('div');
    return KeloGraph.create(hote, { width: 358, height: 300, labels: 'none', reducedMotion: false, phase: 'executing', ...options }, horloge.env);
  };
  // The acting look's faint circle in glow at 0.16, the idle look's ring at 0.42.
  const traits = (fin) => contexte.appels.filter((a) => a.nom === 'stroke' && typeof a.style === 'string' && a.style.endsWith(fin));
  const cercleActif = () => traits('0.16)').filter((a) => a.style === 'rgba(127,216,255,0.16)');
  const anneauRepos = () => traits(',0.42)');

  it('crossfades from the previous look to the new one over 0.45 s', () => {
    const horloge = fausseHorloge();
    const g = creer({ nodes: [{ id: 't', label: 'Terminal', state: 'idle' }] }, horloge);
    expect(anneauRepos().length).toBe(1);
    contexte.appels.length = 0;
    g.setNodes([{ id: 't', label: 'Terminal', state: 'acting' }]);
    expect(anneauRepos().length).toBe(1);
    expect(cercleActif()).toEqual([]);
    horloge.courir(0.2);
    contexte.appels.length = 0;
    horloge.courir(0.05);
    const [avant] = anneauRepos();
    const [apres] = cercleActif();
    expect(avant.alpha).toBeGreaterThan(0.1);
    expect(apres.alpha).toBeGreaterThan(0.1);
    horloge.courir(0.3);
    contexte.appels.length = 0;
    horloge.courir(0.05);
    expect(anneauRepos()).toEqual([]);
    expect(cercleActif().length).toBe(1);
  });

  it('draws each particle of a flow as a comet ending in a glow', () => {
    const horloge = fausseHorloge();
    creer({ nodes: [{ id: 't', label: 'Terminal', state: 'acting' }, { id: 'w', label: 'Web', state: 'thinking' }] }, horloge);
    horloge.courir(1);
    contexte.gradients.length = 0;
    contexte.appels.length = 0;
    horloge.courir(0.05);
    const cometes = contexte.gradients.filter((g) => g.type === 'linear' && g.stops.length === 2 && g.stops[0][1].endsWith(',0)'));
    const lueurs = contexte.appels.filter((a) => a.nom === 'drawImage');
    expect(lueurs.length).toBeGreaterThanOrEqual(4);
    expect(cometes.length).toBe(lueurs.length);
  });
});

describe('drawing order of the large view', () => {
  let contexte;
  contexteParTest((c) => { contexte = c; });

  const premierArret = (appel) => (typeof appel.style === 'object' ? appel.style.stops[0]?.[1] : null);

  it('draws the links behind the core before anything that travels along them', () => {
    const horloge = fausseHorloge();
    // Of three agents the second and third stand behind the core.
    const nodes = ['a', 'b', 'c'].map((id) => ({ id, state: 'thinking' }));
    KeloGraph.create(document.createElement('div'), { width: 358, height: 300, labels: 'none', reducedMotion: false, phase: 'executing', nodes }, horloge.env);
    horloge.courir(1);
    contexte.appels.length = 0;
    horloge.courir(0.05);
    const liens = contexte.appels.map((a, i) => [a, i]).filter(([a]) => a.nom === 'stroke' && a.style?.stops?.length === 3).map(([, i]) => i);
    const premiereLueur = contexte.appels.findIndex((a) => a.nom === 'drawImage');
    expect(liens.length).toBe(3);
    expect(premiereLueur).toBeGreaterThan(liens[1]);
    expect(premiereLueur).toBeLessThan(liens[2]);
  });

  it('draws the "Vous" node among the front agents by depth', () => {
    const horloge = fausseHorloge();
    // Of six agents the first stands nearer than "Vous" (depth 0.93 against 0.91).
    const nodes = Array.from({ length: 6 }, (_, i) => ({ id: `n${i}`, state: i === 0 ? 'error' : i === 3 ? 'waiting' : 'idle' }));
    const g = KeloGraph.create(document.createElement('div'), { width: 358, height: 300, labels: 'none', reducedMotion: true, phase: 'executing', nodes }, horloge.env);
    g.setNodes(nodes);
    horloge.courir(0.5);
    contexte.appels.length = 0;
    g.setOptions({});
    const d0 = 0.5 + 0.47 * Math.sin(Math.PI / 2 + (5 * Math.PI) / 36);
    const corail = mix([229, 72, 77], [7, 15, 36], (1 - d0) * 0.42);
    const corps = contexte.appels.findIndex((a) => a.nom === 'fill' && premierArret(a) === rgba(mix(corail, BLANC, 0.42)));
    const vous = contexte.appels.findIndex((a) => a.nom === 'fill' && premierArret(a) === rgba(mix([242, 138, 60], BLANC, 0.38)));
    expect(vous).toBeGreaterThan(-1);
    expect(corps).toBeGreaterThan(vous);
  });
});

describe('the core and the hollow looks', () => {
  let contexte;
  contexteParTest((c) => { contexte = c; });

  const creer = (options) => KeloGraph.create(document.createElement('div'),
    { width: 358, height: 300, labels: 'none', reducedMotion: true, ...options }, fausseHorloge().env);
  const radial = (r0, r1) => contexte.gradients.filter((g) => g.type === 'radial'
    && Math.abs(g.args[2] - r0) < 1e-9 && Math.abs(g.args[5] - r1) < 1e-9);

  it('reads its colours from the canvas it is given', () => {
    const hote = document.createElement('div');
    const canvas = document.createElement('canvas');
    canvas.style.setProperty('--kelo-glow', '#040506');
    hote.appendChild(canvas);
    KeloGraph.create(canvas, { width: 358, height: 300, labels: 'none', reducedMotion: true }, fausseHorloge().env);
    expect(contexte.gradients.some((g) => g.stops.some(([, c]) => c.startsWith('rgba(4,5,6,')))).toBe(true);
    expect(hote.querySelectorAll('canvas').length).toBe(1);
  });

  it('lets a node revealed in planning swell past its size as it arrives', () => {
    const horloge = fausseHorloge();
    const g = KeloGraph.create(document.createElement('div'),
      { width: 358, height: 300, labels: 'none', reducedMotion: false, phase: 'executing', nodes: [{ id: 't', state: 'idle' }] }, horloge.env);
    // The ready look's body: a gradient from (−0.35r, −0.45r) off the centre out to r.
    const rayons = () => contexte.gradients
      .filter((d) => d.type === 'radial' && d.args[2] === 0 && Math.abs(d.args[3] - d.args[0] - 0.35 * d.args[5]) < 1e-9)
      .map((d) => d.args[5]);
    // From one work phase to another, the pitch and so the node's size on screen stay put.
    g.setPhase('planning');
    contexte.gradients.length = 0;
    horloge.courir(1.2, 1000 / 60);
    const pendant = Math.max(...rayons());
    horloge.courir(2);
    contexte.gradients.length = 0;
    horloge.courir(0.05);
    const apres = rayons().at(-1);
    expect(pendant / apres).toBeGreaterThan(1.005);
  });

  it('in planning, reveals the agents in the order of the last list', () => {
    const horloge = fausseHorloge();
    const g = KeloGraph.create(document.createElement('div'), {
      width: 358, height: 300, labels: 'none', reducedMotion: false, phase: 'executing',
      nodes: [{ id: 'a', state: 'idle' }, { id: 'b', state: 'idle' }],
    }, horloge.env);
    g.setNodes([{ id: 'b', state: 'idle' }, { id: 'a', state: 'idle' }]);
    horloge.courir(2);
    g.setPhase('planning');
    horloge.courir(0.7);
    contexte.gradients.length = 0;
    horloge.courir(0.05);
    // Hollow bodies, left to right: the first of the list stands on the left (165°) and is
    // already "ready" (a glow body, bluer) while the second is still drawn idle (slate).
    const corps = contexte.gradients
      .filter((d) => d.type === 'radial' && d.args[2] === 0 && Math.abs(d.args[3] - d.args[0] - 0.35 * d.args[5]) < 1e-9)
      .sort((x, y) => x.args[3] - y.args[3]);
    const bleu = (d) => Number(/rgba\(\d+,\d+,(\d+)/.exec(d.stops[0][1])[1]);
    expect(corps.length).toBe(2);
    expect(bleu(corps[0])).toBeGreaterThan(bleu(corps[1]) + 20);
  });

  it('lays a soft white band inside the core, peaking with the energy', () => {
    // At the design size sf = 1, and reduced motion has no pulse: S = 22.
    creer({ phase: 'executing' });
    const [bande] = radial(0.42 * 22, 0.78 * 22);
    expect(bande.stops).toEqual([[0, rgba(BLANC, 0)], [0.5, rgba(BLANC, 0.13)], [1, rgba(BLANC, 0)]]);
  });

  it('fills a hollow look from its centre, fading to 0.15 of its strength', () => {
    creer({ phase: 'executing', nodes: [{ id: 't', state: 'thinking' }] });
    // Thinking, reduced: A = 0.34 + 0.16 × 0.5.
    const remplis = contexte.gradients.filter((g) => g.type === 'radial' && g.args[2] === 0 && g.stops.length === 2
      && g.stops[0][1].endsWith(',0.42)'));
    expect(remplis.length).toBe(1);
    expect(remplis[0].stops[1][1]).toMatch(/,0\.063\)$/);
  });

  it('with reduced motion, understanding shows eight still strokes around the core on the orbit plane', () => {
    creer({ phase: 'understanding' });
    const boite = { x: 0, y: 0, w: 358, h: 300 };
    const p = tangage('understanding', boite);
    const cam = camera(boite, p, false);
    const glace = rgba(mix([127, 216, 255], BLANC, 0.55), 0.6);
    const debuts = contexte.appels.filter((a, i, tous) => a.nom === 'moveTo'
      && tous.slice(i).find((b) => b.nom === 'stroke')?.style === glace);
    expect(debuts.length).toBe(8);
    debuts.forEach((d, k) => {
      const a = (2 * Math.PI * k) / 8 + 0.4;
      const q = projeter([0.62 * Math.cos(a), 0.17, 0.62 * Math.sin(a)], p, cam);
      expect(d.x).toBeCloseTo(q.x, 6);
      expect(d.y).toBeCloseTo(q.y, 6);
    });
  });

  it('draws each spark of understanding as a comet ending in a glow', () => {
    const horloge = fausseHorloge();
    KeloGraph.create(document.createElement('div'), { width: 358, height: 300, labels: 'none', reducedMotion: false, phase: 'understanding' }, horloge.env);
    horloge.courir(0.5);
    contexte.gradients.length = 0;
    contexte.appels.length = 0;
    horloge.courir(0.05);
    const lueurs = contexte.appels.filter((a) => a.nom === 'drawImage');
    const cometes = contexte.gradients.filter((g) => g.type === 'linear');
    expect(lueurs.length).toBeGreaterThan(3);
    expect(cometes.length).toBe(lueurs.length);
  });
});

describe('the bar at its own scale', () => {
  let contexte;
  contexteParTest((c) => { contexte = c; });

  // 112 pixels high: c = 2, so the core is drawn at sf = 1.2 and the nodes at 1.24.
  const creer = (options, horloge = fausseHorloge()) => KeloGraph.create(document.createElement('div'),
    { variant: 'bar', width: 900, height: 112, reducedMotion: true, phase: 'executing', ...options }, horloge.env);
  const [cx, cy, S] = [54, 112 / 2 + 2.6 * 2 - 5.3 * 2, 6.36 * 2];
  const pres = (a, b) => Math.abs(a - b) < 1e-6;
  const arrondi = (x) => Math.round(x * 1000) / 1000;
  // The circles and arcs stroked around (x, y): radius, start, end and line width.
  const traitsAutour = (x, y) => contexte.appels.flatMap((a, i, tous) => {
    if (a.nom !== 'arc' || !pres(a.x, x) || !pres(a.y, y)) return [];
    const suite = tous.slice(i + 1).find((b) => b.nom === 'stroke' || b.nom === 'fill');
    return suite?.nom === 'stroke' ? [[a.r, a.a0, a.a1, suite.largeur].map(arrondi)] : [];
  });
  const radial = (args) => contexte.gradients.filter((g) => g.type === 'radial' && args.every((v, i) => pres(g.args[i], v)));
  const TAU = 2 * Math.PI;

  it.each(['executing', 'done'])('draws the large view\'s core in %s, without its circles at 1.3 times the radius', (phase) => {
    creer({ phase });
    const [bande] = radial([cx, cy, 0.42 * S, cx, cy, 0.78 * S]);
    expect(bande.stops[1]).toEqual([0.5, rgba(BLANC, phase === 'done' ? 0.06 + 0.07 * 0.78 : 0.13)]);
    expect(radial([cx - 0.22 * S, cy - 0.3 * S, 0, cx, cy, S])[0].stops.length).toBe(4);
    expect(radial([cx, cy, 0, cx, cy, 0.36 * S]).length).toBe(1);
    // The thin circle, its two arcs standing at 0.6 rad, the outline; nothing farther out.
    expect(traitsAutour(cx, cy)).toEqual([
      [0.6 * S, 0, TAU, 0.84], [0.6 * S, 0.6, 1.15, 1.2], [0.6 * S, Math.PI + 0.6, Math.PI + 1.15, 1.2], [S - 0.5, 0, TAU, 1],
    ].map((l) => l.map(arrondi)));
  });

  it('with reduced motion, understanding lays its eight still strokes flat, 12c per unit of distance', () => {
    creer({ phase: 'understanding' });
    const glace = rgba(mix([127, 216, 255], BLANC, 0.55), 0.6);
    const debuts = contexte.appels.filter((a, i, tous) => a.nom === 'moveTo'
      && tous.slice(i).find((b) => b.nom === 'stroke')?.style === glace);
    expect(debuts.length).toBe(8);
    debuts.forEach((d, k) => {
      const a = (TAU * k) / 8 + 0.4;
      expect(d.x).toBeCloseTo(cx + 24 * 0.62 * Math.cos(a), 6);
      expect(d.y).toBeCloseTo(cy + 24 * 0.62 * Math.sin(a), 6);
    });
  });

  it('draws its nodes with the agents\' looks at scale 0.62c', () => {
    creer({ nodes: [{ id: 'w', state: 'thinking' }, { id: 't', state: 'acting' }] });
    const [x0, x1, y, r, sf] = [58.96 * 2, 58.96 * 2 + 48, 56, 17, 1.24];
    // Hollow body lit from (−0.35r, −0.45r), solid from (−0.32r, −0.42r).
    expect(radial([x0 - 0.35 * r, y - 0.45 * r, 0, x0, y, r]).length).toBe(1);
    expect(radial([x1 - 0.32 * r, y - 0.42 * r, 0, x1, y, r])[0].stops.length).toBe(3);
    expect(traitsAutour(x0, y)).toEqual([
      [r - 0.6, 0, TAU, 1.15 * sf], [r - 2.2 * sf, 1.12 * Math.PI, 1.62 * Math.PI, 0.9 * sf],
    ].map((l) => l.map(arrondi)));
    // The acting look's faint circle and its ice arc, standing at 0 with reduced motion.
    expect(traitsAutour(x1, y)).toEqual([
      [r - 0.5, 0, TAU, 1], [r + 4 * sf, 0, TAU, sf], [r + 4 * sf, 0, 1.25, 1.7 * sf],
    ].map((l) => l.map(arrondi)));
  });

  it('without reduced motion, the core pulses, its body drawn again each time its radius moves by an eighth of a pixel', () => {
    const horloge = fausseHorloge();
    creer({ reducedMotion: false }, horloge);
    contexte.gradients.length = 0;
    horloge.courir(3.2, 1000 / 60);
    const rayons = contexte.gradients.filter((g) => g.type === 'radial' && g.stops.length === 4).map((g) => g.args[5]);
    // Settled, the bar draws its core only when the radius reaches another step: the same
    // radius is never drawn twice running, and each is the pulse's to the nearest step.
    expect(rayons.length).toBeGreaterThanOrEqual(4);
    expect(rayons.length).toBeLessThan(192 / 4);
    for (let i = 1; i < rayons.length; i += 1) expect(Math.abs(rayons[i] - rayons[i - 1])).toBeCloseTo(0.125, 9);
    expect(Math.abs(Math.max(...rayons) - 1.015 * S)).toBeLessThanOrEqual(0.0625 + 1e-9);
    expect(Math.abs(Math.min(...rayons) - 0.985 * S)).toBeLessThanOrEqual(0.0625 + 1e-9);
  });
});

describe('label places', () => {
  // Records the pills, the node bodies and every third point of the dashed "Vous" links.
  function contexteEtiquettes() {
    const releve = { pilules: [], corps: [], liens: [] };
    let trace = [];
    const cible = {
      releve,
      strokeStyle: '',
      measureText: (t) => ({ width: [...t].length * 6 }),
      roundRect(x, y, w, h) { releve.pilules.push({ x, y, w, h }); },
      beginPath() { trace = []; },
      moveTo(x, y) { trace.push([x, y]); },
      lineTo(x, y) { trace.push([x, y]); },
      stroke() {
        if (String(this.strokeStyle).startsWith('rgba(242,138,60') && trace.length > 5) {
          releve.liens.push(...trace.filter((_, i) => i % 3 === 0));
        }
      },
      createRadialGradient(...a) {
        // A hollow body: centred (−0.35r, −0.45r) off the node, out to r.
        if (a[2] === 0 && Math.abs(a[3] - a[0] - 0.35 * a[5]) < 1e-9) releve.corps.push({ x: a[3], y: a[4], r: a[5] });
        return { addColorStop() {} };
      },
      createLinearGradient: () => ({ addColorStop() {} }),
    };
    return contexteToutAccepte(cible);
  }
  const recouvrement = (p, x, y, m) => Math.max(0, Math.min(p.x + p.w, x + m) - Math.max(p.x, x - m))
    * Math.max(0, Math.min(p.y + p.h, y + m) - Math.max(p.y, y - m));
  afterEach(() => vi.restoreAllMocks());

  const dessiner = (largeur, hauteur, options) => {
    const contexte = poserContexte(contexteEtiquettes());
    const g = KeloGraph.create(document.createElement('div'), { width: largeur, height: hauteur, reducedMotion: true, ...options }, fausseHorloge().env);
    contexte.releve.pilules.length = 0;
    contexte.releve.liens.length = 0;
    contexte.releve.corps.length = 0;
    g.setOptions({});
    return contexte.releve;
  };

  // Found by drawing: in these layouts the best place ignoring the idle nodes lies over one of them.
  it.each([[6, 2, 358, 300], [6, 4, 358, 300], [4, 1, 300, 300]])(
    'at rest, the label of a waiting node among %i keeps off the idle ones (node %i, %i × %i)', (n, attend, largeur, hauteur) => {
      const nodes = Array.from({ length: n }, (_, i) => (i === attend
        ? { id: `n${i}`, label: 'Terminal distant', state: 'waiting', caption: 'Supprimer le dossier de compilation' }
        : { id: `n${i}`, label: `N${i}`, state: 'idle' }));
      const { pilules, corps } = dessiner(largeur, hauteur, { youNode: false, nodes });
      expect(pilules.length).toBe(1);
      expect(corps.length).toBe(n);
      for (const c of corps) expect(recouvrement(pilules[0], c.x, c.y, c.r + 2)).toBe(0);
    },
  );

  it('at rest, drifting labels mostly keep their places from one frame to the next', () => {
    const pilules = [];
    const cible = {
      measureText: (t) => ({ width: [...t].length * 6 }),
      roundRect(x, y) { pilules.push({ x, y }); },
      fillText(t) { if (pilules.at(-1) && !pilules.at(-1).titre) pilules.at(-1).titre = t; },
      createRadialGradient: () => ({ addColorStop() {} }),
      createLinearGradient: () => ({ addColorStop() {} }),
    };
    poserContexte(contexteToutAccepte(cible));
    const horloge = fausseHorloge();
    const nodes = Array.from({ length: 6 }, (_, i) => ({
      id: `n${i}`, label: `Outil numéro ${i}`, state: i % 2 ? 'thinking' : 'acting', caption: 'lit un long fichier de configuration',
    }));
    KeloGraph.create(document.createElement('div'), { width: 420, height: 260, reducedMotion: false, labels: 'all', nodes }, horloge.env);
    horloge.courir(2);
    let avant = [];
    let sauts = 0;
    for (let k = 0; k < 3000; k += 1) {
      pilules.length = 0;
      horloge.courir(0.05);
      for (const p of pilules) {
        const q = avant.find((x) => x.titre === p.titre);
        if (q && Math.hypot(p.x - q.x, p.y - q.y) > 8) sauts += 1;
      }
      avant = pilules.map((p) => ({ ...p }));
    }
    // 150 seconds of drift: forgetting the places once the last change had settled made 55 hops.
    expect(sauts).toBeLessThan(20);
  }, LONG);

  it.each([[2, 0, 358, 300], [3, 0, 358, 300], [4, 1, 358, 300]])(
    'labels keep off the dashed links to "Vous" (%i busy nodes, node %i waiting, %i × %i)', (n, attend, largeur, hauteur) => {
      const nodes = Array.from({ length: n }, (_, i) => (i === attend
        ? { id: `n${i}`, label: 'Terminal distant', state: 'waiting', caption: 'Supprimer le dossier' }
        : { id: `n${i}`, label: `Outil ${i}`, state: 'acting', caption: 'lit un fichier' }));
      const { pilules, liens } = dessiner(largeur, hauteur, { phase: 'executing', nodes });
      expect(liens.length).toBeGreaterThan(3);
      for (const p of pilules) for (const [x, y] of liens) expect(recouvrement(p, x, y, 3.5)).toBe(0);
    },
  );
});

describe('the graph module', () => {
  it('is also a global of the page', () => {
    expect(globalThis.KeloGraph).toBe(KeloGraph);
    expect(KeloGraph.version).toBe('1.0.0');
  });
});
