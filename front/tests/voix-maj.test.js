import { afterEach, describe, expect, it, vi } from 'vitest';
import { nomFournisseur, titreEtatPasserelle, boutonsPasserelle } from '../src/ecrans/reglages.js';
import { LECTURE_REPOS } from '../src/stores/etatLecture.js';
import {
  CLE_SERVEUR_VU, banniereApp, banniereKelo, ecarter, etatMaj, installerMajApp, ligneMajApp, ligneMajKelo, pourcentMaj,
  reinitialiserMaj, verifierMaj,
} from '../src/stores/etatMaj.js';
import { creerMagasin } from '../src/stores/magasin.js';
import { creerMoteurLecture } from '../src/voix/lecture.js';
import { creerSuiviLecture } from '../src/voix/lectureAuto.js';
import { decouperEnMorceaux, preparerPourVoix, premierePartie } from '../src/voix/texteVoix.js';

describe('préparation du texte pour la voix', () => {
  it.each([
    ['```js\nx = 1\n```', 'reponse', '(Bloc de code.)'],
    ['# Titre\n- **gras** et *italique*\n1. `code` [lien](http://a.b)', 'reponse', 'Titre. gras et italique. code lien.'],
    ['| a | b |\n|---|---|\n| 1 | 2 |', 'reponse', 'a, b. 1, 2.'],
    ['voir https://exemple.fr/x?y=1 ici', 'sortie', 'voir un lien ici.'],
    ['\x1b[1;32mOK\x1b[0m\r\n> pas une citation', 'sortie', 'OK. > pas une citation.'],
    ['- [x] fait\n> cité', 'reponse', 'fait. cité.'],
    ['Question ?\n\n\nFin »', 'reponse', 'Question ? Fin »'],
  ])('%j (%s)', (texte, genre, attendu) => {
    expect(preparerPourVoix(texte, genre)).toBe(attendu);
  });
});

describe('découpage', () => {
  it('coupe la première partie après une phrase, au-delà de 600', () => {
    const phrase = `${'mot '.repeat(24)}fin. `; // 105 caractères
    const texte = phrase.repeat(30).trim();
    const { partie, suite } = premierePartie(texte);
    expect(partie.length).toBeLessThanOrEqual(1200);
    expect(partie.endsWith('fin.')).toBe(true);
    expect(`${partie} ${suite}`).toBe(texte);
  });

  it('sans phrase après 600, coupe à la dernière espace; sans espace à 1200', () => {
    const texte = `${'a. '}${'b'.repeat(700)} ${'c'.repeat(700)}`;
    expect(premierePartie(texte).partie).toBe(`a. ${'b'.repeat(700)}`);
    const bloc = 'x'.repeat(1500);
    expect(premierePartie(bloc)).toEqual({ partie: 'x'.repeat(1200), suite: 'x'.repeat(300) });
    expect(premierePartie('court.')).toEqual({ partie: 'court.', suite: null });
  });

  it('une phrase de 700 caractères sans point est coupée à une espace sous 600', () => {
    const phrase = Array.from({ length: 100 }, () => 'abcdef').join(' ');
    const morceaux = decouperEnMorceaux(phrase, 600);
    expect(morceaux.length).toBe(2);
    expect(morceaux.every((m) => m.length <= 600)).toBe(true);
    expect(morceaux.join(' ')).toBe(phrase);
  });

  it('rassemble les phrases tant que la limite tient', () => {
    expect(decouperEnMorceaux('Un. Deux ! Trois ? Quatre', 12)).toEqual(['Un. Deux !', 'Trois ?', 'Quatre']);
  });
});

function faux({ capacites = { kelo: true, fournisseur: 'edge', disponible: true }, synthese = null } = {}) {
  const magasin = creerMagasin(LECTURE_REPOS);
  const joues = [];
  const lecteur = {
    jouer: vi.fn(async (octets) => { joues.push(octets); }),
    pause: vi.fn(), reprendre: vi.fn(), arreter: vi.fn(),
  };
  const moteur = creerMoteurLecture({ magasin, lecteur, synthese: () => synthese, creerEnonce: (t) => ({ texte: t }) });
  const p = { capacitesVoix: vi.fn(async () => capacites), synthetiserVoix: vi.fn() };
  const toast = vi.fn();
  const env = { p, reglages: { voixSource: 'kelo', voixVitesse: 1 }, etat: { connexion: { mode: 'local' }, passerelle: { statut: 'prete' } }, toast };
  return { magasin, lecteur, moteur, p, toast, env, joues };
}

function moteurParole() {
  const dits = [];
  return {
    dits,
    cancel: vi.fn(), pause: vi.fn(), resume: vi.fn(),
    getVoices: () => [{ name: 'Amélie', lang: 'fr-FR', default: false }],
    speak: (e) => {
      dits.push(e);
      queueMicrotask(() => e.onend?.());
    },
  };
}

describe('lecture à voix haute', () => {
  const surRejet = vi.fn();
  afterEach(() => {
    process.off('unhandledRejection', surRejet);
    surRejet.mockReset();
  });

  it('un morceau demandé d’avance qui échoue avant d’être attendu ne fait aucun rejet non traité', async () => {
    process.on('unhandledRejection', surRejet);
    const f = faux();
    let finir;
    f.lecteur.jouer.mockImplementation(() => new Promise((r) => { finir = r; }));
    f.p.synthetiserVoix
      .mockResolvedValueOnce(new Uint8Array([1]))
      .mockRejectedValueOnce('Voix en panne');
    const texte = `${'Une phrase assez longue pour remplir. '.repeat(20)}`;
    const lecture = f.moteur.lireAVoixHaute('m1', texte, 'reponse', f.env);
    await vi.waitFor(() => expect(f.lecteur.jouer).toHaveBeenCalled());
    f.moteur.arreterLecture();
    finir();
    await lecture;
    await new Promise((r) => setTimeout(r, 20));
    expect(f.p.synthetiserVoix).toHaveBeenCalledTimes(2);
    expect(surRejet).not.toHaveBeenCalled();
    expect(f.toast).not.toHaveBeenCalled();
    expect(f.magasin.lire()).toEqual(LECTURE_REPOS);
  });

  it('voix de Kelo indisponible : l’ordinateur reprend, annoncé une seule fois', async () => {
    const synthese = moteurParole();
    const f = faux({ synthese });
    f.p.synthetiserVoix.mockRejectedValue('Voix de Kelo indisponible : pas de clé');
    await f.moteur.lireAVoixHaute('m1', 'Bonjour.', 'reponse', f.env);
    await f.moteur.lireAVoixHaute('m2', 'Encore.', 'reponse', f.env);
    expect(synthese.dits.map((e) => e.texte)).toEqual(['Bonjour.', 'Encore.']);
    expect(synthese.dits[0]).toMatchObject({ lang: 'fr-FR', rate: 1 });
    expect(f.p.synthetiserVoix).toHaveBeenCalledTimes(2);
    expect(f.toast).toHaveBeenCalledTimes(1);
    expect(f.toast.mock.calls[0][0]).toMatch(/La voix de l’ordinateur la remplace\.$/);
    expect(f.toast.mock.calls[0][1]).toBe(false);
  });

  it('une autre erreur s’affiche et remet l’état au repos', async () => {
    const f = faux({ synthese: moteurParole() });
    f.p.synthetiserVoix.mockRejectedValue('Kelo ne répond pas.');
    await f.moteur.lireAVoixHaute('m1', 'Bonjour.', 'reponse', f.env);
    expect(f.toast).toHaveBeenCalledWith('Kelo ne répond pas.', true);
    expect(f.magasin.lire()).toEqual(LECTURE_REPOS);
  });

  it('sans aucune voix : « Aucune voix n’est disponible sur cet ordinateur. »', async () => {
    const f = faux({ capacites: { kelo: false } });
    await f.moteur.lireAVoixHaute('m1', 'Bonjour.', 'reponse', f.env);
    expect(f.toast).toHaveBeenCalledWith('Aucune voix n’est disponible sur cet ordinateur.', true);
  });

  it('un long texte garde sa suite sous le même id', async () => {
    const f = faux();
    f.p.synthetiserVoix.mockResolvedValue(new Uint8Array([1]));
    const texte = 'Une phrase de taille moyenne, rien de plus. '.repeat(70);
    await f.moteur.lireAVoixHaute('m1', texte, 'reponse', f.env);
    const etat = f.magasin.lire();
    expect(etat).toMatchObject({ id: 'm1', statut: 'arret' });
    expect(etat.suite.length).toBeGreaterThan(1000);
    expect(f.joues.length).toBe(f.p.synthetiserVoix.mock.calls.length);
  });

  it('ne lit que les tâches qui finissent après l’ouverture, une fois chacune', () => {
    const suivre = creerSuiviLecture({ a: { runId: 'a', statut: 'terminee' } });
    expect(suivre({ a: { runId: 'a', statut: 'terminee' }, b: { runId: 'b', statut: 'en-cours' } })).toEqual([]);
    expect(suivre({ b: { runId: 'b', statut: 'terminee' }, c: { runId: 'c', statut: 'echouee' } }).map((t) => t.runId)).toEqual(['b']);
    expect(suivre({ b: { runId: 'b', statut: 'terminee' } })).toEqual([]);
  });
});

describe('mises à jour', () => {
  afterEach(reinitialiserMaj);
  const memoire = () => {
    const m = new Map();
    return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, v) };
  };

  it('en local sans Kelo installé, seule l’application est vérifiée; un échec devient une réponse', async () => {
    const p = { verifierMajApp: vi.fn(async () => { throw 'Flux injoignable.'; }), verifierMiseAJour: vi.fn() };
    await verifierMaj(p, { connexion: { mode: 'local' }, installe: false, versionApp: '0.1.5' }, memoire());
    expect(p.verifierMiseAJour).not.toHaveBeenCalled();
    expect(etatMaj.lire()).toMatchObject({ kelo: null, verification: false, app: { actuelle: '0.1.5', mode: 'aucune', message: 'Flux injoignable.' } });
  });

  it('« Compris » sur un serveur tient après une nouvelle vérification; une version plus récente revient', async () => {
    const stockage = memoire();
    const reponse = { installee: '0.3.0', disponible: '0.4.0', aJour: false, message: null, distant: true, bloquee: false };
    const p = { verifierMajApp: vi.fn(async () => ({ disponible: null, mode: 'aucune' })), verifierMiseAJour: vi.fn(async () => reponse) };
    const etat = { connexion: { mode: 'ssh' } };
    await verifierMaj(p, etat, stockage);
    expect(banniereKelo(etatMaj.lire()).texte).toBe('Kelo 0.4.0 est disponible. Votre serveur a la 0.3.0 ; il se met à jour sur le serveur, pas d’ici.');
    ecarter('kelo', '0.4.0', true, stockage);
    expect(stockage.getItem(CLE_SERVEUR_VU)).toBe('0.4.0');
    await verifierMaj(p, etat, stockage);
    expect(banniereKelo(etatMaj.lire())).toBeNull();
    reponse.disponible = '0.5.0';
    await verifierMaj(p, etat, stockage);
    expect(banniereKelo(etatMaj.lire())?.version).toBe('0.5.0');
  });

  it.each([
    [{ recu: 5000000, total: 20000000 }, 25], [{ recu: 5, total: 0 }, null], [{ recu: 30, total: 20 }, 100], [null, null],
  ])('pourcentage %j', (installation, attendu) => {
    expect(pourcentMaj(installation)).toBe(attendu);
  });

  it('bannière et ligne de l’application pendant le téléchargement', () => {
    const maj = { ...etatMaj.lire(), app: { disponible: '0.2.0', mode: 'integree', notes: 'x' }, enCours: true, installation: { etape: 'telechargement', recu: 5000000, total: 20000000 } };
    expect(banniereApp(maj, { plateforme: 'linux' })).toMatchObject({ installer: '25 %', plusTard: false, nouveautes: false, barre: { pourcent: 25, largeur: 25, indeterminee: false } });
    expect(ligneMajApp(maj, {}).texte).toBe('Téléchargement… 25 %');
    const sansTotal = { ...maj, installation: { etape: 'telechargement', recu: 1 } };
    expect(banniereApp(sansTotal, {})).toMatchObject({ installer: 'Téléchargement…', barre: { largeur: 30, indeterminee: true } });
  });

  it('la version écartée cache la bannière, sauf installée', () => {
    const base = { ...etatMaj.lire(), app: { disponible: '0.2.0', mode: 'integree' }, ecartees: { app: '0.2.0', kelo: null } };
    expect(banniereApp(base, {})).toBeNull();
    expect(banniereApp({ ...base, installation: { etape: 'installee' } }, { plateforme: 'linux' })).toMatchObject({ redemarrer: true, installer: null });
  });

  it.each([
    [{ disponible: null, mode: 'aucune', message: null }, 'Ce système ne se met pas à jour depuis l’application.', 'verifier'],
    [{ disponible: '0.2.0', mode: 'lien' }, 'La version 0.2.0 est disponible sur la page de téléchargement.', 'telecharger'],
    [{ disponible: null, mode: 'integree', message: null }, 'C’est la dernière version.', 'verifier'],
  ])('ligne de l’application %j', (app, texte, action) => {
    const l = ligneMajApp({ ...etatMaj.lire(), app }, {});
    expect(l.texte).toBe(texte);
    expect(l.bouton.action).toBe(action);
  });

  it('ligne de Kelo : bloquée, et mise à jour offerte seulement sur cet ordinateur', () => {
    const bloquee = { ...etatMaj.lire(), kelo: { bloquee: true, message: null, disponible: '1.0' } };
    expect(ligneMajKelo(bloquee, { connexion: { mode: 'local' }, versionKelo: '0.9' })).toMatchObject({
      titre: 'Kelo 0.9', texte: 'Mises à jour de Kelo désactivées sur cet ordinateur (KELO_NO_UPDATE).', bouton: 'verifier',
    });
    const dispo = { ...etatMaj.lire(), kelo: { disponible: '1.0', aJour: false, bloquee: false } };
    expect(ligneMajKelo(dispo, { connexion: { mode: 'local' } }).bouton).toBe('mettre-a-jour');
    expect(ligneMajKelo(dispo, { connexion: { mode: 'ssh', versionServeur: '0.9' } })).toMatchObject({
      titre: 'Kelo 0.9 sur votre serveur', bouton: 'verifier', texte: 'La version 1.0 est disponible : mettez Kelo à jour sur le serveur.',
    });
  });

  it('pendant une tâche, l’installation de l’application attend', async () => {
    const p = { surMajApp: vi.fn(), installerMajApp: vi.fn() };
    const toast = vi.fn();
    await installerMajApp(p, {}, true, toast);
    expect(toast).toHaveBeenCalledWith('Kelo est au travail : la mise à jour attendra la fin de la tâche.');
    expect(p.installerMajApp).not.toHaveBeenCalled();
  });
});

describe('réglages', () => {
  it.each([
    ['custom', 'http://localhost:1234/v1', 'Sur cet ordinateur'],
    ['custom', 'https://api.mistral.ai/v1', 'Mistral AI'],
    ['custom', 'https://autre.example/v1', 'https://autre.example/v1'],
    ['custom', null, 'custom'],
    ['openai-api', null, 'OpenAI'],
  ])('nom du fournisseur %s %s', (f, url, attendu) => {
    expect(nomFournisseur(f, url)).toBe(attendu);
  });

  it('titres et boutons de la passerelle', () => {
    expect(titreEtatPasserelle('externe')).toBe('En marche (lancé hors de l’application)');
    expect(titreEtatPasserelle('arretee')).toBe('À l’arrêt');
    expect(boutonsPasserelle({ statut: 'externe', gereeParApp: false })).toEqual({ rapport: false, demarrer: false, controler: false });
    expect(boutonsPasserelle({ statut: 'prete', gereeParApp: false }).controler).toBe(false);
    expect(boutonsPasserelle({ statut: 'prete', gereeParApp: true }).controler).toBe(true);
    expect(boutonsPasserelle({ statut: 'erreur' })).toEqual({ rapport: true, demarrer: true, controler: false });
  });
});
