import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ContexteKelo } from '../src/contexte/ContexteKelo.jsx';
import { PageReglages } from '../src/ecrans/PageReglages.jsx';
import { reinitialiserMaj } from '../src/stores/etatMaj.js';

function monter(etat, reglages = {}) {
  const p = {
    verifierMajApp: vi.fn(async () => ({ disponible: null, mode: 'aucune', message: null })),
    verifierMiseAJour: vi.fn(async () => null),
    capacitesVoix: vi.fn(async () => ({ kelo: false })),
    ecrireModeAccords: vi.fn(),
  };
  const contexte = {
    p, etat, reglages: { theme: 'systeme', majAuto: false, voixSource: 'kelo', voixVitesse: 1.2, ...reglages }, toast: vi.fn(),
    definirEtat: vi.fn(), rafraichir: vi.fn(async () => etat), changerReglages: vi.fn(async () => {}), fermerToast() {}, toasts: [], sombre: false, reduire: true,
  };
  render(<ContexteKelo.Provider value={contexte}><PageReglages /></ContexteKelo.Provider>);
  return p;
}

afterEach(() => {
  cleanup();
  reinitialiserMaj();
});

describe('page des réglages', () => {
  it('sur un serveur : ni modèle, ni accords, ni arrière-plan; majAuto coupé, rien n’est demandé', async () => {
    const p = monter({ connexion: { mode: 'ssh', libelle: 'moi@h', trousseau: false }, passerelle: { statut: 'prete' }, rapportsAutomatiques: null, versionApp: '0.1.5' });
    expect(screen.getByText('Kelo sur votre serveur')).toBeTruthy();
    expect(screen.getByText(/Le trousseau du système est indisponible/)).toBeTruthy();
    expect(screen.queryByText('Modèle')).toBeNull();
    expect(screen.queryByText('Kelo en arrière-plan')).toBeNull();
    expect(screen.getByRole('switch', { name: 'Envoyer automatiquement les rapports d’erreur' }).getAttribute('aria-checked')).toBe('false');
    expect(screen.getByText('1,2 ×')).toBeTruthy();
    await screen.findByText(/Pas avec ce Kelo/);
    expect(p.verifierMajApp).not.toHaveBeenCalled();
  });

  it('une passerelle externe n’offre ni redémarrage ni arrêt; un modèle local se dit « Sur cet ordinateur »', () => {
    monter({
      connexion: { mode: 'local' }, passerelle: { statut: 'externe', port: 8642, gereeParApp: false }, modeAccords: 'manual',
      modele: { fournisseur: 'custom', modele: 'qwen2.5', baseUrl: 'http://localhost:11434/v1', cleRenseignee: false },
    });
    expect(screen.getByText('En marche (lancé hors de l’application)')).toBeTruthy();
    expect(screen.queryByText('Arrêter')).toBeNull();
    expect(screen.queryByText('Redémarrer')).toBeNull();
    expect(screen.getByText('Sur cet ordinateur')).toBeTruthy();
  });
});
