import { afterEach, describe, expect, it, vi } from 'vitest';
import { corpsNotificationAccord, creerPuitsAccord } from '../src/contexte/accords.js';
import { installerCapture, rapportErreurFenetre, rapportRejet } from '../src/contexte/capture.js';
import { ajouterNotice, creerNotices, dureeNotice } from '../src/contexte/notices.js';
import { appliquerTheme, completerReglages, estReduit, estSombre, suivrePreferences } from '../src/contexte/reglages.js';
import { choisirPremierEcran } from '../src/ecrans/choixEcran.js';

const pause = () => new Promise((r) => setTimeout(r, 0));

describe('notices', () => {
  const action = { libelle: 'Annuler', faire: () => {} };
  it.each([
    [{ erreur: true }, 7000],
    [{ erreur: false, action }, 8000],
    [{ erreur: true, action }, 7000],
    [{ erreur: false }, 4000],
    [{ erreur: true, duree: 1500 }, 1500],
  ])('lasts %j → %s ms', (options, attendu) => {
    expect(dureeNotice(options)).toBe(attendu);
  });

  it.each([
    ['a fourth removes the oldest', [1, 2, 3], { numero: 4 }, [2, 3, 4]],
    ['a second with an action removes the first with one', [{ numero: 1, action }, 2], { numero: 3, action }, [2, 3]],
    ['one without action keeps the action of another', [{ numero: 1, action }], { numero: 2 }, [1, 2]],
  ])('%s', (_, avant, nouvelle, apres) => {
    const liste = avant.map((n) => (typeof n === 'number' ? { numero: n } : n));
    expect(ajouterNotice(liste, nouvelle).map((n) => n.numero)).toEqual(apres);
  });

  it('numbers from 1 and removes each after its time', () => {
    vi.useFakeTimers();
    const { magasin, toast, fermer } = creerNotices();
    expect(toast('Copié')).toBe(1);
    expect(toast('Échec', true)).toBe(2);
    vi.advanceTimersByTime(4000);
    expect(magasin.lire().map((n) => n.numero)).toEqual([2]);
    vi.advanceTimersByTime(3000);
    expect(magasin.lire()).toEqual([]);
    toast('Encore');
    fermer(3);
    expect(magasin.lire()).toEqual([]);
    vi.useRealTimers();
  });
});

describe('failure capture', () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['an error with a stack', { error: Object.assign(new Error('boum'), { stack: 'at a.js:1' }) }, { message: 'boum', pile: 'at a.js:1' }],
    ['an error without stack', { error: { message: 'x' }, filename: 'index.js', lineno: 3, colno: 9 }, { message: 'x', pile: 'index.js:3:9' }],
    ['a thrown text', { error: 'texte', filename: 'f.js', lineno: 1, colno: 2 }, { message: 'texte', pile: 'f.js:1:2' }],
  ])('window error: %s', (_, evenement, attendu) => {
    expect(rapportErreurFenetre(evenement)).toEqual(attendu);
  });

  it.each([
    ['a text', 'refusé', { message: 'Promesse rejetée : refusé', pile: null }],
    ['an error', Object.assign(new Error('raté'), { stack: 'pile' }), { message: 'Promesse rejetée : raté', pile: 'pile' }],
    ['nothing', undefined, { message: 'Promesse rejetée : Une erreur inattendue est survenue.', pile: null }],
  ])('rejection: %s', (_, raison, attendu) => {
    expect(rapportRejet(raison)).toEqual(attendu);
  });

  it('reports through the client, cut to 300 characters, skipping ResizeObserver loops', async () => {
    const signalerErreurInterface = vi.fn().mockRejectedValue('refusé');
    const fin = installerCapture({ signalerErreurInterface }, window);
    window.dispatchEvent(new ErrorEvent('error', { error: new Error('x'.repeat(400)) }));
    window.dispatchEvent(new ErrorEvent('error', { error: new Error('resizeObserver LOOP completed') }));
    const rejet = new Event('unhandledrejection');
    rejet.reason = 'refusé';
    window.dispatchEvent(rejet);
    await pause();
    expect(signalerErreurInterface).toHaveBeenCalledTimes(2);
    expect(signalerErreurInterface.mock.calls[0][0]).toBe('x'.repeat(300));
    expect(signalerErreurInterface.mock.calls[1]).toEqual(['Promesse rejetée : refusé', null]);
    fin();
    const taire = (e) => e.preventDefault();
    window.addEventListener('error', taire);
    window.dispatchEvent(new ErrorEvent('error', { error: new Error('après'), cancelable: true }));
    window.removeEventListener('error', taire);
    await pause();
    expect(signalerErreurInterface).toHaveBeenCalledTimes(2);
  });
});

describe('approval notification', () => {
  it.each([
    [{ commande: 'c'.repeat(130), description: 'd' }, `Kelo veut exécuter : ${'c'.repeat(120)}`],
    [{ commande: null, description: 'Supprimer un dossier' }, 'Kelo veut exécuter : Supprimer un dossier'],
    [{ commande: 'cat \u202Efdp.sh', description: 'd' }, 'Kelo veut exécuter : cat ⟨U+202E⟩fdp.sh'],
  ])('body %#', (accord, attendu) => {
    expect(corpsNotificationAccord(accord)).toBe(attendu);
  });

  it.each([
    [true, false, 1],
    [true, true, 0],
    [false, false, 0],
  ])('notifications %s, focus %s → %s notice', async (notifications, focus, fois) => {
    const notifier = vi.fn().mockRejectedValue('pas de démon');
    creerPuitsAccord({ notifier }, notifications, () => focus)({ commande: 'ls', description: 'x' });
    await pause();
    expect(notifier).toHaveBeenCalledTimes(fois);
    if (fois) expect(notifier).toHaveBeenCalledWith('Votre accord est attendu', 'Kelo veut exécuter : ls');
  });
});

describe('theme', () => {
  it.each([
    ['sombre', false, true],
    ['clair', true, false],
    ['systeme', true, true],
    ['systeme', false, false],
    ['bleu', true, false],
  ])('theme %s with a dark system %s → dark %s', (theme, systeme, attendu) => {
    expect(estSombre(theme, systeme)).toBe(attendu);
  });

  it.each([[false, false, false], [true, false, true], [false, true, true]])('reduce %s/%s → %s', (a, b, attendu) => {
    expect(estReduit(a, b)).toBe(attendu);
  });

  it('marks the root', () => {
    const racine = document.createElement('html');
    appliquerTheme(racine, true, true);
    expect([racine.getAttribute('data-theme'), racine.classList.contains('rm')]).toEqual(['dark', true]);
    appliquerTheme(racine, false, false);
    expect([racine.getAttribute('data-theme'), racine.classList.contains('rm')]).toEqual(['light', false]);
  });

  it('follows the system preferences live', () => {
    const requetes = {};
    const fenetre = {
      matchMedia: (q) => {
        const r = { matches: false, ecouteurs: new Set() };
        r.addEventListener = (_, f) => r.ecouteurs.add(f);
        r.removeEventListener = (_, f) => r.ecouteurs.delete(f);
        requetes[q] = r;
        return r;
      },
    };
    const vus = [];
    const fin = suivrePreferences((p) => vus.push(p), fenetre);
    const sombre = requetes['(prefers-color-scheme: dark)'];
    sombre.matches = true;
    sombre.ecouteurs.forEach((f) => f());
    expect(vus).toEqual([{ sombre: false, reduire: false }, { sombre: true, reduire: false }]);
    fin();
    expect(sombre.ecouteurs.size).toBe(0);
  });

  it.each([
    [null, {}],
    [[1, 2], {}],
    [{ notifications: false }, { notifications: false }],
  ])('stored settings %j fill the defaults', (charges, attendu) => {
    expect(completerReglages(charges)).toMatchObject({ theme: 'systeme', majAuto: true, ...attendu });
  });
});

describe('first screen', () => {
  const etat = (mode, installe, configure) => ({ connexion: { mode }, installe, configure });
  it.each([
    [false, etat('ssh', true, true), 'parcours'],
    [true, etat('local', true, true), 'principale'],
    [true, etat('local', false, true), 'parcours'],
    [true, etat('local', true, false), 'parcours'],
    [true, etat('ssh', false, false), 'principale'],
    [true, etat('direct', false, true), 'principale'],
  ])('journey over %s, %j → %s', (parcoursTermine, e, attendu) => {
    expect(choisirPremierEcran({ parcoursTermine }, e)).toBe(attendu);
  });
});
