import { readFileSync } from 'node:fs';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EcranInstallation } from '../src/ecrans/EcranInstallation.jsx';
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

// A colour token's light and dark values, read from the page's tokens.
function couleurJeton(nom) {
  const jetons = Object.fromEntries([...readFileSync('src/styles/jetons.css', 'utf8').matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
  const resoudre = (valeur, sombre) => {
    const choix = /^light-dark\((.+?),\s*(.+)\)$/.exec(valeur);
    if (choix) return resoudre(choix[sombre ? 2 : 1].trim(), sombre);
    const renvoi = /^var\((--[\w-]+)\)$/.exec(valeur);
    return renvoi ? resoudre(jetons[renvoi[1]], sombre) : valeur;
  };
  return { clair: resoudre(jetons[nom], false), sombre: resoudre(jetons[nom], true) };
}

function contraste(a, b) {
  const lum = (hex) => {
    const [r, g, bl] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
      .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((m, n) => n - m);
  return (x + 0.05) / (y + 0.05);
}

describe('the installation screen', () => {
  const client = { surInstallation: vi.fn(async () => () => {}), verifierEspace: vi.fn(async () => ({ suffisant: true })), installerKelo: vi.fn(async () => null) };

  it('writes its waiting steps at a legible contrast, light and dark', () => {
    poserFeuilles();
    const { container } = monter(<EcranInstallation surSuite={vi.fn()} />, { client });
    const attente = container.querySelectorAll('.etape-install.attente');
    expect(attente).toHaveLength(5);
    const jeton = /^var\((--[\w-]+)\)$/.exec(getComputedStyle(attente[0]).color)[1];
    const texte = couleurJeton(jeton);
    const fond = couleurJeton('--bg');
    expect(contraste(texte.clair, fond.clair)).toBeGreaterThanOrEqual(4.5);
    expect(contraste(texte.sombre, fond.sombre)).toBeGreaterThanOrEqual(4.5);
  });

  it('names its progress bar and tells how many steps are done', async () => {
    const ecouteur = {};
    const suivi = { ...client, surInstallation: vi.fn(async (f) => { ecouteur.f = f; return () => {}; }) };
    monter(<EcranInstallation surSuite={vi.fn()} />, { client: suivi });
    await attendre();
    fireEvent.click(screen.getByRole('button', { name: 'Installer Kelo' }));
    await attendre();
    const barre = () => screen.getByRole('progressbar', { name: 'Installation de Kelo' });
    // Nothing done yet: a sliding band, whose value is unknown.
    expect(barre().hasAttribute('aria-valuenow')).toBe(false);
    act(() => ecouteur.f({ etape: 'outils', statut: 'en-cours', ligne: null, fini: false }));
    expect([barre().getAttribute('aria-valuenow'), barre().getAttribute('aria-valuetext')]).toEqual(['2', '2 étapes terminées sur 5']);
  });
});
