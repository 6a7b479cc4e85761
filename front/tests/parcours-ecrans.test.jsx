import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ContexteKelo } from '../src/contexte/ContexteKelo.jsx';
import { DialogueRapport } from '../src/ecrans/DialogueRapport.jsx';
import { EcranEspace } from '../src/ecrans/EcranEspace.jsx';
import { EcranInstallation } from '../src/ecrans/EcranInstallation.jsx';
import { EtapeModele } from '../src/ecrans/EtapeModele.jsx';
import { FormulaireServeur } from '../src/ecrans/FormulaireServeur.jsx';

const LOCAL = { connexion: { mode: 'local' }, passerelle: { statut: 'arretee' }, installe: false, configure: false };

function monter(ui, { client = {}, etat = LOCAL } = {}) {
  const toast = vi.fn();
  const contexte = {
    p: client, etat, reglages: {}, toast, definirEtat: vi.fn(), rafraichir: vi.fn(async () => etat), changerReglages: vi.fn(async () => {}),
    fermerToast() {}, toasts: [], sombre: false, reduire: true,
  };
  render(<ContexteKelo.Provider value={contexte}>{ui}</ContexteKelo.Provider>);
  return { toast, contexte };
}

afterEach(() => {
  cleanup();
  localStorage.clear();
  sessionStorage.clear();
});

const taper = (libelle, valeur) => fireEvent.change(screen.getByLabelText(libelle), { target: { value: valeur } });

describe('dialogue de rapport', () => {
  const PREPARE = { source: 'kelo-desktop', consentement: false, systeme: { detail: 'Kelo Desktop 0.1.5', version: 'Debian', arch: 'x86_64' }, message: 'cassé', journal: '', contact: null };

  it('nettoie la description au premier envoi sans rien envoyer, puis envoie au second', async () => {
    const client = {
      preparerRapport: vi.fn(async () => PREPARE),
      nettoyerTexte: vi.fn(async (t) => t.replace('/home/alice', '~')),
      envoyerRapport: vi.fn(async () => ({ id: 'R-42' })),
    };
    monter(<DialogueRapport etape="autre" message="cassé" />, { client });
    await screen.findByText('Kelo Desktop 0.1.5');
    taper('Ce qui s’est passé', 'dans /home/alice/x');
    fireEvent.click(screen.getByText('Envoyer le rapport'));
    await screen.findByRole('status');
    expect(client.envoyerRapport).not.toHaveBeenCalled();
    expect(screen.getByLabelText('Ce qui s’est passé').value).toBe('dans ~/x');
    fireEvent.click(screen.getByText('Envoyer le rapport'));
    await screen.findByText('R-42');
    expect(client.envoyerRapport).toHaveBeenCalledWith(expect.objectContaining({ consentement: true, message: 'dans ~/x' }));
    expect(client.envoyerRapport.mock.calls[0][0]).not.toHaveProperty('contact');
  });

  it('sans journal ni description, l’envoi est impossible; l’installeur sans rapport donne un rapport ordinaire', async () => {
    const client = { rapportInstalleur: vi.fn(async () => null), preparerRapport: vi.fn(async () => ({ ...PREPARE, message: '' })), nettoyerTexte: vi.fn() };
    monter(<DialogueRapport etape="installation" message="" installeur />, { client });
    await screen.findByText('Installation de Kelo');
    expect(client.preparerRapport).toHaveBeenCalledWith('installation', '');
    expect(screen.getByText('Envoyer le rapport').disabled).toBe(true);
    expect(screen.getByText('Aucun journal technique joint.')).toBeTruthy();
  });
});

describe('formulaire du serveur', () => {
  it('oublie le mot de passe tapé quand l’adresse change, et le renvoie sinon', async () => {
    const connecterServeur = vi.fn()
      .mockResolvedValueOnce({ etape: 'obstacle', obstacle: { type: 'mot-de-passe', refuse: false } })
      .mockResolvedValueOnce({ etape: 'obstacle', obstacle: { type: 'mot-de-passe', refuse: true } })
      .mockResolvedValue({ etape: 'obstacle', obstacle: { type: 'mot-de-passe', refuse: true } });
    monter(<FormulaireServeur surConnecte={vi.fn()} />, { client: { connecterServeur } });
    taper('Adresse SSH du serveur', 'moi@a');
    fireEvent.click(screen.getByText('Je n’ai pas de code'));
    fireEvent.click(screen.getByText('Se connecter'));
    const champ = await screen.findByLabelText('Mot de passe de moi@a');
    fireEvent.change(champ, { target: { value: 'secret' } });
    fireEvent.keyDown(champ, { key: 'Enter' });
    await screen.findByText('Mot de passe refusé : vérifiez-le.');
    expect(connecterServeur.mock.calls[1][0]).toMatchObject({ adresse: 'moi@a', code: null, motDePasse: 'secret' });
    expect(screen.getByLabelText('Mot de passe de moi@a').value).toBe('secret');
    taper('Adresse SSH du serveur', 'moi@b');
    expect(screen.getByLabelText('Mot de passe de moi@b').value).toBe('');
    fireEvent.click(screen.getByText('Se connecter'));
    await waitFor(() => expect(connecterServeur).toHaveBeenCalledTimes(3));
    expect(connecterServeur.mock.calls[2][0]).toMatchObject({ adresse: 'moi@b', motDePasse: null });
  });

  it('confirme l’empreinte et la renvoie, sans clé de phrase', async () => {
    const connecterServeur = vi.fn()
      .mockResolvedValueOnce({ etape: 'obstacle', obstacle: { type: 'empreinte-a-confirmer', empreinte: 'SHA256:abc' } })
      .mockResolvedValueOnce({ etape: 'connecte', etat: { connexion: { mode: 'ssh' } } });
    const surConnecte = vi.fn();
    monter(<FormulaireServeur surConnecte={surConnecte} />, { client: { connecterServeur } });
    taper('Adresse SSH du serveur', 'moi@a');
    taper('Code d’appairage', 'kelo-appairage:x');
    fireEvent.click(screen.getByText('Se connecter'));
    await screen.findByText('SHA256:abc');
    expect(screen.queryByText('Se connecter')).toBeNull();
    fireEvent.click(screen.getByText('C’est bien mon serveur'));
    await waitFor(() => expect(surConnecte).toHaveBeenCalledWith({ connexion: { mode: 'ssh' } }));
    expect(connecterServeur.mock.calls[1][0]).toMatchObject({ empreinteConfirmee: 'SHA256:abc', clePhrase: null, code: 'kelo-appairage:x' });
  });

  it('une adresse sauvée remplit le bon champ', () => {
    monter(<FormulaireServeur />, { etat: { connexion: { mode: 'direct', libelle: 'http://10.0.0.2:8642' } } });
    expect(screen.getByLabelText('Adresse SSH du serveur').value).toBe('');
    expect(screen.getByLabelText('Adresse de l’API').value).toBe('http://10.0.0.2:8642');
  });
});

describe('étape du modèle', () => {
  it('garde la clé en changeant de carte; sur cet ordinateur la clé est facultative; rien de tapé ne va dans le stockage', async () => {
    const verifierModele = vi.fn(async () => ({ ok: true, message: 'Clé acceptée.', modeles: ['llama3', 'qwen2.5'] }));
    monter(<EtapeModele surSuite={vi.fn()} />, { client: { verifierModele, enregistrerModele: vi.fn() } });
    expect(screen.getByText('Vérifier la clé').disabled).toBe(true);
    taper('Clé d’accès', 'sk-or-secret');
    fireEvent.click(screen.getByRole('radio', { name: /Sur cet ordinateur/ }));
    expect(screen.getByLabelText('Adresse du service').value).toBe('http://127.0.0.1:11434/v1');
    expect(screen.getByLabelText('Clé d’accès (facultative)').value).toBe('sk-or-secret');
    fireEvent.click(screen.getByText('Vérifier la clé'));
    await screen.findByText('Enregistrer et continuer');
    expect(screen.getByLabelText('Modèle').value).toBe('qwen2.5');
    expect(localStorage.length + sessionStorage.length).toBe(0);
  });

  it('enregistrer sans modèle le dit et n’appelle rien', async () => {
    const enregistrerModele = vi.fn();
    const verifierModele = vi.fn(async () => ({ ok: true, message: 'ok', modeles: [] }));
    monter(<EtapeModele />, { client: { verifierModele, enregistrerModele } });
    taper('Clé d’accès', 'k');
    fireEvent.click(screen.getByText('Vérifier la clé'));
    await screen.findByText('Enregistrer et continuer');
    fireEvent.click(screen.getByText('Enregistrer et continuer'));
    await screen.findByText('Choisissez un modèle dans la liste.');
    expect(enregistrerModele).not.toHaveBeenCalled();
  });
});

describe('espace disque et installation', () => {
  it('variantes de l’écran d’espace', () => {
    const espace = { suffisant: false, manque: 0, volumes: [{ requis: 3000000000, temporaire: false }] };
    const { rerender } = render(<EcranEspace espace={espace} apresEchec surReessayer={vi.fn()} />);
    expect(screen.getByText(/Votre disque s’est rempli/)).toBeTruthy();
    expect(screen.queryByText('Plus tard')).toBeNull();
    expect(screen.getByText(/rien n’est resté installé à moitié/)).toBeTruthy();
    rerender(<EcranEspace espace={{ ...espace, manque: 1 }} verification compact surAnnuler={vi.fn()} surReessayer={vi.fn()} />);
    expect(screen.getByText(/Il manque 0,1 Go/)).toBeTruthy();
    expect(screen.getByText('Plus tard').disabled).toBe(true);
    expect(screen.getByText('Vérification…').disabled).toBe(true);
  });

  it('un manque d’espace avant le départ montre l’écran d’espace et n’installe rien', async () => {
    const installerKelo = vi.fn();
    const client = {
      surInstallation: vi.fn(async () => () => {}),
      verifierEspace: vi.fn(async () => ({ suffisant: false, manque: 2000000000, volumes: [] })),
      installerKelo,
    };
    monter(<EcranInstallation surSuite={vi.fn()} />, { client });
    fireEvent.click(screen.getByText('Installer Kelo'));
    await screen.findByText(/Il manque 2,0 Go/);
    expect(installerKelo).not.toHaveBeenCalled();
  });

  it('suit les événements jusqu’à l’échec, avec l’offre de rapport', async () => {
    let emettre;
    const client = {
      surInstallation: vi.fn(async (f) => { emettre = f; return () => {}; }),
      verifierEspace: vi.fn(async () => { throw 'mesure impossible'; }),
      installerKelo: vi.fn(async () => null),
      annulerInstallation: vi.fn(async () => null),
    };
    monter(<EcranInstallation surSuite={vi.fn()} />, { client });
    fireEvent.click(screen.getByText('Installer Kelo'));
    await screen.findByText('Annuler');
    expect(client.installerKelo).toHaveBeenCalledWith(null);
    act(() => emettre({ etape: 'dependances', statut: 'en-cours', ligne: 'uv sync' }));
    act(() => emettre({ etape: 'fin', statut: 'echec', fini: true, reussi: false, message: 'uv a échoué.', rapportInstalleur: 'automatique' }));
    await screen.findByText('Réessayer');
    expect(screen.getByText('uv a échoué.')).toBeTruthy();
    expect(screen.getByText(/Un rapport part automatiquement/)).toBeTruthy();
    expect(document.querySelector('.etape-install.echec').textContent).toMatch('Python');
    expect(document.querySelectorAll('.etape-install.faite')).toHaveLength(3);
  });
});
