import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { TAILLE_GROUPE, TexteRiche } from '../src/markdown/TexteRiche.jsx';

afterEach(cleanup);

// n blocks of every kind, in turn.
function texteDe(n, mot = 'mot') {
  const blocs = [];
  for (let i = 0; i < n; i += 1) {
    blocs.push([`${mot} ${i} avec **gras**`, `## Titre ${i}`, `- ${mot} ${i}\n- suite`, '```\ncode\n```'][i % 4]);
  }
  return blocs.join('\n\n');
}

const enfants = (el) => [...el.children].map((e) => e.className || e.tagName);

describe('a long text in groups of blocks', () => {
  it('keeps a short text flat, and puts every group of a long one in a box, the last one too', () => {
    const court = render(<TexteRiche texte={texteDe(TAILLE_GROUPE)} />).container.firstChild;
    expect(court.children).toHaveLength(TAILLE_GROUPE);
    expect(court.querySelector('.groupe-texte')).toBeNull();
    cleanup();
    const long = render(<TexteRiche texte={texteDe(2 * TAILLE_GROUPE + 3)} />).container.firstChild;
    expect(enfants(long)).toEqual(['groupe-texte', 'groupe-texte', 'groupe-texte']);
    expect([...long.children].map((g) => g.children.length)).toEqual([TAILLE_GROUPE, TAILLE_GROUPE, 3]);
    // The blocks keep their order and their text across the boxes.
    const avant = long.textContent.indexOf(`Titre ${TAILLE_GROUPE - 3}`);
    expect(avant).toBeGreaterThan(0);
    expect(avant).toBeLessThan(long.textContent.indexOf(`Titre ${TAILLE_GROUPE + 1}`));
  });

  it('a text that grows past several groups redraws to the same result as drawing it whole', () => {
    const { container, rerender } = render(<TexteRiche texte="" enCours />);
    let texte = '';
    for (let i = 0; i < 3 * TAILLE_GROUPE; i += 7) {
      texte = texteDe(i);
      rerender(<TexteRiche texte={texte} enCours />);
    }
    const seul = render(<TexteRiche texte={texte} enCours />);
    expect(container.innerHTML).toBe(seul.container.innerHTML);
    expect(container.querySelectorAll('.curseur-ecriture')).toHaveLength(1);
  });

  it('a text replaced by another with as many blocks shows the new one in every group', () => {
    const n = 2 * TAILLE_GROUPE + 1;
    const { container, rerender } = render(<TexteRiche texte={texteDe(n, 'ancien')} />);
    rerender(<TexteRiche texte={texteDe(n, 'nouveau')} />);
    expect(container.textContent).not.toContain('ancien');
    expect(container.querySelectorAll('.groupe-texte')).toHaveLength(3);
  });

  it('a settled group keeps its elements (and a selection in them) while the text goes on', () => {
    const { container, rerender } = render(<TexteRiche texte={texteDe(TAILLE_GROUPE + 2)} enCours />);
    const premier = container.querySelector('.groupe-texte > *');
    expect(premier.tagName).toBe('P');
    rerender(<TexteRiche texte={`${texteDe(TAILLE_GROUPE + 2)}\n\nencore`} enCours />);
    expect(container.querySelector('.groupe-texte > *')).toBe(premier);
  });

  it('the group that fills up and settles keeps its elements and a selection in them', () => {
    const blocs = (n) => Array.from({ length: n }, (_, i) => `mot ${i}`).join('\n\n');
    const { container, rerender } = render(<TexteRiche texte={blocs(TAILLE_GROUPE + 5)} enCours />);
    const paragraphe = () => [...container.querySelectorAll('p')][TAILLE_GROUPE + 1];
    const avant = paragraphe();
    const selection = document.getSelection();
    selection.selectAllChildren(avant);
    rerender(<TexteRiche texte={blocs(2 * TAILLE_GROUPE + 3)} enCours />);
    expect(paragraphe()).toBe(avant);
    expect(avant.isConnected).toBe(true);
    expect(selection.anchorNode).toBe(avant);
    expect(selection.toString()).toBe(`mot ${TAILLE_GROUPE + 1}`);
  });
});
