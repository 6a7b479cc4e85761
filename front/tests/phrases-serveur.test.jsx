import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ContexteKelo } from '../src/contexte/ContexteKelo.jsx';
import { EcranInstallation } from '../src/ecrans/EcranInstallation.jsx';
import { EtapeModele } from '../src/ecrans/EtapeModele.jsx';
import { FormulaireServeur } from '../src/ecrans/FormulaireServeur.jsx';
import { Parcours } from '../src/ecrans/Parcours.jsx';
import { typographie } from '../src/texte/typographie.js';

vi.mock('../src/graphe/KeloGraph.js', () => import('./aides/kelograph-factice.js'));

// Back-end sentences that the typography rule would change: a colon and a question mark after
// a plain space, guillemets, a straight apostrophe.
const PHRASES = [
  'Kelo a refusé le réglage model.default : unknown model',
  'Le fichier latest.txt publié est invalide (« 1.0 beta »).',
  'Extraction de Git pour Windows impossible (disque plein, chemin trop long ou antivirus ?).',
  "Impossible de joindre moi@nas en SSH : can't connect",
];

const NEUF = {
  connexion: { mode: 'local' }, installe: true, configure: true, rapportsAutomatiques: null, modeAccords: 'manual',
  passerelle: { statut: 'arretee' }, modele: null, keloHome: '/home/moi/.local/share/kelo',
};

function monter(ui, { client = {}, etat = NEUF, reglages = { parcoursTermine: true } } = {}) {
  const toast = vi.fn();
  const contexte = {
    p: client, etat, reglages, toast, definirEtat: vi.fn(), rafraichir: vi.fn(async () => etat),
    changerReglages: vi.fn(async () => {}), fermerToast() {}, toasts: [], sombre: false, reduire: true,
  };
  render(<ContexteKelo.Provider value={contexte}>{ui}</ContexteKelo.Provider>);
  return { toast, contexte };
}

afterEach(() => {
  cleanup();
  sessionStorage.clear();
  localStorage.clear();
});

describe('phrases du back end montrées telles qu’elles arrivent', () => {
  it('les phrases d’essai changeraient sous la règle typographique', () => {
    for (const phrase of PHRASES) expect(typographie(phrase)).not.toBe(phrase);
  });

  it('le titre « Où tourne Kelo ? » porte son espace fine insécable', () => {
    monter(<Parcours surFin={vi.fn()} />, { reglages: { parcoursTermine: false }, etat: { ...NEUF, rapportsAutomatiques: false } });
    fireEvent.click(screen.getByText('Faire connaissance'));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Où tourne Kelo\u202f?');
  });

  it.each(PHRASES)('les notices d’erreur du parcours : %s', async (phrase) => {
    const refus = vi.fn(async () => { throw phrase; });
    // Step "rapports" then "pret": both failures reach a toast.
    const { toast } = monter(<Parcours surFin={vi.fn()} />, {
      client: { deciderRapportsAutomatiques: refus, demarrerPasserelle: refus },
    });
    fireEvent.click(screen.getByText('Non'));
    await waitFor(() => expect(toast).toHaveBeenCalledWith(phrase, true));
    await screen.findByText('Commencer');
    fireEvent.click(screen.getByText('Commencer'));
    await waitFor(() => expect(toast).toHaveBeenCalledTimes(2));
    expect(toast).toHaveBeenLastCalledWith(phrase, true);
  });

  it('la notice d’un enregistrement de modèle refusé', async () => {
    const phrase = PHRASES[0];
    const client = {
      verifierModele: vi.fn(async () => ({ ok: true, message: 'Clé acceptée.', modeles: ['m'] })),
      enregistrerModele: vi.fn(async () => { throw phrase; }),
    };
    const { toast } = monter(<EtapeModele surSuite={vi.fn()} />, { client });
    fireEvent.change(screen.getByLabelText('Clé d’accès'), { target: { value: 'k' } });
    fireEvent.click(screen.getByText('Vérifier la clé'));
    fireEvent.click(await screen.findByText('Enregistrer et continuer'));
    await waitFor(() => expect(toast).toHaveBeenCalledWith(phrase, true));
  });

  it('le bandeau du formulaire du serveur', async () => {
    const phrase = PHRASES[3];
    monter(<FormulaireServeur surConnecte={vi.fn()} />, { client: { connecterServeur: vi.fn(async () => { throw phrase; }) } });
    fireEvent.change(screen.getByLabelText('Adresse SSH du serveur'), { target: { value: 'moi@nas' } });
    fireEvent.click(screen.getByText('Je n’ai pas de code'));
    fireEvent.click(screen.getByText('Se connecter'));
    const bandeau = await screen.findByRole('alert');
    expect(bandeau.querySelector('.corps').textContent).toBe(phrase);
  });

  it('le bandeau d’échec de l’installation', async () => {
    const phrase = PHRASES[2];
    let emettre;
    const client = {
      surInstallation: vi.fn(async (f) => { emettre = f; return () => {}; }),
      verifierEspace: vi.fn(async () => ({ suffisant: true, manque: 0, volumes: [] })),
      installerKelo: vi.fn(async () => null),
      annulerInstallation: vi.fn(async () => null),
    };
    monter(<EcranInstallation surSuite={vi.fn()} />, { client, etat: { ...NEUF, installe: false } });
    fireEvent.click(screen.getByText('Installer Kelo'));
    await screen.findByText('Annuler');
    act(() => emettre({ etape: 'fin', statut: 'echec', fini: true, reussi: false, message: phrase, rapportInstalleur: null }));
    await screen.findByText('Réessayer');
    expect(document.querySelector('.bandeau.erreur .corps .selectionnable').textContent).toBe(phrase);
  });
});
