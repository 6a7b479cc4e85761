import v8 from 'node:v8';
import vm from 'node:vm';
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { analyserEnLigne, decouperBlocs, decouperSuite } from '../src/markdown/markdown.js';
import { TexteRiche, rendreTexteRiche } from '../src/markdown/TexteRiche.jsx';

afterEach(cleanup);

const FINE = '\u202f';
const sansDebut = (blocs) => blocs.map(({ debut, ...reste }) => reste);

describe('decouperBlocs', () => {
  it.each([
    ['a paragraph of two lines', 'un\ndeux', [{ type: 'p', lignes: ['un', 'deux'] }]],
    ['a blank line makes two paragraphs', 'un\n\n  \ndeux', [{ type: 'p', lignes: ['un'] }, { type: 'p', lignes: ['deux'] }]],
    ['CRLF line ends', 'un\r\ndeux\r\n', [{ type: 'p', lignes: ['un', 'deux'] }]],
    ['headings of one to four #', '# Un\n#### Quatre', [{ type: 'h', texte: 'Un' }, { type: 'h', texte: 'Quatre' }]],
    ['five # stay a paragraph', '##### Titre', [{ type: 'p', lignes: ['##### Titre'] }]],
    ['a # without space is text', '#Titre', [{ type: 'p', lignes: ['#Titre'] }]],
    ['an indented # is text', ' # Titre', [{ type: 'p', lignes: [' # Titre'] }]],
    ['a heading closes a paragraph', 'avant\n## Titre\naprès', [
      { type: 'p', lignes: ['avant'] }, { type: 'h', texte: 'Titre' }, { type: 'p', lignes: ['après'] }]],
    ['bullets of three kinds', '- a\n* b\n  • c', [{ type: 'ul', items: ['a', 'b', 'c'] }]],
    ['1. and 2) make one numbered list', '1. un\n2) deux', [{ type: 'ol', items: ['un', 'deux'] }]],
    ['a bullet then a number make two lists', '- un\n1. deux', [{ type: 'ul', items: ['un'] }, { type: 'ol', items: ['deux'] }]],
    ['a plain line ends a list', '- un\nsuite', [{ type: 'ul', items: ['un'] }, { type: 'p', lignes: ['suite'] }]],
    ['**bold** at a line start is not a list', '**gras** ici', [{ type: 'p', lignes: ['**gras** ici'] }]],
    ['a fence drops its lines and keeps the inside', 'avant\n```js\nx = 1\n\n  # pas un titre\n```\naprès', [
      { type: 'p', lignes: ['avant'] }, { type: 'code', lignes: ['x = 1', '', '  # pas un titre'] }, { type: 'p', lignes: ['après'] }]],
    ['an open fence runs to the end', '```\nun\n- deux', [{ type: 'code', lignes: ['un', '- deux'] }]],
    ['an indented fence', '  ```\nx\n   ```', [{ type: 'code', lignes: ['x'] }]],
    ['a line separator inside an item or a heading is text', '- a\u2028b\n# t\u2029x', [
      { type: 'ul', items: ['a\u2028b'] }, { type: 'h', texte: 't\u2029x' }]],
    ['empty text', '', []],
    ['null', null, []],
  ])('%s', (_, texte, attendu) => {
    expect(sansDebut(decouperBlocs(texte))).toEqual(attendu);
  });

  it('a growing text splits like the whole text and keeps the closed blocks', () => {
    const morceaux = ['# Ti', 'tre\n\nUn para', 'graphe\n- a\n', '- b\n```\ncode', '\n```\nfin *it', 'al*'];
    let suite = null;
    let texte = '';
    let premier = null;
    morceaux.forEach((m, i) => {
      texte += m;
      suite = decouperSuite(suite, texte);
      expect(suite.blocs).toEqual(decouperBlocs(texte));
      // The heading is closed once the second piece is in.
      if (i === 1) premier = suite.blocs[0];
    });
    expect(suite.blocs[0]).toBe(premier);
    // A text that was replaced, not extended, is split afresh.
    expect(decouperSuite(suite, 'autre').blocs).toEqual(decouperBlocs('autre'));
  });

  it('the blocks of a streamed answer keep none of the versions it went through', () => {
    v8.setFlagsFromString('--expose-gc');
    const collecter = () => {
      vm.runInNewContext('gc')();
      vm.runInNewContext('gc')();
    };
    const lignes = Array.from({ length: 800 }, (_, i) => `Ligne ${i} de la réponse, avec **du gras** et des mots.`);
    const complet = `${lignes.join('\n')}\n`;
    collecter();
    const avant = process.memoryUsage().heapUsed;
    let suite = null;
    let texte = '';
    // As the store grows it, a few characters at a time, each version read in turn.
    for (let k = 0; k < complet.length; k += 24) {
      texte += complet.slice(k, k + 24);
      suite = decouperSuite(suite, texte);
    }
    texte = null;
    collecter();
    const retenu = process.memoryUsage().heapUsed - avant;
    expect(suite.blocs).toEqual(decouperBlocs(complet));
    // The answer (45 KB) once with its lines and blocks stays far below; a version kept by each
    // of its 800 lines (22 KB on average) is over 15 MB.
    expect(retenu).toBeLessThan(4 * 1024 * 1024);
  });

  it('a huge line is one paragraph, split in linear time', () => {
    const ligne = 'mot '.repeat(60000);
    const debut = performance.now();
    const blocs = decouperBlocs(ligne);
    const morceaux = analyserEnLigne(ligne);
    expect(performance.now() - debut).toBeLessThan(500);
    expect(blocs).toHaveLength(1);
    expect(morceaux).toEqual([{ type: 'texte', texte: ligne }]);
  });
});

describe('analyserEnLigne', () => {
  it('a line of many opening brackets is read in linear time', () => {
    const sansFin = 'x['.repeat(60000);
    const longLibelle = `${'['.repeat(60000)}](https://ex.fr)`;
    const debut = performance.now();
    const morceaux = [analyserEnLigne(sansFin), analyserEnLigne(longLibelle)];
    expect(performance.now() - debut).toBeLessThan(500);
    expect(morceaux[0]).toEqual([{ type: 'texte', texte: sansFin }]);
    expect(morceaux[1]).toEqual([{ type: 'lien', texte: '['.repeat(59999), adresse: 'https://ex.fr' }]);
  });

  it.each([
    ['code keeps its inside raw', 'a `x **y**` b', [
      { type: 'texte', texte: 'a ' }, { type: 'code', texte: 'x **y**' }, { type: 'texte', texte: ' b' }]],
    ['bold before italic', '**fort** et *penché*', [
      { type: 'gras', texte: 'fort' }, { type: 'texte', texte: ' et ' }, { type: 'italique', texte: 'penché' }]],
    ['underscores make no emphasis', '_pas_ __ça__', [{ type: 'texte', texte: '_pas_ __ça__' }]],
    ['an unclosed star stays text', 'a * b', [{ type: 'texte', texte: 'a * b' }]],
    ['a link with its label', 'voir [la doc](https://ex.fr/a?b=1) ici', [
      { type: 'texte', texte: 'voir ' }, { type: 'lien', texte: 'la doc', adresse: 'https://ex.fr/a?b=1' }, { type: 'texte', texte: ' ici' }]],
    ['a label may hold a [', '[[a](https://ex.fr)', [{ type: 'lien', texte: '[a', adresse: 'https://ex.fr' }]],
    ['an empty label is no link', '[](https://ex.fr)', [
      { type: 'texte', texte: '[](' }, { type: 'lien', texte: 'https://ex.fr', adresse: 'https://ex.fr' }, { type: 'texte', texte: ')' }]],
    ['a label does not cross a line break', '[a\nb](https://ex.fr)', [
      { type: 'texte', texte: '[a\nb](' }, { type: 'lien', texte: 'https://ex.fr', adresse: 'https://ex.fr' }, { type: 'texte', texte: ')' }]],
    ['two links on a line', '[a](https://a.fr) et [b](http://b.fr)', [
      { type: 'lien', texte: 'a', adresse: 'https://a.fr' }, { type: 'texte', texte: ' et ' }, { type: 'lien', texte: 'b', adresse: 'http://b.fr' }]],
    ['a javascript: link stays text', '[clic](javascript:alert(1))', [{ type: 'texte', texte: '[clic](javascript:alert(1))' }]],
    ['a data: link stays text', '[x](data:text/html,<b>)', [{ type: 'texte', texte: '[x](data:text/html,<b>)' }]],
    ['a bare address loses its final full stop', 'Lisez https://ex.fr/page.', [
      { type: 'texte', texte: 'Lisez ' }, { type: 'lien', texte: 'https://ex.fr/page', adresse: 'https://ex.fr/page' }, { type: 'texte', texte: '.' }]],
    ['a bare address stops at a parenthesis', '(http://ex.fr/a), oui', [
      { type: 'texte', texte: '(' }, { type: 'lien', texte: 'http://ex.fr/a', adresse: 'http://ex.fr/a' }, { type: 'texte', texte: '), oui' }]],
    ['a bare address stops at <', 'https://ex.fr/<script>', [
      { type: 'lien', texte: 'https://ex.fr/', adresse: 'https://ex.fr/' }, { type: 'texte', texte: '<script>' }]],
    ['a lone scheme is text', 'https:// rien', [{ type: 'texte', texte: 'https:// rien' }]],
    ['ftp is text', 'ftp://ex.fr', [{ type: 'texte', texte: 'ftp://ex.fr' }]],
    ['the first form at a position wins', '`**a**`', [{ type: 'code', texte: '**a**' }]],
  ])('%s', (_, texte, attendu) => {
    expect(analyserEnLigne(texte)).toEqual(attendu);
  });
});

describe('rendreTexteRiche', () => {
  it('renders each block as its element, typeset outside code', () => {
    const { container } = render(rendreTexteRiche('# Titre !\nUn : deux\nligne 2\n\n- a\n- **b**\n\n1. c\n\n```\nx ! y\n```\n`z !`'));
    const racine = container.firstChild;
    expect(racine.className).toBe('texte-riche selectionnable');
    expect([...racine.children].map((e) => e.tagName)).toEqual(['H3', 'P', 'UL', 'OL', 'PRE', 'P']);
    expect(racine.querySelector('h3').textContent).toBe(`Titre${FINE}!`);
    const lignes = [...racine.querySelector('p').children];
    expect(lignes.map((l) => [l.textContent, l.firstChild.tagName ?? null])).toEqual([['Un\u00a0: deux', null], ['ligne 2', 'BR']]);
    expect(racine.querySelector('ul strong').textContent).toBe('b');
    expect(racine.querySelector('pre code').textContent).toBe('x ! y');
    expect(racine.lastChild.querySelector('code').textContent).toBe('z !');
  });

  it('never turns agent text into markup', () => {
    const hostile = '<script>window.__pris = 1</script><img src=x onerror="window.__pris=2">\n\n[a](javascript:window.__pris=3)';
    const { container } = render(rendreTexteRiche(hostile));
    expect(container.querySelector('script, img')).toBeNull();
    expect(container.querySelector('a')).toBeNull();
    expect(container.textContent).toContain('<script>');
    expect(window.__pris).toBeUndefined();
  });

  it('a click on a link calls surLien and does not navigate', () => {
    const surLien = vi.fn();
    const { container } = render(rendreTexteRiche('Voir https://ex.fr/a.', surLien));
    const lien = container.querySelector('a');
    expect(lien.getAttribute('title')).toBe('https://ex.fr/a');
    const evenement = new MouseEvent('click', { bubbles: true, cancelable: true });
    lien.dispatchEvent(evenement);
    expect(evenement.defaultPrevented).toBe(true);
    expect(surLien).toHaveBeenCalledWith('https://ex.fr/a');
  });

  it.each([
    ['a colon after bold', '**Attention** : lisez', 'Attention\u00a0: lisez'],
    ['a colon after code', 'le fichier `a.txt` : vide', 'le fichier a.txt\u00a0: vide'],
    ['a unit after a bold number', 'soit **3** % et 2 Go', 'soit 3\u00a0% et 2\u00a0Go'],
    ['a colon after a digit stays', '**10** : 30', '10 : 30'],
  ])('typography sees across the pieces of a line: %s', (_, texte, attendu) => {
    const { container } = render(rendreTexteRiche(texte));
    expect(container.textContent).toBe(attendu);
  });

  it('a bare address is shown as itself, a label is typeset', () => {
    const { container } = render(rendreTexteRiche("Voir https://ex.fr/l'eau et [l'eau](https://ex.fr/l'eau)"));
    const [nue, nommee] = container.querySelectorAll('a');
    expect(nue.textContent).toBe("https://ex.fr/l'eau");
    expect(nommee.textContent).toBe('l’eau');
    expect(nommee.getAttribute('href')).toBe("https://ex.fr/l'eau");
  });

  it('a middle click on a link does not open it in the page', () => {
    const surLien = vi.fn();
    const { container } = render(rendreTexteRiche('https://ex.fr/a', surLien));
    const evenement = new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 1 });
    container.querySelector('a').dispatchEvent(evenement);
    expect(evenement.defaultPrevented).toBe(true);
    expect(surLien).not.toHaveBeenCalled();
  });

  it.each([
    ['a final paragraph', 'un\ndeux', 'P'],
    ['a final list, after its last item', '- a\n- b', 'LI'],
    ['an empty text', '', 'DIV'],
  ])('the cursor ends %s', (_, texte, parent) => {
    const { container } = render(rendreTexteRiche(texte, undefined, true));
    const curseurs = container.querySelectorAll('.curseur-ecriture');
    expect(curseurs).toHaveLength(1);
    expect(curseurs[0].parentElement.tagName).toBe(parent);
    expect(curseurs[0].nextSibling).toBeNull();
  });

  it.each([['an open fence', '```\ncode'], ['a heading', '# Titre'], ['a finished text', 'fini']])(
    'no cursor after %s', (_, texte) => {
      const { container } = render(rendreTexteRiche(texte, undefined, texte !== 'fini'));
      expect(container.querySelector('.curseur-ecriture')).toBeNull();
    },
  );

  it('a growing text redraws to the same result as drawing it whole', () => {
    const { container, rerender } = render(<TexteRiche texte="Un" enCours />);
    for (const t of ['Un\n\n- a', 'Un\n\n- a\n- b\n\n```\nx', 'Un\n\n- a\n- b\n\n```\nx\n```\nfin']) {
      rerender(<TexteRiche texte={t} enCours />);
      const seul = render(<TexteRiche texte={t} enCours />);
      expect(container.innerHTML).toBe(seul.container.innerHTML);
      seul.unmount();
    }
  });
});
