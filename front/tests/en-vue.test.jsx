import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ContexteKelo } from '../src/contexte/ContexteKelo.jsx';
import { amenerEnVue } from '../src/ecrans/enVue.js';
import { EtapeModele } from '../src/ecrans/EtapeModele.jsx';
import { FormulaireServeur } from '../src/ecrans/FormulaireServeur.jsx';
import { BandeauMaj } from '../src/ecrans/MisesAJour.jsx';
import { VueConversation } from '../src/ecrans/VueConversation.jsx';
import { reinitialiserDepot } from '../src/stores/depot.js';
import { etatMaj, reinitialiserMaj } from '../src/stores/etatMaj.js';
import { PRETE, monter as monterFenetre } from './aides/fenetre.jsx';

vi.mock('../src/graphe/KeloGraph.js', () => import('./aides/kelograph-factice.js'));

const LOCAL = { connexion: { mode: 'local' }, passerelle: { statut: 'arretee' }, installe: false, configure: false };

function monter(ui, { client = {}, reduire = true } = {}) {
  const contexte = {
    p: client, etat: LOCAL, reglages: {}, toast: vi.fn(), definirEtat: vi.fn(), rafraichir: vi.fn(async () => LOCAL),
    changerReglages: vi.fn(async () => {}), fermerToast() {}, toasts: [], sombre: false, reduire,
  };
  render(<ContexteKelo.Provider value={contexte}>{ui}</ContexteKelo.Provider>);
}

const taper = (libelle, valeur) => fireEvent.change(screen.getByLabelText(libelle), { target: { value: valeur } });

// jsdom lays nothing out and has no scrollIntoView: each call is recorded with its element.
let appels;
beforeEach(() => {
  appels = [];
  Element.prototype.scrollIntoView = function scrollIntoView(options) {
    appels.push({ element: this, options });
  };
});
afterEach(() => {
  cleanup();
  delete Element.prototype.scrollIntoView;
});

describe('amener en vue', () => {
  it('fait défiler au plus près, d’un coup quand les animations sont réduites', () => {
    const element = document.createElement('div');
    expect(amenerEnVue(element, true)).toBe(true);
    expect(amenerEnVue(element, false)).toBe(true);
    expect(appels.map((a) => a.options)).toEqual([
      { block: 'nearest', inline: 'nearest', behavior: 'auto' },
      { block: 'nearest', inline: 'nearest', behavior: 'smooth' },
    ]);
  });

  it('sans élément, ou sans moteur qui sache défiler, ne fait rien', () => {
    expect(amenerEnVue(null, true)).toBe(false);
    delete Element.prototype.scrollIntoView;
    expect(amenerEnVue(document.createElement('div'), true)).toBe(false);
  });
});

describe('étape du modèle', () => {
  it('amène chaque résultat de la vérification en vue, le refus puis la réponse', async () => {
    const verifierModele = vi.fn()
      .mockResolvedValueOnce({ ok: false, message: 'Le service refuse cette clé (401).' })
      .mockResolvedValueOnce({ ok: true, message: 'Le service répond.', modeles: ['m1'] });
    monter(<EtapeModele surSuite={vi.fn()} />, { client: { verifierModele }, reduire: false });
    taper('Clé d’accès', 'sk-or-1');
    expect(appels).toEqual([]);
    fireEvent.click(screen.getByText('Vérifier la clé'));
    const refus = (await screen.findByText('Le service refuse cette clé (401).')).closest('.bandeau');
    expect(appels.map((a) => a.element)).toEqual([refus]);
    expect(appels[0].options.behavior).toBe('smooth');
    expect(refus.classList.contains('en-vue')).toBe(true);
    fireEvent.click(screen.getByText('Vérifier la clé'));
    const reponse = (await screen.findByText('Le service répond.')).closest('.bandeau');
    await waitFor(() => expect(appels.map((a) => a.element)).toEqual([refus, reponse]));
  });
});

describe('formulaire du serveur', () => {
  it('amène l’empreinte à confirmer en vue, puis le champ du mot de passe', async () => {
    const connecterServeur = vi.fn()
      .mockResolvedValueOnce({ etape: 'obstacle', obstacle: { type: 'empreinte-a-confirmer', empreinte: 'SHA256:abc' } })
      .mockResolvedValueOnce({ etape: 'obstacle', obstacle: { type: 'mot-de-passe', refuse: false } });
    monter(<FormulaireServeur surConnecte={vi.fn()} />, { client: { connecterServeur } });
    taper('Adresse SSH du serveur', 'moi@a');
    fireEvent.click(screen.getByText('Je n’ai pas de code'));
    fireEvent.click(screen.getByText('Se connecter'));
    const banniere = (await screen.findByText('SHA256:abc')).closest('.bandeau');
    expect(appels.map((a) => a.element)).toEqual([banniere]);
    fireEvent.click(screen.getByText('C’est bien mon serveur'));
    const champ = (await screen.findByLabelText('Mot de passe de moi@a')).closest('.champ');
    // Focusing the field may scroll too; the last word is the whole field's.
    await waitFor(() => expect(appels.at(-1)?.element).toBe(champ));
  });

  it('un mot de passe refusé se lit comme une erreur, sous le même champ; la première demande non', async () => {
    const connecterServeur = vi.fn()
      .mockResolvedValueOnce({ etape: 'obstacle', obstacle: { type: 'mot-de-passe', refuse: false } })
      .mockResolvedValueOnce({ etape: 'obstacle', obstacle: { type: 'mot-de-passe', refuse: true } });
    monter(<FormulaireServeur surConnecte={vi.fn()} />, { client: { connecterServeur } });
    taper('Adresse SSH du serveur', 'moi@a');
    fireEvent.click(screen.getByText('Je n’ai pas de code'));
    fireEvent.click(screen.getByText('Se connecter'));
    const champ = await screen.findByLabelText('Mot de passe de moi@a');
    const premiere = screen.getByText(/Aucune de vos clés SSH/);
    expect(premiere.classList.contains('erreur')).toBe(false);
    expect(champ.getAttribute('aria-invalid')).toBeNull();
    fireEvent.change(champ, { target: { value: 'secret' } });
    fireEvent.keyDown(champ, { key: 'Enter' });
    const refus = await screen.findByText('Mot de passe refusé : vérifiez-le.');
    expect(refus.classList.contains('erreur')).toBe(true);
    expect(refus.closest('.champ')).toBe(champ.closest('.champ'));
    expect(champ.getAttribute('aria-invalid')).toBe('true');
    expect(champ.getAttribute('aria-describedby')).toBe(refus.id);
  });

  it('une phrase de passe refusée aussi', async () => {
    const connecterServeur = vi.fn()
      .mockResolvedValueOnce({ etape: 'obstacle', obstacle: { type: 'phrase-de-passe', cle: '/home/moi/.ssh/id_ed25519', refusee: true } });
    monter(<FormulaireServeur surConnecte={vi.fn()} />, { client: { connecterServeur } });
    taper('Adresse SSH du serveur', 'moi@a');
    fireEvent.click(screen.getByText('Je n’ai pas de code'));
    fireEvent.click(screen.getByText('Se connecter'));
    const refus = await screen.findByText('Phrase de passe refusée : vérifiez-la.');
    expect(refus.classList.contains('erreur')).toBe(true);
    expect(screen.getByLabelText('Phrase de passe de votre clé SSH').getAttribute('aria-invalid')).toBe('true');
  });
});

describe('accueil, Kelo arrêté', () => {
  it('amène le bandeau en vue quand il paraît et quand son état change, pas quand Kelo est prêt', async () => {
    reinitialiserDepot();
    const vue = <VueConversation surPage={() => {}} titre={null} surSupprimer={() => {}} />;
    const { changerEtat } = monterFenetre(vue, { etat: PRETE });
    expect(appels).toEqual([]);
    changerEtat({ ...PRETE, passerelle: { statut: 'arretee', message: null } });
    const bandeau = screen.getByText('Kelo est à l’arrêt.').closest('.bandeau');
    expect(appels.map((a) => a.element)).toEqual([bandeau]);
    changerEtat({ ...PRETE, passerelle: { statut: 'erreur', message: 'port pris' } });
    expect(appels.map((a) => a.element)).toEqual([bandeau, screen.getByText('port pris').closest('.bandeau')]);
    changerEtat(PRETE);
    expect(screen.queryByText('Kelo est à l’arrêt.')).toBeNull();
    expect(appels).toHaveLength(2);
  });
});

describe('bandeau de mise à jour, notes dépliées', () => {
  afterEach(() => reinitialiserMaj());

  it('pend au-dessus de la page : sa place garde la hauteur du bandeau plié', async () => {
    monter(<BandeauMaj />, {});
    await act(async () => etatMaj.remplacer({
      ...etatMaj.lire(), app: { actuelle: '0.1.5', disponible: '0.2.0', notes: 'Nouveau : la voix.', date: null, mode: 'integree', message: null },
    }));
    const banniere = screen.getByRole('status');
    const place = banniere.parentElement;
    // Where the folded banner ends, below the top of its holder (jsdom lays nothing out).
    place.getBoundingClientRect = () => ({ top: 100, bottom: 192 });
    banniere.getBoundingClientRect = () => ({ top: 112, bottom: 192 });
    expect(place.className).toBe('place-maj');
    expect(place.style.height).toBe('');
    fireEvent.click(screen.getByRole('button', { name: 'Nouveautés' }));
    expect(screen.getByText('Nouveau : la voix.')).toBeDefined();
    expect(banniere.classList.contains('deplie')).toBe(true);
    expect(place.style.height).toBe('92px');
    expect(screen.getByRole('button', { name: 'Masquer les nouveautés' }).getAttribute('aria-expanded')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'Masquer les nouveautés' }));
    expect(banniere.classList.contains('deplie')).toBe(false);
    expect(place.style.height).toBe('');
    expect(screen.queryByText('Nouveau : la voix.')).toBeNull();
  });
});
