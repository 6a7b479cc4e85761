import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ContexteKelo } from '../src/contexte/ContexteKelo.jsx';
import { EcranInstallation } from '../src/ecrans/EcranInstallation.jsx';
import { DialogueMajKelo } from '../src/ecrans/MisesAJour.jsx';

const ETAT = { connexion: { mode: 'local' }, passerelle: { statut: 'prete' }, installe: true, versionApp: '0.1.5', versionKelo: '0.5.0' };
const MANQUE = { suffisant: false, manque: 1200000000, volumes: [{ requis: 3000000000, disponible: 1800000000, temporaire: false }] };
const PLEIN = { etape: 'fin', statut: 'echec', ligne: null, fini: true, reussi: false, message: 'Disque plein', espaceInsuffisant: true, rapportInstalleur: null };

// The subscription's answer is held until the test settles it.
function fauxClient() {
  const suivi = { ecouteur: null, arreter: vi.fn(), repondre: null };
  const p = {
    surInstallation: vi.fn((rappel) => {
      suivi.ecouteur = rappel;
      return new Promise((ok) => { suivi.repondre = () => ok(suivi.arreter); });
    }),
    verifierEspace: vi.fn(async () => MANQUE),
    installerKelo: vi.fn(async () => null),
    annulerInstallation: vi.fn(async () => null),
  };
  return { p, suivi };
}

function monter(vue, p) {
  const contexte = { p, etat: ETAT, reglages: {}, toast: vi.fn(), definirEtat: vi.fn(), rafraichir: vi.fn(async () => ETAT) };
  return render(<ContexteKelo.Provider value={contexte}>{vue}</ContexteKelo.Provider>);
}

const vider = () => act(async () => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
});

// Mounted, with its subscription answered.
async function monterAbonne(vue) {
  const client = fauxClient();
  const rendu = monter(vue, client.p);
  client.suivi.repondre();
  await vider();
  return { ...client, rendu };
}

afterEach(cleanup);

describe.each([
  ['l’écran d’installation', () => <EcranInstallation surSuite={() => {}} />],
  ['le dialogue de mise à jour de Kelo', () => <DialogueMajKelo version="0.6.0" />],
])('suivi de l’installation dans %s', (_, vue) => {
  it('rend l’abonnement au démontage, même quand il aboutit après', async () => {
    const tot = fauxClient();
    monter(vue(), tot.p).unmount();
    expect(tot.suivi.arreter).not.toHaveBeenCalled();
    tot.suivi.repondre();
    await vider();
    expect(tot.suivi.arreter).toHaveBeenCalledTimes(1);

    const tard = await monterAbonne(vue());
    expect(tard.suivi.arreter).not.toHaveBeenCalled();
    tard.rendu.unmount();
    expect(tard.suivi.arreter).toHaveBeenCalledTimes(1);
  });

  it('un échec faute de place mesure le disque tant que la vue est là, plus après', async () => {
    const monte = await monterAbonne(vue());
    act(() => monte.suivi.ecouteur(PLEIN));
    await vider();
    expect(monte.p.verifierEspace).toHaveBeenCalledTimes(1);
    expect(screen.getByText(/Il manque 1,2 Go/)).toBeTruthy();
    cleanup();

    const demonte = await monterAbonne(vue());
    cleanup();
    // An event already on its way when the view went away.
    demonte.suivi.ecouteur(PLEIN);
    await vider();
    expect(demonte.p.verifierEspace).not.toHaveBeenCalled();
  });
});
