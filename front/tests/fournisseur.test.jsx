import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ContexteKelo, FournisseurKelo, useKelo } from '../src/contexte/ContexteKelo.jsx';
import { GardeAffichage } from '../src/composants/GardeAffichage.jsx';
import { Racine } from '../src/ecrans/Racine.jsx';
import { reinitialiserDepot } from '../src/stores/depot.js';

vi.mock('../src/composants/BoutonRapport.jsx', () => ({
  BoutonRapport: ({ etape, message, className }) => (
    <button type="button" className={className} data-etape={etape}>{message}</button>
  ),
}));

const NB = '\u00a0';
const ETAT = {
  versionApp: '0.1.5', installe: true, configure: true,
  passerelle: { statut: 'prete' }, connexion: { mode: 'local' },
};

function fauxClient(surcharges = {}) {
  const ecouteurs = {};
  const abonner = (nom) => vi.fn(async (rappel) => {
    ecouteurs[nom] = rappel;
    return () => delete ecouteurs[nom];
  });
  const client = {
    etat: vi.fn(async () => ETAT),
    reglages: vi.fn(async () => ({ parcoursTermine: true })),
    journal: vi.fn(async () => []),
    ajouterJournal: vi.fn(async () => null),
    ecrireReglages: vi.fn(async () => null),
    signalerErreurInterface: vi.fn(async () => false),
    notifier: vi.fn(async () => null),
    conversations: vi.fn(async () => []),
    capacitesConversations: vi.fn(async () => ({ recherche: false, archivees: true })),
    surEtat: abonner('etat'),
    surEvenement: abonner('evenement'),
    ...surcharges,
  };
  return { client, ecouteurs };
}

function Sonde({ surContexte }) {
  const contexte = useKelo();
  surContexte(contexte);
  return <p>{`passerelle ${contexte.etat.passerelle.statut}`}</p>;
}

beforeEach(() => reinitialiserDepot());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  document.documentElement.removeAttribute('data-theme');
});

describe('page context', () => {
  it('shows the splash until the start is done, then the root screen', async () => {
    const { client } = fauxClient();
    let ouvrir;
    const porte = new Promise((ok) => { ouvrir = ok; });
    const { container } = render(
      <FournisseurKelo obtenirClient={() => porte.then(() => client)}>
        <Racine />
      </FournisseurKelo>,
    );
    expect(container.querySelector('.demarrage[data-kelo-glisser]')).not.toBeNull();
    await act(async () => ouvrir());
    expect(container.querySelector('.demarrage')).toBeNull();
    expect(container.querySelector('.fenetre')).not.toBeNull();
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
  });

  it('a failed etat_kelo keeps the splash with the notice for 7 seconds', async () => {
    vi.useFakeTimers();
    const erreur = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { client } = fauxClient({ etat: vi.fn(async () => { throw 'Kelo ne répond pas.'; }) });
    const { container } = render(<FournisseurKelo obtenirClient={async () => client}><Racine /></FournisseurKelo>);
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    expect(container.querySelector('.demarrage')).not.toBeNull();
    expect(container.querySelector('.toast.erreur .texte-toast').textContent)
      .toBe(`Kelo Desktop n’a pas pu démarrer${NB}: Kelo ne répond pas.`);
    expect(erreur).toHaveBeenCalledWith('Kelo ne répond pas.');
    await act(async () => { await vi.advanceTimersByTimeAsync(7000); });
    expect(container.querySelector('.toast')).toBeNull();
    expect(client.etat).toHaveBeenCalledOnce();
    erreur.mockRestore();
  });

  it('follows snapshots and merges quick settings changes, written in order', async () => {
    const ecritures = [];
    const { client, ecouteurs } = fauxClient({
      ecrireReglages: vi.fn((r) => new Promise((ok) => setTimeout(() => { ecritures.push(r); ok(null); }, 5))),
    });
    let contexte;
    render(<FournisseurKelo obtenirClient={async () => client}><Sonde surContexte={(c) => { contexte = c; }} /></FournisseurKelo>);
    await screen.findByText('passerelle prete');
    expect(contexte.reglages).toMatchObject({ theme: 'systeme', parcoursTermine: true, majAuto: true });

    act(() => ecouteurs.etat({ ...ETAT, passerelle: { statut: 'erreur' } }));
    expect(screen.getByText('passerelle erreur')).toBeDefined();

    let fins;
    act(() => {
      fins = [contexte.changerReglages({ theme: 'sombre' }), contexte.changerReglages({ reduireAnimations: true })];
    });
    expect(contexte.reglages).toMatchObject({ theme: 'sombre', reduireAnimations: true });
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(document.documentElement.classList.contains('rm')).toBe(true);
    await act(async () => { await Promise.all(fins); });
    expect(ecritures.map((r) => [r.theme, r.reduireAnimations])).toEqual([['sombre', false], ['sombre', true]]);
  });

  it('rafraichir makes the answer the current snapshot', async () => {
    const { client } = fauxClient();
    let contexte;
    render(<FournisseurKelo obtenirClient={async () => client}><Sonde surContexte={(c) => { contexte = c; }} /></FournisseurKelo>);
    await screen.findByText('passerelle prete');
    client.etat.mockResolvedValueOnce({ ...ETAT, passerelle: { statut: 'arretee' } });
    await act(async () => { await contexte.rafraichir(); });
    expect(screen.getByText('passerelle arretee')).toBeDefined();
  });

  it('useKelo outside the provider fails', () => {
    const erreur = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Sonde surContexte={() => {}} />)).toThrow('useKelo hors du fournisseur');
    erreur.mockRestore();
  });
});

function Casse() {
  throw new Error('écran cassé');
}

describe('display guard', () => {
  const garder = (client, enfant = <Casse />) => render(
    <ContexteKelo.Provider value={{ p: client }}>
      <GardeAffichage>{enfant}</GardeAffichage>
    </ContexteKelo.Provider>,
  );

  it('shows its content while all is well', () => {
    const { client } = fauxClient();
    garder(client, <p>contenu</p>);
    expect(screen.getByText('contenu')).toBeDefined();
    expect(client.signalerErreurInterface).not.toHaveBeenCalled();
  });

  it.each([
    ['a queued report offers no report button', async () => true, false],
    ['a refused report offers the report button', async () => false, true],
    ['a failed report call offers the report button', async () => { throw 'refusé'; }, true],
  ])('%s', async (_, reponse, bouton) => {
    const erreur = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { client } = fauxClient({ signalerErreurInterface: vi.fn(reponse) });
    garder(client);
    const alerte = screen.getByRole('alert');
    expect(alerte.querySelector('h1').textContent).toBe(`Je suis désolé${NB}: l’affichage a rencontré une erreur.`);
    await act(async () => {});
    expect(client.signalerErreurInterface).toHaveBeenCalledOnce();
    const [message, pile] = client.signalerErreurInterface.mock.calls[0];
    expect(message).toBe('écran cassé');
    expect(pile).toMatch(/Error: écran cassé[\s\S]*\n[\s\S]*Casse/);
    expect(screen.getByRole('button', { name: 'Recharger' }).className).toBe('btn principal');
    const rapport = screen.queryByText(`Erreur de l’interface : écran cassé`);
    expect(Boolean(rapport)).toBe(bouton);
    if (bouton) {
      expect(rapport.dataset.etape).toBe('autre');
      expect(rapport.className).toBe('btn secondaire');
      expect(alerte.textContent).toContain(`Vous pouvez aussi envoyer un rapport${NB}: vous le relirez avant.`);
    } else {
      expect(alerte.textContent).toContain('Un rapport d’erreur va partir, comme vous l’avez accepté.');
    }
    erreur.mockRestore();
  });
});
