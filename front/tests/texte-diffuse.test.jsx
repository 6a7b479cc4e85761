import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TAILLE_PAQUET, decouperBlocs, decouperSuite, paquetsDe } from '../src/markdown/markdown.js';
import { TAILLE_GROUPE, TexteRiche } from '../src/markdown/TexteRiche.jsx';

// Every element the page's components build goes through the JSX runtime: counting the host
// elements (div, p, span…) an update builds tells what it drew again.
const compte = vi.hoisted(() => ({ elements: 0 }));
const compter = vi.hoisted(() => (fabrique) => (type, ...reste) => {
  if (typeof type === 'string') compte.elements += 1;
  return fabrique(type, ...reste);
});
vi.mock('react/jsx-dev-runtime', async (importOriginal) => {
  const original = await importOriginal();
  return { ...original, jsxDEV: compter(original.jsxDEV) };
});
vi.mock('react/jsx-runtime', async (importOriginal) => {
  const original = await importOriginal();
  return { ...original, jsx: compter(original.jsx), jsxs: compter(original.jsxs) };
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// A fixed sequence, so that a failing cut can be found again.
function hasard(graine) {
  let a = graine >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const lignes = (n, f) => Array.from({ length: n }, (_, i) => f(i)).join('\n');

// Long enough to fill several chunks of lines, and short texts where every rule meets the next.
const TEXTES = [
  ['a paragraph of single-newline lines', lignes(2 * TAILLE_PAQUET + 5, (i) => (i % 4 ? `L${i} : **g**` : `\`c\` https://ex.fr/${i}.`))],
  ['blank-line paragraphs', lignes(TAILLE_GROUPE + 5, (i) => `P${i} *i*.\n`)],
  ['a long bulleted list, then a numbered one', `${lignes(2 * TAILLE_PAQUET + 3, (i) => `- p${i}`)}\n${lignes(6, (i) => `${i + 1}${i % 2 ? ')' : '.'} é${i}`)}`],
  ['a long code fence, closed', `Avant :\n\`\`\`js\n${lignes(2 * TAILLE_PAQUET + 7, (i) => (i % 9 === 0 ? '' : ` # x${i}`))}\n\`\`\`\nAprès.`],
  ['a code fence left open', `\`\`\`\n${lignes(TAILLE_PAQUET + 4, (i) => `x${i};`)}`],
  ['quotes and tables, text in this subset', lignes(TAILLE_PAQUET + 6, (i) => (i % 3 ? `> c${i}` : `| a${i} | b |`))],
  ['every kind in turn', [
    '# Titre', 'Un paragraphe', 'sur deux lignes', '', '- a', '* b', '  • c', '1. un', '2) deux', 'suite',
    '```', 'code', '', '```', '##### cinq dièses', '## Sous-titre **gras**', '-', '- x', '``', '```py', 'y = 2',
    '```', '', '', 'fin [lien](https://ex.fr) et `code`',
  ].join('\n')],
  ['CRLF line ends', lignes(TAILLE_PAQUET + 3, (i) => (i % 5 === 4 ? '\r' : `ligne ${i}\r`))],
];

// Cut at random places (a piece of 1 to 40 characters), or line by line with every line end
// apart, so that a piece ends on each side of it.
function couper(texte, graine) {
  if (graine === 'lignes') return texte.split(/(?=\n)|(?<=\n)/);
  const tirer = hasard(graine);
  const morceaux = [];
  for (let i = 0; i < texte.length;) {
    const n = 1 + Math.floor(tirer() * 40);
    morceaux.push(texte.slice(i, i + n));
    i += n;
  }
  return morceaux;
}

const CAS = TEXTES.flatMap(([nom, texte]) => [1, 2, 'lignes'].map((graine) => [nom, graine, texte]));

describe('a streamed answer', () => {
  it.each(CAS)('splits like the whole text at every step: %s, cut %s', (_, graine, texte) => {
    let suite = null;
    let recu = '';
    for (const morceau of couper(texte, graine)) {
      recu += morceau;
      suite = decouperSuite(suite, recu);
      const entier = decouperBlocs(recu);
      expect(suite.blocs).toEqual(entier);
      expect(suite.blocs.map((b) => (b.type === 'h' ? null : paquetsDe(b)))).toEqual(
        entier.map((b) => (b.type === 'h' ? null : paquetsDe(b))));
    }
  });

  it.each(CAS)('draws the same DOM as the whole text at every step: %s, cut %s', (_, graine, texte) => {
    const flux = render(<TexteRiche texte="" enCours />);
    let recu = '';
    for (const morceau of couper(texte, graine)) {
      recu += morceau;
      flux.rerender(<TexteRiche texte={recu} enCours />);
      const entier = render(<TexteRiche texte={recu} enCours />);
      // Node by node, text nodes included; the markup only says where they differ.
      if (!flux.container.isEqualNode(entier.container)) expect(flux.container.innerHTML).toBe(entier.container.innerHTML);
      expect(flux.container.isEqualNode(entier.container)).toBe(true);
      entier.unmount();
    }
    flux.rerender(<TexteRiche texte={recu} />);
    const fini = render(<TexteRiche texte={recu} />);
    expect(flux.container.isEqualNode(fini.container)).toBe(true);
  });
});

describe('a block longer than a chunk of lines', () => {
  const N = 2 * TAILLE_PAQUET + 3;
  const texte = [
    '```', lignes(N, (i) => `x${i}`), '```', lignes(N, (i) => `ligne ${i}`), '', lignes(N, (i) => `- point ${i}`), '', 'fin',
  ].join('\n');

  it('puts each chunk of a paragraph or code block in a box, with every line and line end', () => {
    const racine = render(<TexteRiche texte={texte} />).container.firstChild;
    expect([...racine.children].map((e) => e.tagName)).toEqual(['PRE', 'P', 'UL', 'P']);
    const [pre, p, ul, fin] = racine.children;
    const boites = [...p.children];
    expect(boites.map((b) => [b.className, b.children.length])).toEqual([['lignes', 32], ['lignes', 32], ['lignes', 3]]);
    // A box begins a line: a line break before every line of a box but its first.
    expect(boites.flatMap((b) => [...b.children].map((l, i) => [l.textContent, l.firstChild.tagName === 'BR', i > 0])))
      .toEqual(Array.from({ length: N }, (_, i) => [`ligne ${i}`, i % TAILLE_PAQUET > 0, i % TAILLE_PAQUET > 0]));
    expect(pre.firstChild.className).toBe('en-paquets');
    expect([...pre.firstChild.children].map((b) => b.className)).toEqual(['lignes', 'lignes', 'lignes']);
    expect(pre.textContent).toBe(lignes(N, (i) => `x${i}`));
    // A list's items are boxes already.
    expect([...ul.children].map((li) => li.textContent)).toEqual(Array.from({ length: N }, (_, i) => `point ${i}`));
    // A short paragraph stays lines and line breaks.
    expect(fin.innerHTML).toBe('<span>fin</span>');
  });

  it.each([
    ['a paragraph', lignes(N, (i) => `ligne ${i}`)],
    ['a list', lignes(N, (i) => `- point ${i}`)],
  ])('ends %s with the cursor, after its last line', (_, texte) => {
    const racine = render(<TexteRiche texte={texte} enCours />).container.firstChild;
    const curseurs = racine.querySelectorAll('.curseur-ecriture');
    expect(curseurs).toHaveLength(1);
    expect(curseurs[0].previousSibling.textContent).toMatch(new RegExp(`${N - 1}$`));
    expect(curseurs[0].nextSibling).toBeNull();
  });
});

// What one update costs once `n` lines of a shape are in: the host elements it builds and the
// regular expressions it runs (every rule of the splitter, inline forms and typography use them),
// for a line added in three pieces.
function coutDUneLigne(forme, n) {
  const { debut, ligne } = FORMES[forme];
  let texte = debut + lignes(n, (i) => ligne(i, n)) + '\n';
  const { rerender } = render(<TexteRiche texte={texte} enCours />);
  const executions = vi.spyOn(RegExp.prototype, 'exec');
  const couts = [];
  for (const morceau of FORMES[forme].ajout) {
    texte += morceau;
    compte.elements = 0;
    executions.mockClear();
    rerender(<TexteRiche texte={texte} enCours />);
    couts.push({ elements: compte.elements, expressions: executions.mock.calls.length });
  }
  executions.mockRestore();
  cleanup();
  return couts;
}

const AJOUT = ['Une ligne de plus', ' avec **gras** : et `code`', ' qui finit.\n'];
const FORMES = {
  'single-newline lines': { debut: '', ligne: (i) => `Ligne ${i} de la réponse, avec **gras**.`, ajout: AJOUT },
  'blank-line paragraphs': { debut: '', ligne: (i) => `Paragraphe ${i} de la réponse, avec **gras**.\n`, ajout: ['\n', ...AJOUT] },
  'list items': { debut: '', ligne: (i) => `- point ${i} de la liste`, ajout: ['- ', ...AJOUT] },
  'code lines': { debut: '```\n', ligne: (i) => `const x${i} = ${i};`, ajout: AJOUT },
};

describe('the cost of an update', () => {
  // Sizes about four times apart, at the same place in a chunk of lines and in a group of blocks.
  const PETIT = 16 * TAILLE_PAQUET + 5;
  const GRAND = 64 * TAILLE_PAQUET + 5;

  it.each(Object.keys(FORMES))('does not grow with the text before it: %s', (forme) => {
    const petit = coutDUneLigne(forme, PETIT);
    const grand = coutDUneLigne(forme, GRAND);
    expect(grand).toEqual(petit);
    // At most the elements of one chunk of lines and a few around it.
    expect(Math.max(...grand.map((c) => c.elements))).toBeLessThan(3 * TAILLE_PAQUET);
  });
});
