import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { construireClient } from '../src/client.js';
import { FournisseurKelo, useKelo } from '../src/contexte/ContexteKelo.jsx';
import { REGLAGES_PAR_DEFAUT } from '../src/contexte/reglages.js';
import { ZoneNotices } from '../src/composants/ZoneNotices.jsx';
import { arreterLecture } from '../src/voix/lecture.js';
import { SectionVoix } from '../src/voix/Lecture.jsx';
import { reinitialiserDepot } from '../src/stores/depot.js';

const ESSAI = 'Bonjour, je suis Kelo. Voici la voix qui vous lira mes réponses.';

// Text queries compare with white space collapsed, so the page's fine spaces read as plain ones.

// The bridge under the page's real client: every command by its name and arguments.
// The voice capabilities are held a minute per connection, so each test has its own connection.
function pont({ etat, reglages = {}, reponses = {} }) {
  const invoke = vi.fn(async (nom, args) => {
    const reponse = {
      etat_kelo: etat,
      lire_reglages: reglages,
      lire_journal: [],
      ecrire_reglages: null,
      signaler_erreur_interface: false,
      ...reponses,
    }[nom];
    if (reponse === undefined) throw `Command ${nom} not found`;
    return typeof reponse === 'function' ? reponse(args) : reponse;
  });
  const listen = vi.fn(async () => () => {});
  return { invoke, client: construireClient({ invoke, listen }) };
}

const ecrits = (invoke) => invoke.mock.calls.filter(([nom]) => nom === 'ecrire_reglages').map(([, args]) => args.reglages);

function Page() {
  const { toasts, fermerToast } = useKelo();
  return (
    <>
      <SectionVoix />
      <ZoneNotices toasts={toasts} fermer={fermerToast} />
    </>
  );
}

async function monter(options) {
  const { invoke, client } = pont(options);
  render(<FournisseurKelo obtenirClient={async () => client}><Page /></FournisseurKelo>);
  await screen.findByText('Voix');
  return invoke;
}

// A speech engine that records what it is asked to say and says it at once.
function moteurParole(voix) {
  const dits = [];
  const moteur = {
    getVoices: () => voix,
    speak: vi.fn((enonce) => {
      dits.push({ texte: enonce.texte, lang: enonce.lang, voix: enonce.voice?.name ?? null, rate: enonce.rate });
      queueMicrotask(() => enonce.onend?.());
    }),
    cancel: vi.fn(),
    pause: vi.fn(),
    resume: vi.fn(),
    addEventListener: vi.fn(),
    removeEventListener: vi.fn(),
  };
  return { moteur, dits };
}

afterEach(() => {
  arreterLecture();
  cleanup();
  reinitialiserDepot();
  delete window.speechSynthesis;
  delete globalThis.SpeechSynthesisUtterance;
});

describe('section Voix des réglages', () => {
  it('chaque choix part par ecrire_reglages, dans l’ordre, avec les choix d’avant', async () => {
    const invoke = await monter({
      etat: { connexion: { mode: 'local' }, passerelle: { statut: 'prete' } },
      reglages: { voixSource: 'kelo', voixVitesse: 1, voixAuto: false },
      reponses: { capacites_voix: { kelo: true, fournisseur: 'elevenlabs', disponible: true } },
    });
    await screen.findByText('Voix de Kelo : ElevenLabs.');
    expect(screen.getByText('Lecture avec la voix de Kelo')).toBeTruthy();
    expect(screen.getByText('Voix de l’ordinateur : aucune voix sur cet ordinateur.')).toBeTruthy();
    const groupe = within(screen.getByRole('group', { name: 'Voix utilisée' }));
    expect(groupe.getByRole('button', { name: 'Kelo' }).getAttribute('aria-pressed')).toBe('true');

    fireEvent.click(groupe.getByRole('button', { name: 'Ordinateur' }));
    expect(groupe.getByRole('button', { name: 'Ordinateur' }).getAttribute('aria-pressed')).toBe('true');
    expect(groupe.getByRole('button', { name: 'Kelo' }).getAttribute('aria-pressed')).toBe('false');
    expect(screen.getByText('Lecture avec la voix de l’ordinateur')).toBeTruthy();

    const curseur = screen.getByRole('slider', { name: 'Vitesse de lecture' });
    expect(curseur.getAttribute('min')).toBe('0.7');
    expect(curseur.getAttribute('max')).toBe('1.6');
    expect(curseur.getAttribute('step')).toBe('0.1');
    expect(screen.getByText('1,0 ×')).toBeTruthy();
    fireEvent.change(curseur, { target: { value: '1.4' } });
    expect(screen.getByText('1,4 ×')).toBeTruthy();

    // The switch sits in a clickable row: one press is one change, not two.
    const auto = screen.getByRole('switch', { name: 'Lire les nouvelles réponses à voix haute' });
    expect(auto.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(auto);
    expect(auto.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(screen.getByText('Lire les nouvelles réponses à voix haute'));
    expect(auto.getAttribute('aria-checked')).toBe('false');
    await act(async () => {});

    const base = { ...REGLAGES_PAR_DEFAUT, voixSource: 'kelo', voixVitesse: 1, voixAuto: false };
    expect(ecrits(invoke)).toEqual([
      { ...base, voixSource: 'systeme' },
      { ...base, voixSource: 'systeme', voixVitesse: 1.4 },
      { ...base, voixSource: 'systeme', voixVitesse: 1.4, voixAuto: true },
      { ...base, voixSource: 'systeme', voixVitesse: 1.4, voixAuto: false },
    ]);
  });

  it('« Essayer » lit à la vitesse choisie ; la voix de Kelo indisponible, l’ordinateur la remplace et le dit', async () => {
    const amelie = { name: 'Amélie', lang: 'fr-FR', default: true };
    const { moteur, dits } = moteurParole([{ name: 'Daniel', lang: 'en-GB' }, amelie]);
    window.speechSynthesis = moteur;
    globalThis.SpeechSynthesisUtterance = class {
      constructor(texte) {
        this.texte = texte;
      }
    };
    const invoke = await monter({
      etat: { connexion: { mode: 'local' }, passerelle: { statut: 'externe' } },
      reglages: { voixSource: 'kelo', voixVitesse: 1 },
      reponses: {
        capacites_voix: { kelo: true, fournisseur: 'elevenlabs', disponible: true },
        synthetiser_voix: () => Promise.reject('Voix de Kelo indisponible : aucune clé ElevenLabs.'),
      },
    });
    await screen.findByText('Voix de l’ordinateur : Amélie (fr-FR).');
    fireEvent.change(screen.getByRole('slider', { name: 'Vitesse de lecture' }), { target: { value: '1.3' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Essayer' })));
    await screen.findByText('Voix de Kelo indisponible : aucune clé ElevenLabs. La voix de l’ordinateur la remplace.');

    expect(invoke.mock.calls.filter(([nom]) => nom === 'synthetiser_voix').map(([, args]) => args)).toEqual([{ texte: ESSAI, vitesse: 1.3 }]);
    expect(dits).toEqual([{ texte: ESSAI, lang: 'fr-FR', voix: 'Amélie', rate: 1.3 }]);
    expect(document.querySelector('.toast.erreur')).toBeNull();
  });

  it('sans voix nulle part : les deux lignes le disent et « Essayer » montre l’erreur', async () => {
    const invoke = await monter({
      etat: { connexion: { mode: 'local', libelle: 'sans voix' }, passerelle: { statut: 'prete' } },
      reponses: { capacites_voix: { kelo: false, fournisseur: null, disponible: false } },
    });
    await screen.findByText('Voix de Kelo : Pas avec ce Kelo : il faut Kelo 0.2.3 ou plus récent.');
    expect(screen.getByText('Voix de l’ordinateur : aucune voix sur cet ordinateur.')).toBeTruthy();
    expect(screen.getByText('Lecture avec la voix de l’ordinateur')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Essayer' })));
    const erreur = await screen.findByText('Aucune voix n’est disponible sur cet ordinateur.');
    expect(erreur.closest('.toast').className).toBe('toast erreur');
    expect(invoke.mock.calls.some(([nom]) => nom === 'synthetiser_voix')).toBe(false);
  });

  it.each([
    ['prête, sur un serveur', { mode: 'ssh', libelle: 'moi@hote' }, { kelo: true, fournisseur: 'openai', disponible: true }, 'kelo',
      'Voix de Kelo : OpenAI, sur votre serveur.', 'Lecture avec la voix de Kelo'],
    ['pas prête', { mode: 'local', libelle: 'pas prête' }, { kelo: true, fournisseur: 'piper', disponible: false }, 'kelo',
      'Voix de Kelo : Piper (sur la machine) n’est pas prête : la voix de l’ordinateur la remplace.', 'Lecture avec la voix de l’ordinateur'],
    ['sans fournisseur nommé', { mode: 'local', libelle: 'anonyme' }, { kelo: true, fournisseur: null, disponible: true }, 'kelo',
      'Voix de Kelo : la voix réglée dans Kelo.', 'Lecture avec la voix de Kelo'],
    ['prête mais l’ordinateur choisi', { mode: 'local', libelle: 'choix' }, { kelo: true, fournisseur: 'edge', disponible: true }, 'systeme',
      'Voix de Kelo : Edge (gratuite).', 'Lecture avec la voix de l’ordinateur'],
  ])('voix de Kelo %s', async (_nom, connexion, capacites, voixSource, ligne, titre) => {
    await monter({ etat: { connexion, passerelle: { statut: 'prete' } }, reglages: { voixSource }, reponses: { capacites_voix: capacites } });
    await screen.findByText(ligne);
    expect(screen.getByText(titre)).toBeTruthy();
  });
});
