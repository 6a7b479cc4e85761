import { readFileSync } from 'node:fs';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BoutonRapport } from '../src/composants/BoutonRapport.jsx';
import { EcranInstallation } from '../src/ecrans/EcranInstallation.jsx';
import { FenetrePrincipale } from '../src/ecrans/FenetrePrincipale.jsx';
import { PageReglages } from '../src/ecrans/PageReglages.jsx';
import { FormulaireServeur } from '../src/ecrans/FormulaireServeur.jsx';
import { ListeConversations } from '../src/ecrans/ListeConversations.jsx';
import { VueConversation } from '../src/ecrans/VueConversation.jsx';
import { reinitialiserDepot } from '../src/stores/depot.js';
import { reinitialiserMaj } from '../src/stores/etatMaj.js';
import { monter } from './aides/fenetre.jsx';

vi.mock('../src/graphe/KeloGraph.js', () => import('./aides/kelograph-factice.js'));

const attendre = () => act(async () => {});

beforeEach(() => reinitialiserDepot());
afterEach(() => {
  cleanup();
  reinitialiserMaj();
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

  it('says in words where each step stands, and the failure as an alert', async () => {
    const ecouteur = {};
    const suivi = { ...client, surInstallation: vi.fn(async (f) => { ecouteur.f = f; return () => {}; }) };
    const { container } = monter(<EcranInstallation surSuite={vi.fn()} />, { client: suivi });
    await attendre();
    const region = container.querySelector('.etapes-install');
    expect(region.getAttribute('aria-live')).toBe('polite');
    const lus = () => [...region.querySelectorAll('.sr-only')].map((e) => e.textContent);
    expect(lus()[0]).toBe('Préparation\u00a0: étape à venir');
    fireEvent.click(screen.getByRole('button', { name: 'Installer Kelo' }));
    await attendre();
    act(() => ecouteur.f({ etape: 'dependances', statut: 'en-cours', ligne: null, fini: false }));
    act(() => ecouteur.f({ etape: 'fin', statut: 'echec', ligne: null, fini: true, reussi: false, message: 'Réseau coupé' }));
    expect(lus()).toEqual([
      'Préparation\u00a0: étape terminée',
      'Téléchargement de Kelo et vérification de son empreinte\u00a0: étape terminée',
      'Outils d’installation\u00a0: étape terminée',
      'Python et composants de Kelo\u00a0: étape en échec',
      'Commande kelo\u00a0: étape à venir',
    ]);
    // The visible labels are not read a second time.
    expect([...region.querySelectorAll('.libelle')].every((e) => e.getAttribute('aria-hidden') === 'true')).toBe(true);
    const alerte = screen.getByRole('alert');
    expect(alerte.textContent).toContain('Je suis désolé\u00a0: l’installation n’a pas abouti.Réseau coupé');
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

describe('the server form', () => {
  it('reads out each refusal of the password, the same sentence again included', async () => {
    const refus = { etape: 'obstacle', obstacle: { type: 'mot-de-passe', refuse: true } };
    const connecterServeur = vi.fn()
      .mockResolvedValueOnce({ etape: 'obstacle', obstacle: { type: 'mot-de-passe', refuse: false } })
      .mockResolvedValue(refus);
    monter(<FormulaireServeur surConnecte={vi.fn()} />, { client: { connecterServeur } });
    fireEvent.change(screen.getByLabelText('Adresse SSH du serveur'), { target: { value: 'moi@hote' } });
    fireEvent.click(screen.getByRole('button', { name: 'Je n’ai pas de code' }));
    fireEvent.click(screen.getByRole('button', { name: 'Se connecter' }));
    await attendre();
    expect(screen.queryByRole('alert')).toBeNull();
    const champ = screen.getByLabelText('Mot de passe de moi@hote');
    fireEvent.change(champ, { target: { value: 'faux' } });
    fireEvent.keyDown(champ, { key: 'Enter' });
    await attendre();
    const premiere = screen.getByRole('alert');
    expect(premiere.textContent).toBe('Mot de passe refusé\u00a0: vérifiez-le.');
    expect(champ.getAttribute('aria-invalid')).toBe('true');
    expect(champ.getAttribute('aria-describedby')).toBe(premiere.id);
    fireEvent.keyDown(champ, { key: 'Enter' });
    await attendre();
    // A new alert, which a screen reader reads again; the old one is gone.
    expect(screen.getByRole('alert')).not.toBe(premiere);
    expect(premiere.isConnected).toBe(false);
  });
});

// A click as a pointer makes it: the pressed control takes the focus first, which jsdom leaves out.
function cliquer(element) {
  element.focus();
  fireEvent.click(element);
}
const actif = () => document.activeElement;
const nomActif = () => actif().getAttribute('aria-label') ?? actif().textContent;
const FINE = '\u202f';
const REGLAGES_CLIENT = {
  verifierMajApp: vi.fn(async () => ({ disponible: null, mode: 'aucune', message: null })),
  verifierMiseAJour: vi.fn(async () => null),
  capacitesVoix: vi.fn(async () => ({ kelo: false })),
  preparerRapport: vi.fn(async () => ({ message: '', journal: 'fin du journal', systeme: { detail: 'x', version: 'y', arch: 'z' } })),
};
const LOCAL = { connexion: { mode: 'local' }, passerelle: { statut: 'prete', port: 8642 }, modele: null, modeAccords: 'manual', rapportsAutomatiques: null };

describe.each([
  {
    nom: 'Supprimer la conversation',
    ouvrir: async () => {
      monter(<FenetrePrincipale />, { client: { conversations: vi.fn(async () => [{ id: 's1', titre: 'Vacances', derniere: 1 }]) } });
      await attendre();
      const bouton = screen.getByRole('button', { name: `Actions pour «${FINE}Vacances${FINE}»` });
      cliquer(bouton);
      cliquer(screen.getByRole('menuitem', { name: 'Supprimer…' }));
      return bouton;
    },
    premier: 'Annuler',
  },
  {
    nom: 'Envoyer un rapport',
    ouvrir: async () => {
      monter(<BoutonRapport etape="autre" />, { client: REGLAGES_CLIENT });
      cliquer(screen.getByRole('button', { name: 'Envoyer un rapport' }));
      await attendre();
      return screen.getByRole('button', { name: 'Envoyer un rapport' });
    },
    premier: 'Ce qui s’est passé',
  },
  {
    nom: 'Changer de modèle',
    ouvrir: async () => {
      monter(<PageReglages />, { client: REGLAGES_CLIENT, etat: LOCAL });
      await attendre();
      const bouton = screen.getAllByRole('button', { name: 'Changer' })[0];
      cliquer(bouton);
      return bouton;
    },
    premier: 'OpenRouter',
  },
  {
    nom: 'Kelo sur un serveur',
    ouvrir: async () => {
      monter(<PageReglages />, { client: REGLAGES_CLIENT, etat: LOCAL });
      await attendre();
      const bouton = screen.getByRole('button', { name: 'Se connecter à un serveur' });
      cliquer(bouton);
      return bouton;
    },
    premier: 'Adresse SSH du serveur',
  },
])('the dialog "$nom"', ({ nom, ouvrir, premier }) => {
  it('takes the focus, keeps Tab inside, closes on Escape and gives the focus back to its opener', async () => {
    const ouvreur = await ouvrir();
    const dialogue = screen.getByRole('dialog', { name: nom });
    expect(dialogue.contains(actif())).toBe(true);
    const etiquette = actif().labels?.[0]?.textContent;
    expect(etiquette ?? nomActif()).toMatch(premier);
    const controles = [...dialogue.querySelectorAll('button:not([disabled]), input:not([disabled]), textarea, select, summary, [tabindex="0"]')];
    controles.at(-1).focus();
    fireEvent.keyDown(actif(), { key: 'Tab' });
    expect(actif()).toBe(controles[0]);
    fireEvent.keyDown(actif(), { key: 'Tab', shiftKey: true });
    expect(actif()).toBe(controles.at(-1));
    fireEvent.keyDown(actif(), { key: 'Escape' });
    await attendre();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(actif()).toBe(ouvreur);
  });
});
