import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ContexteKelo } from '../src/contexte/ContexteKelo.jsx';
import { Parcours } from '../src/ecrans/Parcours.jsx';

vi.mock('../src/graphe/KeloGraph.js', () => import('./aides/kelograph-factice.js'));

function monter(etat, reglages, client = {}) {
  const surFin = vi.fn();
  const toast = vi.fn();
  const contexte = {
    p: client, etat, reglages, toast, definirEtat: vi.fn(), rafraichir: vi.fn(async () => etat),
    changerReglages: vi.fn(async () => {}), fermerToast() {}, toasts: [], sombre: false, reduire: true,
  };
  render(<ContexteKelo.Provider value={contexte}><Parcours surFin={surFin} /></ContexteKelo.Provider>);
  return { surFin, contexte, toast };
}

const pagination = () => screen.getByRole('img', { name: /^Étape/ }).getAttribute('aria-label');

afterEach(() => {
  cleanup();
  sessionStorage.clear();
});

describe('parcours', () => {
  const NEUF = {
    connexion: { mode: 'local' }, installe: false, configure: false, rapportsAutomatiques: false, modeAccords: 'manual',
    passerelle: { statut: 'arretee' }, modele: null, keloHome: '/home/moi/.local/share/kelo',
  };

  it('le serveur exige une connexion; cet ordinateur mène à l’installation, le mode d’accord attend Kelo en session', async () => {
    monter(NEUF, { parcoursTermine: false }, { connecterServeur: vi.fn(), surInstallation: vi.fn(async () => () => {}) });
    expect(pagination()).toBe('Étape 1 sur 6');
    fireEvent.click(screen.getByText('Faire connaissance'));
    fireEvent.click(screen.getByRole('radio', { name: /Kelo sur un serveur/ }));
    expect(screen.getByText('Continuer').disabled).toBe(true);
    fireEvent.click(screen.getByRole('radio', { name: /Kelo sur cet ordinateur/ }));
    fireEvent.click(screen.getByText('Continuer'));
    fireEvent.click(screen.getByRole('radio', { name: /Seulement en cas de doute/ }));
    fireEvent.click(screen.getByText('Continuer'));
    await screen.findByText('J’installe Kelo sur votre ordinateur');
    expect(sessionStorage.getItem('kelo-mode-accords')).toBe('smart');
    expect(screen.queryByText('Retour')).toBeNull();
    expect(pagination()).toBe('Étape 4 sur 6');
  });

  it('installé sans modèle, parcours déjà fait : modèle puis prêt, et Commencer ne relance pas une passerelle prête', async () => {
    const demarrerPasserelle = vi.fn();
    const etat = { ...NEUF, installe: true, configure: true, passerelle: { statut: 'prete' }, modele: { modele: 'gpt-5' } };
    const { surFin, contexte } = monter(etat, { parcoursTermine: true }, { demarrerPasserelle });
    expect(pagination()).toBe('Étape 1 sur 1');
    expect(screen.getByText('gpt-5')).toBeTruthy();
    fireEvent.click(screen.getByText('Commencer'));
    await waitFor(() => expect(surFin).toHaveBeenCalled());
    expect(demarrerPasserelle).not.toHaveBeenCalled();
    expect(contexte.changerReglages).toHaveBeenCalledWith({ parcoursTermine: true });
  });

  it('un démarrage refusé laisse Commencer disponible', async () => {
    const etat = { ...NEUF, installe: true, configure: true };
    const { surFin, toast } = monter(etat, { parcoursTermine: true }, { demarrerPasserelle: vi.fn(async () => { throw 'Kelo ne démarre pas.'; }) });
    fireEvent.click(screen.getByText('Commencer'));
    await waitFor(() => expect(toast).toHaveBeenCalledWith('Kelo ne démarre pas.', true));
    expect(screen.getByText('Commencer').disabled).toBe(false);
    expect(surFin).not.toHaveBeenCalled();
  });
});
