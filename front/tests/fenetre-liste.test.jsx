import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FenetrePrincipale } from '../src/ecrans/FenetrePrincipale.jsx';
import { ListeConversations } from '../src/ecrans/ListeConversations.jsx';
import { resultatsAffiches } from '../src/ecrans/listeConversations.js';
import { PageLentille } from '../src/ecrans/PageLentille.jsx';
import { ICONES_GRAPHE, VueLentille } from '../src/ecrans/VueLentille.jsx';
import { KeloGraph } from '../src/graphe/KeloGraph.js';
import {
  appliquerEvenement, choisirConversation, ouvrirTache, reinitialiserDepot, remplacerJournal,
} from '../src/stores/depot.js';
import { PRETE, monter } from './aides/fenetre.jsx';

vi.mock('../src/graphe/KeloGraph.js', () => import('./aides/kelograph-factice.js'));

const FINE = '\u202f';
const NB = '\u00a0';

// A call that answers only when the test says so.
function enSuspens() {
  const appels = [];
  const fn = vi.fn(() => new Promise((ok, ko) => appels.push({ ok, ko })));
  return { fn, appels };
}

const attendre = () => act(async () => {});
const avancer = (ms) => act(async () => { await vi.advanceTimersByTimeAsync(ms); });
const brut = { normalizer: (t) => t };
const menuDe = (titre) => screen.getByLabelText(`Actions pour «${FINE}${titre}${FINE}»`, brut);
const conv = (id, titre, autres = {}) => ({ id, titre, apercu: '', debut: 1, derniere: 1_700_000_000, messages: 2, source: 'desktop', epinglee: false, archivee: false, ...autres });
const titresListe = (container) => [...container.querySelectorAll('.conv-ligne .conv-item .titre')].map((e) => e.textContent);

beforeEach(() => reinitialiserDepot());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('conversation list', () => {
  const props = (autres = {}) => ({
    conversations: [conv('a', 'Été à Lyon'), conv('b', 'Budget')],
    ouverte: null, masquees: new Set(), revision: 0, surOuvrir: vi.fn(), surRafraichir: vi.fn(async () => {}), surSupprimer: vi.fn(), ...autres,
  });

  it('opening another row\'s menu straight away gives its first item the focus', () => {
    monter(<ListeConversations {...props()} />);
    fireEvent.click(menuDe('Été à Lyon'));
    // A press on a button gives it the focus, which jsdom does not do by itself.
    fireEvent.mouseDown(menuDe('Budget'));
    menuDe('Budget').focus();
    fireEvent.click(menuDe('Budget'));
    const menu = screen.getByRole('menu');
    expect(menu.getAttribute('aria-label')).toBe(`Actions pour «${FINE}Budget${FINE}»`);
    expect(document.activeElement).toBe(screen.getByRole('menuitem', { name: 'Renommer' }));
  });

  it('a conversation hidden while its deletion waits does not come back among the hits', async () => {
    vi.useFakeTimers();
    const rechercherConversations = vi.fn(async () => [
      { sessionId: 'a', titre: 'Été à Lyon', extrait: 'un été chaud' }, { sessionId: 'z', titre: 'Autre', extrait: 'été indien' },
    ]);
    monter(<ListeConversations {...props({ masquees: new Set(['a']) })} />, { client: { rechercherConversations } });
    await avancer(0);
    fireEvent.change(screen.getByLabelText('Chercher une conversation'), { target: { value: 'été' } });
    await avancer(350);
    expect(rechercherConversations).toHaveBeenCalledExactlyOnceWith('été', false);
    expect(screen.getByText('été indien')).toBeDefined();
    expect(screen.queryByText('un été chaud')).toBeNull();
  });

  it.each([
    ['hidden in the recent view', 'recentes', ['b']],
    ['hidden in the archives', 'archivees', ['b']],
  ])('hits less the hidden set: %s', (_, vue, attendu) => {
    const hits = [{ sessionId: 'a' }, { sessionId: 'b' }];
    expect(resultatsAffiches(hits, [], [], vue, new Set(['a'])).map((h) => h.sessionId)).toEqual(attendu);
    expect(resultatsAffiches(hits, [], [], vue).map((h) => h.sessionId)).toEqual(['a', 'b']);
  });

  it('an action that ends does not free another conversation whose action still runs', async () => {
    const modif = enSuspens();
    monter(<ListeConversations {...props()} />, { client: { modifierConversation: modif.fn } });
    fireEvent.click(menuDe('Été à Lyon'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Épingler' }));
    fireEvent.click(menuDe('Budget'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Épingler' }));
    const ligne = (titre) => screen.getByRole('button', { name: new RegExp(`^${titre}`) });
    expect(ligne('Budget').disabled).toBe(true);
    await act(async () => modif.appels[0].ok({}));
    expect(ligne('Été à Lyon').disabled).toBe(false);
    expect(ligne('Budget').disabled).toBe(true);
    await act(async () => modif.appels[1].ok({}));
    expect(ligne('Budget').disabled).toBe(false);
  });

  it('an archived list that answers after a newer load does not replace it', async () => {
    const archives = enSuspens();
    const { rerender, container } = monter(<ListeConversations {...props()} />, { client: { listerArchivees: archives.fn } });
    await attendre();
    fireEvent.click(screen.getByRole('button', { name: 'Archivées' }));
    rerender(<ListeConversations {...props({ revision: 1 })} />);
    expect(archives.fn).toHaveBeenCalledTimes(2);
    await act(async () => archives.appels[1].ok([conv('n', 'Neuve')]));
    await act(async () => archives.appels[0].ok([conv('v', 'Vieille')]));
    expect(titresListe(container)).toEqual(['Neuve']);
  });
});

describe('main window', () => {
  it('a list that answers after a newer fetch does not replace it', async () => {
    const liste = enSuspens();
    const { container } = monter(<FenetrePrincipale />, { client: { conversations: liste.fn } });
    await attendre();
    fireEvent.change(screen.getByLabelText('Votre demande'), { target: { value: 'a' } });
    fireEvent.keyDown(screen.getByLabelText('Votre demande'), { key: 'Enter' });
    await attendre();
    act(() => appliquerEvenement({ run_id: 'r1', timestamp: 1000, event: 'run.completed', output: 'ok' }));
    await attendre();
    expect(liste.fn).toHaveBeenCalledTimes(2);
    await act(async () => liste.appels[1].ok([conv('s1', 'Après')]));
    await act(async () => liste.appels[0].ok([conv('s0', 'Avant')]));
    expect(titresListe(container)).toEqual(['Après']);
  });

  it('a deletion that went through stays out of the list when the refresh after it fails', async () => {
    vi.useFakeTimers();
    const conversations = vi.fn().mockResolvedValueOnce([conv('s1', 'Vacances'), conv('s2', 'Budget')]).mockRejectedValue('Hors ligne');
    const { p, container } = monter(<FenetrePrincipale />, { client: { conversations } });
    await avancer(0);
    fireEvent.click(menuDe('Vacances'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Supprimer…' }));
    fireEvent.click(screen.getByRole('button', { name: 'Supprimer' }));
    await avancer(8000);
    expect(p.supprimerConversation).toHaveBeenCalledExactlyOnceWith('s1');
    expect(conversations).toHaveBeenCalledTimes(2);
    expect(titresListe(container)).toEqual(['Budget']);
  });

  it('asked twice for the same conversation, one "Annuler" still stops the deletion', async () => {
    vi.useFakeTimers();
    const conversations = vi.fn(async () => [conv('s1', 'Vacances')]);
    const messages = vi.fn(async () => [{ role: 'user', contenu: 'Salut', horodatage: 1 }]);
    const { p, toast } = monter(<FenetrePrincipale />, { client: { conversations, messages } });
    await avancer(0);
    fireEvent.click(menuDe('Vacances'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Supprimer…' }));
    fireEvent.click(screen.getByRole('button', { name: 'Supprimer' }));
    const premiere = toast.mock.calls.at(-1)[2].action;
    // Opened again by another way (an approval's "Voir la conversation"), and deleted from the header.
    act(() => choisirConversation('s1'));
    await avancer(0);
    fireEvent.click(screen.getByRole('button', { name: 'Supprimer la conversation' }));
    fireEvent.click(screen.getByRole('button', { name: 'Supprimer' }));
    act(() => premiere.faire());
    await avancer(10_000);
    expect(p.supprimerConversation).not.toHaveBeenCalled();
  });
});

describe('the Lentille view', () => {
  const COEUR = [{ id: 'kelo', kind: 'core', label: 'Kelo', icon: null, state: 'idle', caption: '' }];

  it('one graph per view: created once, later changes go to it, a new variant makes a new one', () => {
    const marge = { bottom: 110 };
    const vue = (autres) => <VueLentille noeuds={[]} reduireAnimations sombre={false} hauteur={320} marge={marge} {...autres} />;
    const { container, rerender, unmount } = monter(vue());
    const avant = KeloGraph.create.mock.calls.length;
    expect(avant).toBeGreaterThan(0);
    const [hote, options] = KeloGraph.create.mock.calls.at(-1);
    expect(hote).toBe(container.querySelector('.lentille > .graphe'));
    expect(options).toEqual({
      variant: 'hero', theme: 'lens', labels: 'auto', background: false, status: false, chevron: false,
      reducedMotion: true, inset: marge, nodes: COEUR, phase: 'rest',
    });
    const premiere = KeloGraph.create.mock.results.at(-1).value;
    const noeuds = [...COEUR, { id: 'web', kind: 'agent', label: 'Web', icon: 'globe', state: 'acting', caption: '' }];
    rerender(vue({ noeuds, phase: 'executing', sombre: true, etiquettes: 'all', reduireAnimations: false }));
    expect(KeloGraph.create.mock.calls.length).toBe(avant);
    expect(premiere.setNodes).toHaveBeenCalledExactlyOnceWith(noeuds);
    expect(premiere.setPhase).toHaveBeenCalledExactlyOnceWith('executing');
    expect(premiere.setTheme).toHaveBeenCalledExactlyOnceWith('dark');
    expect(premiere.setReducedMotion).toHaveBeenCalledExactlyOnceWith(false);
    expect(premiere.setOptions).toHaveBeenCalledExactlyOnceWith({ labels: 'all', inset: marge });
    rerender(vue({ noeuds, variante: 'bar' }));
    expect(premiere.destroy).toHaveBeenCalledTimes(1);
    expect(KeloGraph.create.mock.calls.at(-1)[1]).toMatchObject({ variant: 'bar', chevron: true, nodes: noeuds });
    expect(container.firstChild.className).toBe('barre-activite');
    const seconde = KeloGraph.create.mock.results.at(-1).value;
    unmount();
    expect(seconde.destroy).toHaveBeenCalledTimes(1);
    // Registered once for the whole page, however many views were drawn.
    expect(KeloGraph.registerIcon.mock.calls.map(([nom]) => nom)).toEqual(ICONES_GRAPHE);
  });

  it('labels its picture; with a click handler the whole frame is a button', () => {
    const surClic = vi.fn();
    const { container } = monter(<VueLentille hauteur={460} statut="prêt" surClic={surClic} description="La Lentille : test" />);
    const cadre = container.firstChild;
    expect([cadre.className, cadre.style.height, cadre.getAttribute('role'), cadre.getAttribute('aria-label')])
      .toEqual(['lentille', '460px', 'button', 'La Lentille : test']);
    expect([...cadre.children].map((e) => e.className)).toEqual(['graphe', 'etat-lentille']);
    fireEvent.keyDown(cadre, { key: 'Enter' });
    fireEvent.click(cadre);
    expect(surClic).toHaveBeenCalledTimes(2);
    cleanup();
    monter(<VueLentille />);
    expect(screen.getByRole('img').getAttribute('aria-label')).toBe('La Lentille : ce que fait Kelo en ce moment');
    expect(screen.queryByRole('button')).toBeNull();
  });
});

describe('the Lentille page', () => {
  const entree = (i, runId) => ({ t: new Date(2026, 11, 15, 9, i).getTime(), type: 'outil', titre: `pas ${i}`, detail: null, etat: 'ok', runId });
  const titres = (container) => [...container.querySelectorAll('.journal .entree .corps p:first-child')].map((e) => e.textContent);

  it('before any run: the core alone, "prêt", and the whole journal\'s last eight entries', () => {
    remplacerJournal(Array.from({ length: 10 }, (_, i) => entree(i, i % 2 ? 'r0' : 'r9')));
    const { container } = monter(<PageLentille surPage={vi.fn()} />);
    expect(KeloGraph.create.mock.calls.at(-1)[1]).toMatchObject({ nodes: [expect.objectContaining({ id: 'kelo', kind: 'core' })], labels: 'auto' });
    expect(KeloGraph.create.mock.calls.at(-1)[1].nodes).toHaveLength(1);
    expect(container.querySelector('.etat-lentille').textContent).toBe(' prêt');
    expect(screen.getByRole('img').getAttribute('aria-label')).toBe('La Lentille : Kelo est prêt.');
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Activité récente');
    expect(titres(container)).toEqual(['pas 9', 'pas 8', 'pas 7', 'pas 6', 'pas 5', 'pas 4', 'pas 3', 'pas 2']);
    fireEvent.click(screen.getByRole('button', { name: 'Liste' }));
    const coeur = container.querySelector('.vue-liste .ligne');
    expect(coeur.textContent).toBe('KeloComprend, planifie, coordonne, rend compte.Disponible');
    expect(screen.getByText('Aucun agent mobilisé pour l’instant. Ils apparaissent ici dès que Kelo s’en sert.')).toBeDefined();
  });

  it('a run waiting for an approval: its agents, the banner to answer, and its own entries', () => {
    const surPage = vi.fn();
    remplacerJournal([entree(1, 'autre')]);
    act(() => {
      ouvrirTache('c1', 'r1', null);
      appliquerEvenement({ run_id: 'r1', timestamp: 1000, event: 'tool.started', tool: 'terminal', preview: 'ls' });
      appliquerEvenement({ run_id: 'r1', timestamp: 1001, event: 'approval.request', command: 'rm x' });
    });
    const { container } = monter(<PageLentille surPage={surPage} />);
    expect(KeloGraph.create.mock.calls.at(-1)[1].labels).toBe('all');
    expect(container.querySelector('.etat-lentille .vif-lueur').className).toBe('vif-lueur attente');
    expect(screen.getByRole('img').getAttribute('aria-label')).toBe(`La Lentille${NB}: Votre accord est attendu. 1 agents.`);
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Dernière tâche');
    expect(titres(container)).toEqual(['Votre accord est attendu', 'Terminal', 'Kelo commence une tâche']);
    fireEvent.click(screen.getByRole('button', { name: 'Liste' }));
    const lignes = [...container.querySelectorAll('.vue-liste .ligne')];
    expect(lignes.map((l) => [l.querySelector('.titre').textContent, l.querySelector('.pastille').textContent]))
      .toEqual([['Kelo', 'Au travail'], ['Terminal', 'Votre accord']]);
    expect(lignes[1].querySelector('.tuile').className).toBe('tuile humain');
    expect(container.querySelector('.bandeau.humain').textContent).toContain('Kelo attend votre réponse pour continuer.');
    fireEvent.click(screen.getByRole('button', { name: 'Répondre' }));
    fireEvent.click(screen.getByRole('button', { name: 'Tout le journal' }));
    expect(surPage.mock.calls).toEqual([['accords'], ['journal']]);
  });
});
