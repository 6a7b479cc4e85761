import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ContexteKelo } from '../src/contexte/ContexteKelo.jsx';
import { BandeauMaj, PAGE_TELECHARGEMENT, SectionMaj } from '../src/ecrans/MisesAJour.jsx';
import { depot, ouvrirTache, reinitialiserDepot } from '../src/stores/depot.js';
import { CLE_SERVEUR_VU, etatMaj, reinitialiserMaj, verifierMaj } from '../src/stores/etatMaj.js';
import { typographie } from '../src/texte/typographie.js';

vi.mock('../src/composants/BoutonRapport.jsx', () => ({
  BoutonRapport: ({ etape, message, installeur }) => (
    <button type="button" data-etape={etape} data-installeur={String(Boolean(installeur))}>{message}</button>
  ),
}));

const LOCAL = { connexion: { mode: 'local' }, passerelle: { statut: 'prete' }, installe: true, versionApp: '0.1.5', versionKelo: '0.5.0', plateforme: 'linux' };
const SERVEUR = { connexion: { mode: 'ssh', libelle: 'moi@hote', versionServeur: '0.5.0' }, passerelle: { statut: 'prete' }, versionApp: '0.1.5' };

// A promise the test settles when it wants.
function attente() {
  let resoudre;
  let rejeter;
  const promesse = new Promise((ok, ko) => {
    resoudre = ok;
    rejeter = ko;
  });
  return { promesse, resoudre, rejeter };
}

// The two event subscriptions the updates use, driven by the test.
function fauxClient(surcharges = {}) {
  const ecoute = { installation: null, majApp: null };
  const abonner = (nom) => vi.fn(async (rappel) => {
    ecoute[nom] = rappel;
    return () => {
      if (ecoute[nom] === rappel) ecoute[nom] = null;
    };
  });
  const p = {
    verifierMajApp: vi.fn(async () => ({ actuelle: '0.1.5', disponible: null, notes: null, date: null, mode: 'integree', message: null })),
    verifierMiseAJour: vi.fn(async () => ({ installee: '0.5.0', disponible: '0.5.0', aJour: true, message: null, distant: false, bloquee: false })),
    verifierEspace: vi.fn(async () => ({ suffisant: true, manque: 0, volumes: [] })),
    installerKelo: vi.fn(async () => null),
    annulerInstallation: vi.fn(async () => null),
    installerMajApp: vi.fn(async () => null),
    redemarrerApp: vi.fn(async () => null),
    demarrerPasserelle: vi.fn(async () => ({ ...LOCAL, passerelle: { statut: 'prete', gereeParApp: true } })),
    ouvrir: vi.fn(async () => null),
    surInstallation: abonner('installation'),
    surMajApp: abonner('majApp'),
    ...surcharges,
  };
  return { p, ecoute };
}

function monter({ etat = LOCAL, client = fauxClient() } = {}) {
  const toast = vi.fn();
  const contexte = {
    p: client.p, etat, reglages: { majAuto: false }, toast, definirEtat: vi.fn(), rafraichir: vi.fn(async () => etat),
    changerReglages: vi.fn(async () => {}), fermerToast() {}, toasts: [], sombre: false, reduire: true,
  };
  render(<ContexteKelo.Provider value={contexte}><BandeauMaj /></ContexteKelo.Provider>);
  return { ...client, toast, contexte };
}

// Puts answers in the store as a check would.
const annoncer = (champs) => act(() => etatMaj.remplacer({ ...etatMaj.lire(), ...champs }));
const APP = (champs = {}) => ({ actuelle: '0.1.5', disponible: '0.2.0', notes: null, date: null, mode: 'integree', message: null, ...champs });
const KELO = (champs = {}) => ({ installee: '0.5.0', disponible: '0.6.0', aJour: false, message: null, distant: false, bloquee: false, ...champs });
const bouton = (nom) => screen.getByRole('button', { name: nom });
const dansDialogue = (nom) => within(screen.getByRole('dialog')).getByRole('button', { name: nom });
const fin = (champs) => ({ etape: 'fin', statut: champs.reussi ? 'faite' : 'echec', ligne: null, fini: true, reussi: false, message: null, espaceInsuffisant: false, rapportInstalleur: null, ...champs });
const ligne = (texte) => ({ etape: 'dependances', statut: 'info', ligne: texte, fini: false, reussi: false, message: null, espaceInsuffisant: false, rapportInstalleur: null });

afterEach(() => {
  cleanup();
  reinitialiserMaj();
  reinitialiserDepot();
  localStorage.clear();
});

describe('bannière de mise à jour de l’application', () => {
  it('suit le téléchargement jusqu’à l’installation, puis offre de redémarrer', async () => {
    const installation = attente();
    const { p, ecoute } = monter({ client: fauxClient({ installerMajApp: vi.fn(() => installation.promesse) }) });
    await annoncer({ app: APP({ notes: 'Nouveau : **la voix**.' }) });
    expect(screen.getByRole('status').textContent).toContain('Kelo Desktop 0.2.0 est disponible.');

    fireEvent.click(bouton('Nouveautés'));
    expect(screen.getByText('la voix').tagName).toBe('STRONG');
    fireEvent.click(bouton('Masquer les nouveautés'));
    expect(screen.queryByText('la voix')).toBeNull();

    await act(async () => fireEvent.click(bouton('Mettre à jour')));
    expect(p.installerMajApp).toHaveBeenCalledTimes(1);
    // Started: no more notes or "Plus tard"; the bar is indeterminate until a size is known.
    expect(screen.getByRole('button', { name: 'Téléchargement…' }).disabled).toBe(true);
    expect(screen.queryByText('Plus tard')).toBeNull();
    expect(screen.queryByText('Nouveautés')).toBeNull();
    const barre = () => screen.getByRole('progressbar', { name: 'Mise à jour de Kelo Desktop' });
    expect(barre().className).toBe('progression indeterminee');

    act(() => ecoute.majApp({ etape: 'telechargement', recu: 5000000, total: 20000000 }));
    expect(screen.getByRole('button', { name: typographie('25 %') }).disabled).toBe(true);
    expect(barre().getAttribute('aria-valuenow')).toBe('25');
    expect(barre().className).toBe('progression');
    expect(barre().firstChild.style.width).toBe('25%');
    act(() => ecoute.majApp({ etape: 'telechargement', recu: 100, total: 20000000 }));
    expect(barre().firstChild.style.width).toBe('4%');

    act(() => ecoute.majApp({ etape: 'installation', recu: 20000000, total: 20000000 }));
    expect(bouton('Installation…').disabled).toBe(true);
    expect(barre().className).toBe('progression indeterminee');

    act(() => ecoute.majApp({ etape: 'installee', recu: 20000000, total: 20000000 }));
    await act(async () => installation.resoudre(null));
    expect(screen.getByRole('status').textContent)
      .toContain(typographie('Kelo Desktop 0.2.0 est disponible. Elle est installée : redémarrez l’application pour terminer.'));
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(screen.queryByText('Mettre à jour')).toBeNull();
    expect(ecoute.majApp).toBeNull();
    await act(async () => fireEvent.click(bouton('Redémarrer pour terminer')));
    expect(p.redemarrerApp).toHaveBeenCalledTimes(1);
  });

  it('un échec s’affiche et laisse la bannière prête à réessayer', async () => {
    const { p, toast } = monter({ client: fauxClient({ installerMajApp: vi.fn(async () => { throw 'La signature du paquet est invalide.'; }) }) });
    await annoncer({ app: APP() });
    await act(async () => fireEvent.click(bouton('Mettre à jour')));
    expect(toast).toHaveBeenCalledWith('La signature du paquet est invalide.', true);
    expect(bouton('Mettre à jour').disabled).toBe(false);
    expect(screen.queryByRole('progressbar')).toBeNull();
    await act(async () => fireEvent.click(bouton('Mettre à jour')));
    expect(p.installerMajApp).toHaveBeenCalledTimes(2);
  });

  it('un redémarrage refusé le dit ; sous Windows, pas de bouton de redémarrage', async () => {
    const { toast } = monter({ client: fauxClient({ redemarrerApp: vi.fn(async () => { throw 'Redémarrage impossible : exécutable introuvable.'; }) }) });
    await annoncer({ app: APP(), installation: { etape: 'installee', recu: 1, total: 1 } });
    await act(async () => fireEvent.click(bouton('Redémarrer pour terminer')));
    expect(toast).toHaveBeenCalledWith(typographie('Redémarrage impossible : exécutable introuvable.'), true);
    cleanup();
    monter({ etat: { ...LOCAL, plateforme: 'windows' } });
    await annoncer({ app: APP(), installation: { etape: 'installee', recu: 1, total: 1 } });
    expect(screen.getByRole('status').textContent).toContain('Elle est installée');
    expect(screen.queryByText('Redémarrer pour terminer')).toBeNull();
  });

  it('pendant une tâche de Kelo, la mise à jour attend et le dit', async () => {
    const { p } = monter();
    await annoncer({ app: APP() });
    act(() => ouvrirTache('conv-1', 'run-1', null));
    const installer = bouton('Mettre à jour');
    expect(installer.disabled).toBe(true);
    expect(installer.title).toBe('Après la tâche en cours');
    expect(p.installerMajApp).not.toHaveBeenCalled();
    act(() => reinitialiserDepot());
    expect(bouton('Mettre à jour').disabled).toBe(false);
    expect(Object.keys(depot.lire().taches)).toEqual([]);
  });

  it('par lien : « Télécharger » ouvre la page ; « Plus tard » cache la version jusqu’à la vérification suivante', async () => {
    const { p } = monter();
    await annoncer({ app: APP({ mode: 'lien' }) });
    expect(screen.getByRole('status').textContent).toContain('Kelo Desktop 0.2.0 est disponible. Téléchargez le nouveau paquet sur le site.');
    expect(screen.queryByText('Mettre à jour')).toBeNull();
    fireEvent.click(bouton('Télécharger'));
    expect(p.ouvrir).toHaveBeenCalledWith('lien', PAGE_TELECHARGEMENT);
    fireEvent.click(bouton('Plus tard'));
    expect(screen.queryByRole('status')).toBeNull();
    p.verifierMajApp.mockResolvedValue(APP({ mode: 'lien' }));
    await act(async () => verifierMaj(p, LOCAL));
    expect(screen.getByRole('status').textContent).toContain('Kelo Desktop 0.2.0 est disponible.');
  });
});

describe('bannière et dialogue de mise à jour de Kelo', () => {
  it('sur cet ordinateur : le dialogue suit l’installation jusqu’à « Kelo est à jour. » et relance la passerelle', async () => {
    const espace = attente();
    const { p, ecoute, toast, contexte } = monter({ client: fauxClient({ verifierEspace: vi.fn(() => espace.promesse) }) });
    await annoncer({ kelo: KELO() });
    expect(screen.getByRole('status').textContent).toBe('Kelo 0.6.0 est disponible. Vous avez la 0.5.0.Mettre à jourPlus tard');
    fireEvent.click(bouton('Mettre à jour'));

    const dialogue = screen.getByRole('dialog', { name: 'Mettre à jour Kelo' });
    expect(dialogue.querySelector('h2').textContent).toBe('Mettre à jour Kelo vers la version 0.6.0');
    expect(dialogue.textContent).toContain('Vos conversations, votre mémoire et vos réglages sont conservés.');
    fireEvent.click(dansDialogue('Mettre à jour'));
    expect(dansDialogue('Vérification…').disabled).toBe(true);
    expect(p.installerKelo).not.toHaveBeenCalled();
    await act(async () => espace.resoudre({ suffisant: true, manque: 0, volumes: [] }));
    expect(p.installerKelo).toHaveBeenCalledWith('0.6.0');
    expect(screen.getByRole('progressbar').className).toBe('progression indeterminee');
    fireEvent.click(dansDialogue('Annuler'));
    expect(p.annulerInstallation).toHaveBeenCalledTimes(1);

    // The console keeps the last twelve lines in view.
    act(() => {
      for (let i = 1; i <= 14; i += 1) ecoute.installation(ligne(`ligne ${i}`));
      ecoute.installation({ ...ligne(null), etape: 'commande', statut: 'en-cours' });
    });
    const console_ = dialogue.querySelector('pre.console');
    expect(console_.textContent.split('\n')).toEqual(Array.from({ length: 12 }, (_, i) => `ligne ${i + 3}`));

    act(() => ecoute.installation(fin({ reussi: true })));
    expect(dialogue.querySelector('h2').textContent).toBe('Kelo est à jour.');
    expect(toast).toHaveBeenCalledWith('Kelo est à jour.');
    expect(screen.getByRole('progressbar').firstChild.style.width).toBe('100%');
    expect(screen.queryByText('Annuler')).toBeNull();

    p.verifierMajApp.mockClear();
    await act(async () => fireEvent.click(dansDialogue('Fermer')));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(contexte.rafraichir).toHaveBeenCalledTimes(1);
    expect(p.verifierMajApp).toHaveBeenCalledTimes(1);
    expect(p.demarrerPasserelle).toHaveBeenCalledTimes(1);
    expect(contexte.definirEtat).toHaveBeenCalledWith(await p.demarrerPasserelle.mock.results[0].value);
    // The check after closing found the agent up to date: no banner is left.
    await waitFor(() => expect(screen.queryByRole('status')).toBeNull());
    expect(ecoute.installation).toBeNull();
  });

  it('un échec montre son message et l’offre de rapport ; fermer ne relance pas la passerelle', async () => {
    const { p, ecoute } = monter();
    await annoncer({ kelo: KELO(), dialogueKelo: true });
    await act(async () => fireEvent.click(dansDialogue('Mettre à jour')));
    act(() => ecoute.installation(fin({ message: 'L’installation des dépendances Python a échoué. error: no wheel' })));
    const alerte = screen.getByRole('alert');
    expect(alerte.querySelector('.selectionnable').textContent).toBe('L’installation des dépendances Python a échoué. error: no wheel');
    const rapport = alerte.querySelector('button[data-etape]');
    expect(rapport.dataset.etape).toBe('mise-a-jour');
    expect(rapport.dataset.installeur).toBe('false');
    expect(rapport.textContent).toBe('La mise à jour de Kelo n’a pas abouti : L’installation des dépendances Python a échoué. error: no wheel');
    await act(async () => fireEvent.click(dansDialogue('Fermer')));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(p.demarrerPasserelle).not.toHaveBeenCalled();
  });

  it.each([
    ['automatique', 'Un rapport part automatiquement, comme vous l’avez accepté. Merci.', null],
    ['propose', null, 'true'],
  ])('rapport de l’installeur « %s »', async (rapportInstalleur, texte, installeur) => {
    const { ecoute } = monter();
    await annoncer({ kelo: KELO(), dialogueKelo: true });
    await act(async () => fireEvent.click(dansDialogue('Mettre à jour')));
    act(() => ecoute.installation(fin({ message: null, rapportInstalleur })));
    const alerte = screen.getByRole('alert');
    expect(alerte.textContent).toContain('La mise à jour n’a pas abouti.');
    if (texte) expect(alerte.textContent).toContain(typographie(texte));
    if (installeur) expect(alerte.querySelector('button[data-etape]').dataset.installeur).toBe(installeur);
    else expect(alerte.querySelector('button[data-etape]')).toBeNull();
  });

  it('un départ refusé par le programme finit en échec avec sa phrase', async () => {
    monter({ client: fauxClient({ installerKelo: vi.fn(async () => { throw 'Une installation est déjà en cours.'; }) }) });
    await annoncer({ kelo: KELO(), dialogueKelo: true });
    await act(async () => fireEvent.click(dansDialogue('Mettre à jour')));
    expect(screen.getByRole('alert').textContent).toContain('Une installation est déjà en cours.');
    expect(dansDialogue('Fermer')).toBeTruthy();
  });

  it('la place manque : l’écran d’espace disque, avant de commencer comme après un disque plein', async () => {
    const { p, ecoute } = monter({
      client: fauxClient({ verifierEspace: vi.fn(async () => ({ suffisant: false, manque: 2000000000, volumes: [] })) }),
    });
    await annoncer({ kelo: KELO(), dialogueKelo: true });
    await act(async () => fireEvent.click(dansDialogue('Mettre à jour')));
    const dialogue = screen.getByRole('dialog');
    expect(dialogue.querySelector('h2').textContent).toBe(typographie('Il manque 2,0 Go sur votre disque pour installer Kelo'));
    expect(p.installerKelo).not.toHaveBeenCalled();

    // Room was made: the retry checks again and starts.
    p.verifierEspace.mockResolvedValue({ suffisant: true, manque: 0, volumes: [] });
    await act(async () => fireEvent.click(dansDialogue('Réessayer')));
    expect(p.installerKelo).toHaveBeenCalledWith('0.6.0');
    // The disk fills during the installation: measured again, the screen comes back with the report offer.
    p.verifierEspace.mockResolvedValue({ suffisant: false, manque: 0, volumes: [] });
    await act(async () => ecoute.installation(fin({ message: 'No space left on device (os error 28)', espaceInsuffisant: true })));
    await waitFor(() => expect(dialogue.querySelector('h2').textContent).toBe('Votre disque s’est rempli pendant l’installation'));
    expect(p.verifierEspace).toHaveBeenCalledTimes(3);
    expect(dialogue.querySelector('button[data-etape]').textContent).toBe('La mise à jour de Kelo n’a pas abouti : No space left on device (os error 28)');
    await act(async () => fireEvent.click(dansDialogue('Plus tard')));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('sur un serveur : annoncée seulement, « Compris » retenu pour cette version', async () => {
    const { p } = monter({ etat: SERVEUR });
    await annoncer({ kelo: KELO({ distant: true }) });
    expect(screen.getByRole('status').textContent)
      .toContain(typographie('Kelo 0.6.0 est disponible. Votre serveur a la 0.5.0 ; il se met à jour sur le serveur, pas d’ici.'));
    expect(screen.queryByText('Mettre à jour')).toBeNull();
    fireEvent.click(bouton('Compris'));
    expect(screen.queryByRole('status')).toBeNull();
    expect(localStorage.getItem(CLE_SERVEUR_VU)).toBe('0.6.0');
    p.verifierMiseAJour.mockResolvedValue(KELO({ distant: true }));
    await act(async () => verifierMaj(p, SERVEUR));
    expect(screen.queryByRole('status')).toBeNull();
    p.verifierMiseAJour.mockResolvedValue(KELO({ distant: true, disponible: '0.7.0' }));
    await act(async () => verifierMaj(p, SERVEUR));
    expect(screen.getByRole('status').textContent).toContain('Kelo 0.7.0 est disponible.');
  });
});

describe('section Mises à jour des réglages', () => {
  function monterSection({ etat = LOCAL, majAuto = false, client = fauxClient() } = {}) {
    const contexte = {
      p: client.p, etat, reglages: { majAuto }, toast: vi.fn(), definirEtat: vi.fn(), rafraichir: vi.fn(async () => etat),
      changerReglages: vi.fn(async () => {}), fermerToast() {}, toasts: [], sombre: false, reduire: true,
    };
    render(<ContexteKelo.Provider value={contexte}><SectionMaj /><BandeauMaj /></ContexteKelo.Provider>);
    return { ...client, contexte };
  }
  const rangee = (titre) => screen.getByText(titre).closest('.reglage');

  it('majAuto coupé : rien n’est demandé avant « Vérifier » ; un flux coupé le dit', async () => {
    const { p } = monterSection({
      client: fauxClient({ verifierMajApp: vi.fn(async () => APP({ disponible: null, mode: 'aucune' })), verifierMiseAJour: vi.fn(async () => KELO()) }),
    });
    expect(p.verifierMajApp).not.toHaveBeenCalled();
    expect(rangee('Kelo Desktop 0.1.5').textContent).toContain('L’application se met à jour séparément de Kelo.');
    await act(async () => fireEvent.click(within(rangee('Kelo Desktop 0.1.5')).getByRole('button', { name: 'Vérifier' })));
    expect(p.verifierMajApp).toHaveBeenCalledTimes(1);
    expect(rangee('Kelo Desktop 0.1.5').textContent).toContain('Ce système ne se met pas à jour depuis l’application.');
    expect(within(rangee('Kelo Desktop 0.1.5')).getByRole('button', { name: 'Vérifier' })).toBeTruthy();
    // The agent's row offers the update, which opens the same dialog as the banner.
    expect(rangee('Kelo 0.5.0').textContent).toContain('La version 0.6.0 est disponible.');
    fireEvent.click(within(rangee('Kelo 0.5.0')).getByRole('button', { name: 'Mettre à jour' }));
    expect(screen.getByRole('dialog', { name: 'Mettre à jour Kelo' })).toBeTruthy();
  });

  it('majAuto allumé : une vérification à l’affichage ; le bouton de l’application suit son installation', async () => {
    const installation = attente();
    const { p, ecoute } = monterSection({
      majAuto: true,
      client: fauxClient({ verifierMajApp: vi.fn(async () => APP()), installerMajApp: vi.fn(() => installation.promesse) }),
    });
    await waitFor(() => expect(rangee('Kelo Desktop 0.1.5').textContent).toContain('La version 0.2.0 est disponible.'));
    expect(p.verifierMajApp).toHaveBeenCalledTimes(1);
    await act(async () => fireEvent.click(within(rangee('Kelo Desktop 0.1.5')).getByRole('button', { name: 'Mettre à jour' })));
    act(() => ecoute.majApp({ etape: 'telechargement', recu: 5000000, total: 20000000 }));
    expect(rangee('Kelo Desktop 0.1.5').textContent).toContain(typographie('Téléchargement… 25 %'));
    expect(within(rangee('Kelo Desktop 0.1.5')).getByRole('button', { name: 'Mise à jour…' }).disabled).toBe(true);
    act(() => ecoute.majApp({ etape: 'installee', recu: 1, total: 1 }));
    await act(async () => installation.resoudre(null));
    expect(rangee('Kelo Desktop 0.1.5').textContent).toContain(typographie('La version 0.2.0 est installée : redémarrez l’application pour terminer.'));
    await act(async () => fireEvent.click(within(rangee('Kelo Desktop 0.1.5')).getByRole('button', { name: 'Redémarrer' })));
    expect(p.redemarrerApp).toHaveBeenCalledTimes(1);
  });
});
