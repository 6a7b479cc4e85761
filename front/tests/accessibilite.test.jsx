import { readFileSync } from 'node:fs';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ListeConversations } from '../src/ecrans/ListeConversations.jsx';
import { VueConversation } from '../src/ecrans/VueConversation.jsx';
import { reinitialiserDepot } from '../src/stores/depot.js';
import { monter } from './aides/fenetre.jsx';

vi.mock('../src/graphe/KeloGraph.js', () => import('./aides/kelograph-factice.js'));

const attendre = () => act(async () => {});

beforeEach(() => reinitialiserDepot());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  document.head.querySelectorAll('style[data-essai]').forEach((s) => s.remove());
});

// The page's own rules, in the order the page loads them. jsdom applies matching rules in the
// order they come, without weighing selectors: enough for a rule that a later one undoes.
function poserFeuilles() {
  for (const nom of ['base', 'classes']) {
    const style = document.createElement('style');
    style.dataset.essai = '';
    style.textContent = readFileSync(`src/styles/${nom}.css`, 'utf8');
    document.head.append(style);
  }
}

describe('the focus shows', () => {
  it('on the conversation search field', () => {
    poserFeuilles();
    const { container } = monter(<ListeConversations conversations={[]} ouverte={null} masquees={new Set()} revision={0} surOuvrir={vi.fn()} surRafraichir={vi.fn()} surSupprimer={vi.fn()} />);
    // Found without the role queries, whose visibility checks fill jsdom's style cache, which a
    // change of focus does not empty.
    const champ = container.querySelector('input[aria-label="Chercher une conversation"]');
    champ.focus();
    expect(getComputedStyle(champ).boxShadow).toBe('inset 0 0 0 2px var(--focus)');
  });

  it('around the message box, whose text area draws no ring itself', async () => {
    poserFeuilles();
    const { container } = monter(<VueConversation surPage={vi.fn()} titre={null} surSupprimer={vi.fn()} />);
    await attendre();
    const cadre = container.querySelector('.compositeur .cadre');
    container.querySelector('textarea[aria-label="Votre demande"]').focus();
    expect([getComputedStyle(cadre).outline, getComputedStyle(cadre).outlineOffset]).toEqual(['2px solid var(--focus)', '2px']);
  });
});
