import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  allure, amplitudeDerive, anglesCibles, camera, dureeAnimation, easeInCubic, easeOutBack, easeOutCubic, flux,
  fnv1a, fractionNoeud, lireCouleur, lirePalette, mix, mulberry32, rgba, smoothstep, tangage,
} from '../src/graphe/calculs.js';
import { compte, couper, description, envelopper, equilibrer, listePhrase, texteSecondaire, texteStatut } from '../src/graphe/textes.js';
import { KeloGraph } from '../src/graphe/KeloGraph.js';
import { contexteParTest, fausseHorloge } from './aides/graphe.js';

// Frames by the hundred: on a loaded machine they outlast the default limit.
vi.setConfig({ testTimeout: 60000 });

const NB = '\u00a0';
const FINE = '\u202f';

describe('easing', () => {
  it.each([
    [smoothstep, [[-1, 0], [0, 0], [0.5, 0.5], [0.25, 0.15625], [1, 1], [2, 1]]],
    [easeOutCubic, [[0, 0], [0.5, 0.875], [1, 1]]],
    [easeInCubic, [[0.5, 0.125], [3, 1]]],
    [easeOutBack, [[0, 0], [1, 1], [0.8, 1 + 2.3 * -0.008 + 1.3 * 0.04]]],
  ])('%o', (f, cas) => {
    for (const [x, y] of cas) expect(f(x)).toBeCloseTo(y, 10);
  });
});

describe('colours', () => {
  it.each([
    ['#7FD8FF', [127, 216, 255]],
    ['#fff', [255, 255, 255]],
    ['#0a143080', [10, 20, 48]],
    ['rgb(1, 2, 3)', [1, 2, 3]],
    ['rgba(4,5,6,0.5)', [4, 5, 6]],
    ['rgb(7 8 9 / 50%)', [7, 8, 9]],
    ['#12', null],
    ['', null],
  ])('%s', (texte, attendu) => {
    expect(lireCouleur(texte)).toEqual(attendu);
  });

  it('asks the canvas parser for other forms, once per text', () => {
    const secours = vi.fn(() => [1, 1, 1]);
    expect(lireCouleur('rebeccapurple', secours)).toEqual([1, 1, 1]);
    expect(lireCouleur('rebeccapurple', secours)).toEqual([1, 1, 1]);
    expect(secours).toHaveBeenCalledTimes(1);
  });

  it('gives rgba with rounded channels and a clamped alpha', () => {
    expect(rgba([1.4, 2.6, 255], 0.12345)).toBe('rgba(1,3,255,0.123)');
    expect(rgba([0, 0, 0], 7)).toBe('rgba(0,0,0,1)');
    expect(rgba([0, 0, 0], -1)).toBe('rgba(0,0,0,0)');
    expect(mix([0, 100, 200], [100, 100, 0], 0.25)).toEqual([25, 100, 150]);
  });

  it('finds again the very text it would build, whatever came before', () => {
    const construit = (c, a) => `rgba(${Math.round(c[0])},${Math.round(c[1])},${Math.round(c[2])},${Math.round(Math.min(1, Math.max(0, a)) * 1000) / 1000})`;
    const cas = [
      [[255.4, 0, 0], 1], [[255.6, 0, 0], 1], [[-0.4, 0, 0], 0.5], [[-3, 0, 0], 0.5], [[0, 0, 1], 0], [[0, 1, 0], 0],
      [[1, 0, 0], 0], [[0, 0, 0], 0.0005], [[0, 0, 0], 0.9995], [[12, 34, 56], Number.NaN], [[Number.NaN, 0, 0], 1],
      [[7, 8, 9], 2], [[7, 8, 9], -2],
    ];
    // More texts than it keeps, with neighbours that a key must tell apart, asked for twice over.
    for (let r = 0; r < 256; r += 51) {
      for (let g = 0; g < 256; g += 8) for (let b = 0; b < 256; b += 85) for (const a of [0, 0.001, 0.25, 0.5, 0.999, 1]) cas.push([[r, g, b], a]);
    }
    for (const tour of [1, 2]) {
      for (const [c, a] of cas) expect(rgba(c, a), `${tour}: ${c} ${a}`).toBe(construit(c, a));
    }
  });

  it('falls back per colour and derives the others', () => {
    const valeurs = { '--kelo-glow': ' #000000 ', '--kelo-night': 'n’importe', '--kelo-font-ui': '' };
    const p = lirePalette((nom) => valeurs[nom] ?? '');
    expect(p.glow).toEqual([0, 0, 0]);
    expect(p.night).toEqual([7, 15, 36]);
    expect(p.mint).toEqual([63, 207, 160]);
    expect(p.police).toContain('system-ui');
    expect(p.ice).toEqual(mix([0, 0, 0], [255, 255, 255], 0.55));
    expect(p.ring).toEqual(mix(p.slate, p.lin, 0.4));
    expect(lirePalette(() => { throw new Error('x'); }).glow).toEqual([127, 216, 255]);
  });
});

describe('randomness', () => {
  it('hashes with FNV-1a and streams Mulberry32', () => {
    expect(fnv1a('')).toBe(0x811c9dc5);
    expect(fnv1a('a')).toBe(0xe40c292c);
    expect(fnv1a('é')).toBe(fnv1a('\u00e9'));
    const a = mulberry32(1);
    expect(a()).toBeCloseTo(0.6270739405881613, 12);
    const [x, y] = [flux(1, 'fragments'), flux(1, 'fragments')];
    expect(x()).toBe(y());
    expect(flux(2, 'fragments')()).not.toBe(flux(1, 'fragments')());
    expect(fractionNoeud('a')).toBe((0xe40c292c % 1000) / 1000);
  });
});

describe('orbit and camera', () => {
  it('six agents share the arc and none stands in the opening', () => {
    const angles = anglesCibles(6);
    angles.forEach((a, i) => expect(a).toBeCloseTo(Math.PI / 2 + ((5 * Math.PI) / 3) * ((i + 0.5) / 6), 12));
    for (const a of angles) {
      const distance = Math.abs(((a - Math.PI / 3 + 3 * Math.PI) % (2 * Math.PI)) - Math.PI);
      expect(distance).toBeGreaterThan(Math.PI / 6);
    }
    expect(anglesCibles(0)).toEqual([]);
  });

  it.each([[1, 0.16], [6, 0.16], [20, 0]])('drift amplitude for %i agents', (n, a) => {
    expect(amplitudeDerive(n)).toBeCloseTo(Math.min(a, Math.max(0, (5 * Math.PI) / 3 / (2 * n) - 0.26)), 12);
  });

  it('tilts more in the work phases, and a tall box tilts further', () => {
    const large = { x: 0, y: 0, w: 358, h: 300 };
    expect(tangage('rest', large)).toBeCloseTo(0.597, 12);
    expect(tangage('executing', large)).toBeCloseTo(0.995, 12);
    expect(tangage('rest', { ...large, h: 600 })).toBeCloseTo(0.597 + 0.5 * 0.32, 12);
    const cam = camera(large, 0.597, true);
    expect(cam.sf).toBe(1);
    expect(cam.cx).toBeGreaterThan(150);
    expect(cam.cx).toBeLessThan(210);
  });

  it.each([
    [{ type: 'noeuds' }, 1.2], [{ type: 'noeuds', validation: true }, 2.8],
    [{ type: 'phase', phase: 'planning' }, 3], [{ type: 'phase', phase: 'done' }, 2.8], [{ type: 'phase', phase: 'rest' }, 1.4],
  ])('animation window %j', (changement, d) => {
    expect(dureeAnimation(changement)).toBe(d);
  });

  it.each([['idle', 'planning', 'ready'], ['idle', 'rest', 'idle'], ['volant', 'rest', 'idle'], ['acting', 'planning', 'acting']])(
    '%s in %s looks %s', (state, phase, look) => expect(allure(state, phase)).toBe(look),
  );
});

const agent = (label, state, caption = '') => ({ id: label, label, state, caption });

describe('texts', () => {
  it('counts and lists', () => {
    expect(compte(0, 'agent')).toBe(`0${NB}agent`);
    expect(compte(2, 'autre agent', 'autres agents')).toBe(`2${NB}autres agents`);
    expect(listePhrase(['a'])).toBe('a');
    expect(listePhrase(['a', 'b', 'c'])).toBe('a, b et c');
  });

  it.each([
    ['validated, nobody waits', { phase: 'executing', agents: [agent('T', 'done')], valide: true }, 'C’est validé'],
    ['validated but done phase', { phase: 'done', agents: [], valide: true }, 'C’est fait'],
    ['rest', { phase: 'rest', agents: [agent('T', 'idle')] }, 'Prêt'],
    ['rest, waiting', { phase: 'rest', agents: [agent('T', 'waiting')] }, 'Votre accord est attendu'],
    ['understanding', { phase: 'understanding', agents: [] }, 'Je comprends votre demande…'],
    ['planning', { phase: 'planning', agents: [agent('A', 'idle'), agent('B', 'idle')] }, `Je prépare un plan avec 2${NB}agents`],
    ['executing, no agents', { phase: 'executing', agents: [] }, `Kelo coordonne 0${NB}agent`],
    ['executing, waiting wins', { phase: 'executing', agents: [agent('T', 'acting'), agent('W', 'waiting')] }, 'Votre accord est attendu'],
    ['executing, two at work', { phase: 'executing', agents: [agent('T', 'acting'), agent('W', 'thinking')] }, `2${NB}agents au travail`],
    ['executing, one with caption', { phase: 'executing', agents: [agent('terminal', 'acting', 'ls -la')] }, 'Terminal ls -la'],
    ['executing, one thinking', { phase: 'executing', agents: [agent('Web', 'thinking')] }, 'Web réfléchit'],
    ['executing, an error', { phase: 'executing', agents: [agent('Web', 'error'), agent('T', 'done')] }, 'Un imprévu, je cherche une solution'],
    ['executing, all done', { phase: 'executing', agents: [agent('Web', 'done')] }, 'Tout est prêt'],
    ['executing, some done', { phase: 'executing', agents: [agent('Web', 'done', 'Terminé'), agent('T', 'idle')] }, `Web${NB}: terminé`],
  ])('status: %s', (_, modele, attendu) => {
    expect(texteStatut({ valide: null, ...modele })).toBe(attendu);
  });

  it.each([
    ['rest alone', { phase: 'rest', agents: [] }, 'Kelo est prêt.'],
    ['rest with idle agents', { phase: 'rest', agents: [agent('Terminal', 'idle'), agent('Web', 'idle')] },
      `Kelo est prêt. 2${NB}agents sont disponibles${NB}: Terminal et Web.`],
    ['rest with clauses, waiting first', { phase: 'rest', agents: [agent('Web', 'done'), agent('T', 'waiting', 'Effacer build'), agent('F', 'idle')] },
      `Kelo est prêt. Votre accord est attendu par T (effacer build)${FINE}; Web a terminé. 1${NB}autre agent est disponible${NB}: F.`],
    ['a caption that already asks', { phase: 'rest', agents: [agent('T', 'waiting', 'votre accord')] },
      'Kelo est prêt. Votre accord est attendu par T.'],
    ['understanding', { phase: 'understanding', agents: [agent('T', 'idle')] }, 'Kelo comprend votre demande.'],
    ['planning', { phase: 'planning', agents: [agent('A', 'idle')] }, `Kelo prépare un plan avec 1${NB}agent${NB}: A.`],
    ['planning alone', { phase: 'planning', agents: [] }, `Kelo prépare un plan avec 0${NB}agent.`],
    ['done', { phase: 'done', agents: [agent('A', 'done'), agent('B', 'done')] }, `C’est fait${NB}: 2${NB}agents ont terminé.`],
    ['done without agents', { phase: 'done', agents: [] }, `C’est fait${NB}: tout est prêt.`],
    ['executing, waiting last', { phase: 'executing', agents: [agent('T', 'waiting'), agent('W', 'error', 'Hors ligne')] },
      `Kelo coordonne 2${NB}agents${NB}: W rencontre un problème${NB}: hors ligne${FINE}; votre accord est attendu par T.`],
    ['executing, idle only', { phase: 'executing', agents: [agent('T', 'idle')] }, `Kelo coordonne 1${NB}agent.`],
  ])('description: %s', (_, modele, attendu) => {
    expect(description(modele)).toBe(attendu);
  });

  it.each([
    ['after a validation', { phase: 'executing', agents: [agent('T', 'done')], valide: agent('T', 'done', 'Accordé') }, 'C’est validé',
      { texte: `T${NB}: accordé`, ton: 'done' }],
    ['done', { phase: 'done', agents: [agent('A', 'done'), agent('B', 'error')] }, 'C’est fait', { texte: `1${NB}agent a terminé`, ton: 'done' }],
    ['done, none', { phase: 'done', agents: [] }, 'C’est fait', { texte: '', ton: 'done' }],
    ['a waiting agent', { phase: 'executing', agents: [agent('T', 'waiting', 'rm -rf build')] }, 'Votre accord est attendu',
      { texte: 'T · rm -rf build', ton: 'waiting' }],
    ['a waiting agent without words', { phase: 'rest', agents: [agent('T', 'waiting')] }, 'Votre accord est attendu',
      { texte: 'T · à valider', ton: 'waiting' }],
    ['the first other clause', { phase: 'executing', agents: [agent('A', 'acting', 'lit'), agent('B', 'error')] }, 'Un imprévu, je cherche une solution',
      { texte: 'B rencontre un problème', ton: 'error' }],
    ['planning', { phase: 'planning', agents: [agent('A', 'idle'), agent('B', 'idle')] }, '…', { texte: 'A et B', ton: 'idle' }],
    ['understanding', { phase: 'understanding', agents: [agent('A', 'acting')] }, '…', { texte: '', ton: 'idle' }],
  ])('second line: %s', (_, modele, primaire, attendu) => {
    expect(texteSecondaire(modele, primaire)).toEqual(attendu);
  });

  const largeur = (t) => [...t].length;
  it('cuts to fit, dropping trailing spaces and marks before the ellipsis', () => {
    expect(couper('court', 10, largeur)).toBe('court');
    expect(couper('Terminal · ls', 11, largeur)).toBe('Terminal…');
    expect(couper('abc, def', 5, largeur)).toBe('abc…');
  });

  it('splits in two balanced lines, not after a small word', () => {
    expect(equilibrer('un deux trois quatre', largeur)).toEqual(['un deux', 'trois quatre']);
    expect(equilibrer('effacer le dossier', largeur)).toEqual(['effacer', 'le dossier']);
    expect(equilibrer('seul', largeur)).toEqual(['seul']);
    expect(equilibrer('ab · cdefgh', largeur)).toEqual([`ab${NB}·`, 'cdefgh']);
  });

  it('wraps into two lines, the rest cut on the last', () => {
    expect(envelopper('un deux trois quatre cinq six', 10, largeur)).toEqual(['un deux', 'trois qua…']);
    expect(envelopper('un', 10, largeur)).toEqual(['un']);
  });
});

describe('KeloGraph instance', () => {
  let contexte;
  contexteParTest((c) => { contexte = c; });

  const creer = (options, horloge) => {
    const hote = document.createElement('div');
    const instance = KeloGraph.create(hote, { width: 358, height: 300, ...options }, horloge.env);
    return { hote, instance };
  };

  it('appends a canvas labelled by its description, and removes it when destroyed', () => {
    const horloge = fausseHorloge();
    const { hote, instance } = creer({ reducedMotion: true, nodes: [{ id: 'kelo', kind: 'core' }, { id: 't', label: 'Terminal' }, { label: 'sans id' }] }, horloge);
    const canvas = hote.querySelector('canvas');
    expect(KeloGraph.version).toBe('1.0.0');
    expect(canvas.getAttribute('role')).toBe('img');
    expect(canvas.getAttribute('aria-label')).toBe(`Kelo est prêt. 1${NB}agent est disponible${NB}: Terminal.`);
    instance.setPhase('understanding');
    expect(canvas.getAttribute('aria-label')).toBe('Kelo comprend votre demande.');
    instance.setPhase('volant');
    expect(instance.describe()).toBe('Kelo comprend votre demande.');
    instance.destroy();
    expect(hote.querySelector('canvas')).toBeNull();
  });

  it('with reduced motion, a change of nodes animates 1.2 s and then asks no frame', () => {
    const horloge = fausseHorloge();
    const { instance } = creer({ reducedMotion: true }, horloge);
    horloge.courir(1);
    expect(horloge.enAttente()).toBe(0);
    instance.setNodes([{ id: 'a', state: 'acting' }]);
    const images = horloge.courir(3, 1000 / 60);
    expect(images).toBeGreaterThan(60);
    expect(images).toBeLessThan(80);
    expect(horloge.enAttente()).toBe(0);
  });

  it('without reduced motion, frames go on while the document is shown', () => {
    const horloge = fausseHorloge();
    const { instance } = creer({ reducedMotion: false }, horloge);
    expect(horloge.courir(5)).toBe(100);
    instance.destroy();
    horloge.courir(1);
    expect(horloge.enAttente()).toBe(0);
  });

  it('a validated approval reads “C’est validé” for 2.4 seconds on the bar', () => {
    const horloge = fausseHorloge();
    const { instance } = creer({ variant: 'bar', width: 600, height: 56, reducedMotion: false, phase: 'executing' }, horloge);
    instance.setNodes([{ id: 't', label: 'Terminal', state: 'waiting', caption: 'votre accord' }]);
    horloge.courir(0.5);
    // The caption differs from the primary text, so it is shown rather than "à valider".
    expect(contexte.textes.at(-1)).toBe('Terminal · votre accord');
    expect(contexte.textes).toContain('Votre accord est attendu');
    instance.setNodes([{ id: 't', label: 'Terminal', state: 'done', caption: 'accordé' }]);
    contexte.textes.length = 0;
    horloge.courir(2);
    expect(contexte.textes.at(-2)).toBe('C’est validé');
    expect(contexte.textes.at(-1)).toBe(`Terminal${NB}: accordé`);
    horloge.courir(1);
    expect(contexte.textes.at(-2)).toBe('Tout est prêt');
  });

  it('a settled bar keeps drawing while its core moves, and with reduced motion only inside a change', () => {
    const horloge = fausseHorloge();
    const { instance } = creer({ variant: 'bar', width: 600, height: 56, reducedMotion: false, phase: 'executing' }, horloge);
    // A done node: a busy one would have glows running along the line.
    instance.setNodes([{ id: 't', label: 'Terminal', state: 'done', caption: 'ls' }]);
    horloge.courir(1);
    // Settled, the status and its second line are drawn once, into the layer kept aside...
    expect(contexte.textes.slice(-2)).toEqual(['Tout est prêt', `1${NB}agent a terminé`]);
    contexte.textes.length = 0;
    contexte.appels.length = 0;
    // ...while frames go on for the core, which pulses and whose arcs turn.
    expect(horloge.courir(1)).toBe(20);
    expect(contexte.textes).toEqual([]);
    expect(contexte.appels.filter((a) => a.nom === 'arc').length).toBeGreaterThan(0);
    instance.setReducedMotion(true);
    horloge.courir(1.5);
    contexte.textes.length = 0;
    expect(horloge.courir(1)).toBe(0);
    expect(contexte.textes).toEqual([]);
    instance.setPhase('done');
    contexte.textes.length = 0;
    // The window of "done" lasts 2.8 s: the first frame after a pause steps 1/60 s, then 56
    // frames of 50 ms, and none after.
    expect(horloge.courir(4)).toBe(57);
    expect(contexte.textes.at(-2)).toBe('C’est fait');
    expect(horloge.enAttente()).toBe(0);
  });

  describe('a bar out of sight asks no frame, and starts again once seen', () => {
    let rapporter = null;
    let cache = false;
    beforeEach(() => {
      cache = false;
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => cache });
      vi.stubGlobal('IntersectionObserver', class {
        constructor(f) { rapporter = (isIntersecting) => f([{ isIntersecting }]); }
        observe() {}
        disconnect() {}
      });
    });
    afterEach(() => {
      delete document.hidden;
      vi.unstubAllGlobals();
    });

    it.each([
      ['the document is hidden', (vu) => {
        cache = !vu;
        document.dispatchEvent(new Event('visibilitychange'));
      }],
      ['the canvas is scrolled away', (vu) => rapporter(vu)],
    ])('%s', (_, montrer) => {
      const horloge = fausseHorloge();
      creer({ variant: 'bar', width: 600, height: 56, reducedMotion: false, phase: 'executing' }, horloge);
      expect(horloge.courir(1)).toBe(20);
      montrer(false);
      // The frame already asked for runs, and asks no other.
      expect(horloge.courir(1)).toBe(1);
      expect(horloge.enAttente()).toBe(0);
      montrer(true);
      expect(horloge.courir(1)).toBe(20);
    });
  });

  it('with seven active agents and three slots, the row ends with a plus sign and 5', () => {
    const horloge = fausseHorloge();
    const noeuds = Array.from({ length: 7 }, (_, i) => ({ id: `n${i}`, label: `N${i}`, state: i === 3 ? 'waiting' : 'acting' }));
    // floor((w - 32 - 46 - 58.96 - 8.5 - 12) / 24) + 1 = 3, the status "Attente" taking 42 + 4.
    const w = 32 + 46 + 58.96 + 8.5 + 12 + 50;
    creer({ variant: 'bar', width: w, height: 56, reducedMotion: true, phase: 'executing', nodes: noeuds, statusText: 'Attente' }, horloge);
    expect(contexte.textes).toEqual(['+5', 'Attente']);
  });

  it('a bar with less than 40 pixels left after its row draws no text', () => {
    const horloge = fausseHorloge();
    const noeuds = [{ id: 'a', state: 'acting' }, { id: 'b', state: 'acting' }];
    creer({ variant: 'bar', width: 140, height: 56, reducedMotion: true, phase: 'executing', nodes: noeuds }, horloge);
    expect(contexte.textes).toEqual([]);
  });
});
