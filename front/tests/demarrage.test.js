import { beforeEach, describe, expect, it, vi } from 'vitest';
import { demarrer } from '../src/contexte/demarrage.js';
import { REGLAGES_PAR_DEFAUT, creerFileEcriture } from '../src/contexte/reglages.js';
import { lire, noterJournal, ouvrirTache, reinitialiserDepot } from '../src/stores/depot.js';

const ETAT = { versionApp: '0.1.5', passerelle: { statut: 'arretee' } };

// A scripted back end: each answer is a promise the test settles when it wants.
function fauxClient(options = {}) {
  const ecouteurs = {};
  const fins = [];
  const attente = () => {
    let resoudre;
    let rejeter;
    const promesse = new Promise((ok, non) => { resoudre = ok; rejeter = non; });
    return { promesse, resoudre, rejeter };
  };
  const reponses = { etat: attente(), reglages: attente(), journal: attente() };
  const abonner = (nom) => vi.fn(async (rappel) => {
    if (options.echecAbonnement === nom) throw 'abonnement refusé';
    ecouteurs[nom] = rappel;
    const fin = vi.fn(() => delete ecouteurs[nom]);
    fins.push(fin);
    return fin;
  });
  const client = {
    etat: vi.fn(() => reponses.etat.promesse),
    reglages: vi.fn(() => reponses.reglages.promesse),
    journal: vi.fn(() => reponses.journal.promesse),
    ajouterJournal: vi.fn(async () => null),
    surEtat: abonner('etat'),
    surEvenement: abonner('evenement'),
  };
  return { client, reponses, ecouteurs, fins };
}

const pause = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => reinitialiserDepot());

describe('start-up', () => {
  it('loads the three in parallel and builds the context', async () => {
    const { client, reponses, ecouteurs } = fauxClient();
    const surEtat = vi.fn();
    const demarrage = demarrer({ obtenirClient: async () => client, surEtat });
    await pause();
    expect(client.etat).toHaveBeenCalledOnce();
    expect(client.reglages).toHaveBeenCalledOnce();
    expect(client.journal).toHaveBeenCalledWith(1500);
    reponses.journal.resoudre([{ titre: 'ancienne' }]);
    reponses.reglages.resoudre({ theme: 'sombre', inconnu: 1 });
    reponses.etat.resoudre(ETAT);
    const resultat = await demarrage;
    expect(resultat.client).toBe(client);
    expect(resultat.etat).toBe(ETAT);
    expect(resultat.reglages).toEqual({ ...REGLAGES_PAR_DEFAUT, theme: 'sombre', inconnu: 1 });
    expect(lire().journal).toEqual([{ titre: 'ancienne' }]);

    // After the start, snapshots and run events flow.
    ecouteurs.etat({ versionApp: 'nouveau' });
    expect(surEtat).toHaveBeenCalledWith({ versionApp: 'nouveau' });
    ouvrirTache('c', 'r', 'c');
    ecouteurs.evenement({ run_id: 'r', event: 'message.delta', delta: 'o', timestamp: 1 });
    ecouteurs.evenement({ run_id: 'r', event: 'message.delta', delta: 'k', timestamp: 1 });
    // Applied together at the next frame.
    expect(lire().fils.c.at(-1).texte).toBe('');
    await new Promise((r) => requestAnimationFrame(r));
    expect(lire().fils.c.at(-1).texte).toBe('ok');
    // New journal entries go to the back end.
    noterJournal({ titre: 'neuve' });
    await pause();
    expect(client.ajouterJournal).toHaveBeenCalledWith({ titre: 'neuve' });
  });

  it.each([
    ['lire_reglages fails: the page starts with the defaults', 'reglages'],
    ['lire_journal fails: the journal starts empty', 'journal'],
  ])('%s', async (_, qui) => {
    const { client, reponses } = fauxClient();
    reponses.etat.resoudre(ETAT);
    reponses.reglages.resoudre({ theme: 'clair' });
    reponses.journal.resoudre([{ a: 1 }]);
    client[qui].mockRejectedValue('illisible');
    const resultat = await demarrer({ obtenirClient: async () => client, surEtat: vi.fn() });
    expect(resultat.etat).toBe(ETAT);
    expect(resultat.reglages).toEqual(qui === 'reglages' ? REGLAGES_PAR_DEFAUT : { ...REGLAGES_PAR_DEFAUT, theme: 'clair' });
    expect(lire().journal).toEqual(qui === 'journal' ? [] : [{ a: 1 }]);
  });

  it.each([
    ['the client cannot be built', () => ({ obtenirClient: async () => { throw new Error('module absent'); } }), 'module absent'],
    ['etat_kelo fails', (f) => { f.reponses.etat.rejeter('Kelo ne répond pas.'); return {}; }, 'Kelo ne répond pas.'],
    ['the snapshot subscription fails', null, 'abonnement refusé', { echecAbonnement: 'etat' }],
    ['the run-event subscription fails', null, 'abonnement refusé', { echecAbonnement: 'evenement' }],
  ])('fails when %s, and leaves no subscription behind', async (_, preparer, attendu, options) => {
    const f = fauxClient(options);
    f.reponses.reglages.resoudre({});
    f.reponses.journal.resoudre([]);
    if (!preparer) f.reponses.etat.resoudre(ETAT);
    const surcharge = preparer ? preparer(f) : {};
    const echec = demarrer({ obtenirClient: async () => f.client, surEtat: vi.fn(), ...surcharge });
    await expect(echec).rejects.toSatisfy((e) => (e?.message ?? e) === attendu);
    expect(Object.keys(f.ecouteurs)).toEqual([]);
  });

  it('a snapshot that arrives while etat_kelo runs is not overwritten by its answer', async () => {
    const { client, reponses, ecouteurs } = fauxClient();
    const surEtat = vi.fn();
    const demarrage = demarrer({ obtenirClient: async () => client, surEtat });
    await pause();
    ecouteurs.etat({ versionApp: 'par événement' });
    reponses.etat.resoudre({ versionApp: 'réponse plus ancienne' });
    reponses.reglages.resoudre({});
    reponses.journal.resoudre([]);
    const resultat = await demarrage;
    expect(resultat.etat).toEqual({ versionApp: 'par événement' });
    expect(surEtat).not.toHaveBeenCalled();
  });

  it('a start whose page went away subscribes to nothing more', async () => {
    const { client, reponses, ecouteurs, fins } = fauxClient();
    const arret = { annule: false };
    const demarrage = demarrer({ obtenirClient: async () => client, surEtat: vi.fn(), arret });
    await pause();
    arret.annule = true;
    reponses.etat.resoudre(ETAT);
    reponses.reglages.resoudre({});
    reponses.journal.resoudre([]);
    await expect(demarrage).rejects.toBe(arret);
    expect(client.surEvenement).not.toHaveBeenCalled();
    expect(Object.keys(ecouteurs)).toEqual([]);
    expect(fins.every((fin) => fin.mock.calls.length === 1)).toBe(true);
  });
});

describe('settings writes', () => {
  it('are sent one after the other, in the order made', async () => {
    const enCours = [];
    const ecrites = [];
    const ecrire = vi.fn((r) => new Promise((ok) => {
      enCours.push(() => { ecrites.push(r.theme); ok(null); });
    }));
    const file = creerFileEcriture(ecrire);
    const premiere = file({ theme: 'clair' });
    const seconde = file({ theme: 'sombre' });
    await pause();
    expect(ecrire).toHaveBeenCalledTimes(1);
    enCours.shift()();
    await premiere;
    await pause();
    expect(ecrire).toHaveBeenCalledTimes(2);
    enCours.shift()();
    await seconde;
    expect(ecrites).toEqual(['clair', 'sombre']);
  });

  it('a failed write rejects to its caller and does not stop the next', async () => {
    const ecrire = vi.fn().mockRejectedValueOnce('disque plein').mockResolvedValueOnce(null);
    const file = creerFileEcriture(ecrire);
    const premiere = file({ a: 1 });
    const seconde = file({ a: 2 });
    await expect(premiere).rejects.toBe('disque plein');
    await expect(seconde).resolves.toBeNull();
    expect(ecrire.mock.calls.map((c) => c[0].a)).toEqual([1, 2]);
  });
});
