import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FournisseurKelo, useKelo } from '../src/contexte/ContexteKelo.jsx';
import { EcranInstallation } from '../src/ecrans/EcranInstallation.jsx';
import { CLE_MODE_ACCORDS } from '../src/ecrans/installation.js';
import { reinitialiserDepot } from '../src/stores/depot.js';

const AVANT = { versionApp: '0.1.5', installe: false, configure: false, passerelle: { statut: 'arretee' }, connexion: { mode: 'local' } };
const APRES = { ...AVANT, installe: true, versionKelo: '0.5.0' };

// The real page context, whose functions are made afresh with every new snapshot.
function fauxClient() {
  const ecouteurs = {};
  const abonner = (nom) => async (rappel) => {
    ecouteurs[nom] = rappel;
    return () => delete ecouteurs[nom];
  };
  let installe = false;
  const client = {
    etat: vi.fn(async () => (installe ? APRES : AVANT)),
    reglages: vi.fn(async () => ({})),
    journal: vi.fn(async () => []),
    ajouterJournal: vi.fn(async () => null),
    surEtat: abonner('etat'),
    surEvenement: abonner('evenement'),
    surInstallation: abonner('installation'),
    verifierEspace: vi.fn(async () => ({ suffisant: true, manque: 0, volumes: [] })),
    installerKelo: vi.fn(async () => null),
    ecrireModeAccords: vi.fn(async () => APRES),
  };
  return { client, ecouteurs, installer: () => { installe = true; } };
}

function Notices() {
  const { toasts } = useKelo();
  return <ul>{toasts.map((t) => <li key={t.numero}>{t.texte}</li>)}</ul>;
}

afterEach(() => {
  cleanup();
  sessionStorage.clear();
  reinitialiserDepot();
});

describe('installation réussie dans le vrai contexte de la page', () => {
  it('la nouvelle photo de l’état n’interrompt pas la suite : mode d’accord écrit, annonce, étape suivante', async () => {
    sessionStorage.setItem(CLE_MODE_ACCORDS, 'smart');
    const { client, ecouteurs, installer } = fauxClient();
    const surSuite = vi.fn();
    render(
      <FournisseurKelo obtenirClient={async () => client}>
        <EcranInstallation surSuite={surSuite} />
        <Notices />
      </FournisseurKelo>,
    );
    fireEvent.click(await screen.findByText('Installer Kelo'));
    await waitFor(() => expect(client.installerKelo).toHaveBeenCalledWith(null));
    installer();
    act(() => ecouteurs.installation({ etape: 'fin', statut: 'faite', ligne: null, fini: true, reussi: true, message: null }));
    await screen.findByText('Kelo est installé.');
    await waitFor(() => expect(client.ecrireModeAccords).toHaveBeenCalledWith('smart'));
    // A snapshot pushed by the back end meanwhile changes the context once more.
    act(() => ecouteurs.etat({ ...APRES }));
    await screen.findByText('Kelo 0.5.0 est installé.');
    await waitFor(() => expect(surSuite).toHaveBeenCalledTimes(1), { timeout: 2000 });
  });
});
