import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FenetrePrincipale } from '../src/ecrans/FenetrePrincipale.jsx';
import { ListeConversations } from '../src/ecrans/ListeConversations.jsx';
import { PageAccords } from '../src/ecrans/PageAccords.jsx';
import { TRANCHE, VueConversation, tranchesVisibles } from '../src/ecrans/VueConversation.jsx';
import { appliquerEvenement, choisirConversation, lire, ouvrirTache, reinitialiserDepot } from '../src/stores/depot.js';
import { PRETE, monter } from './aides/fenetre.jsx';

vi.mock('../src/graphe/KeloGraph.js', () => import('./aides/kelograph-factice.js'));

const NB = '\u00a0';
const FINE = '\u202f';
const ev = (event, champs = {}) => ({ run_id: 'r1', timestamp: 1000, event, ...champs });
const jouer = (...evenements) => act(() => evenements.forEach(appliquerEvenement));
const saisie = () => screen.getByLabelText('Votre demande');
const taper = (texte) => fireEvent.change(saisie(), { target: { value: texte } });
const entree = () => fireEvent.keyDown(saisie(), { key: 'Enter' });
const attendre = () => act(async () => {});
// Typeset texts hold narrow no-break spaces, which the default text normalizer does not fold.
const brut = { normalizer: (t) => t };

beforeEach(() => reinitialiserDepot());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('chat view', () => {
  const vue = <VueConversation surPage={() => {}} titre="Mon fil" surSupprimer={() => {}} />;

  it('shows the home, and a suggestion fills the box without sending', () => {
    const { p } = monter(vue);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Nouvelle conversation');
    expect(screen.getByText('Bonjour,')).toBeDefined();
    expect(screen.getByText(`Que puis-je faire pour vous${FINE}?`, brut)).toBeDefined();
    fireEvent.click(screen.getByRole('button', { name: 'Prépare un plan pour mon déménagement' }));
    expect(saisie().value).toBe('Prépare un plan pour mon déménagement');
    expect(p.envoyer).not.toHaveBeenCalled();
  });

  it('sends the trimmed request, shows the streamed answer, and ends the run', async () => {
    const { p, container } = monter(vue);
    taper('  Bonjour  ');
    entree();
    await attendre();
    expect(p.envoyer).toHaveBeenCalledExactlyOnceWith(null, 'Bonjour');
    expect(saisie().value).toBe('');
    expect(lire().courant).toBe('s1');
    expect(container.querySelector('.msg-moi').textContent).toBe('Bonjour');
    expect(screen.getByText('Je comprends votre demande…')).toBeDefined();
    jouer(ev('message.delta', { delta: 'Voici **le** ' }), ev('message.delta', { delta: 'plan' }));
    const riche = container.querySelector('.msg-kelo .texte-riche');
    expect(riche.textContent).toBe('Voici le plan');
    expect(riche.querySelector('strong').textContent).toBe('le');
    expect(riche.querySelector('.curseur-ecriture')).not.toBeNull();
    expect(screen.getByLabelText('Arrêter la tâche')).toBeDefined();
    jouer(ev('run.completed'));
    expect(riche.querySelector('.curseur-ecriture')).toBeNull();
    expect(screen.getByLabelText('Envoyer')).toBeDefined();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Mon fil');
  });

  it('a request typed during a run stays in the box; Shift+Enter does not send', async () => {
    const { p } = monter(vue);
    taper('un');
    entree();
    await attendre();
    taper('deux');
    entree();
    fireEvent.keyDown(saisie(), { key: 'Enter', shiftKey: true });
    await attendre();
    expect(p.envoyer).toHaveBeenCalledTimes(1);
    expect(saisie().value).toBe('deux');
    expect(saisie().placeholder).toBe('Kelo travaille… vous pourrez répondre ensuite');
    jouer(ev('run.completed', { output: 'Fini' }));
    fireEvent.click(screen.getByLabelText('Envoyer'));
    await attendre();
    expect(p.envoyer).toHaveBeenLastCalledWith('s1', 'deux');
  });

  it('an unreachable agent leaves the message and a failure card; nothing is retried', async () => {
    const { p, container } = monter(vue, { client: { envoyer: vi.fn(async () => { throw 'Kelo ne répond pas sur cet ordinateur (refus).'; }) } });
    taper('Bonjour');
    entree();
    await attendre();
    expect(container.querySelector('.msg-moi').textContent).toBe('Bonjour');
    const carte = screen.getByRole('alert');
    expect(carte.textContent).toBe(`Je n’ai pas pu transmettre votre demande${NB}: Kelo ne répond pas sur cet ordinateur (refus).`);
    expect(p.envoyer).toHaveBeenCalledTimes(1);
  });

  it('stops the run from the header; a failed stop shows its text', async () => {
    const { p, toast } = monter(vue, { client: { arreterTache: vi.fn().mockResolvedValueOnce(null).mockRejectedValueOnce('Tâche inconnue.') } });
    taper('x');
    entree();
    await attendre();
    fireEvent.click(screen.getByRole('button', { name: /Arrêter$/ }));
    await attendre();
    expect(p.arreterTache).toHaveBeenCalledWith('r1');
    fireEvent.click(screen.getByLabelText('Arrêter la tâche'));
    await attendre();
    expect(toast).toHaveBeenCalledWith('Tâche inconnue.', true);
    jouer(ev('run.cancelled'));
    expect(screen.getByText('Tâche arrêtée à votre demande.')).toBeDefined();
    expect(screen.queryByRole('button', { name: /Arrêter$/ })).toBeNull();
  });

  it('answers an approval; a failed answer says so and gives the buttons back', async () => {
    const repondreAccord = vi.fn().mockRejectedValueOnce('Hors ligne').mockResolvedValue(null);
    const { p, toast } = monter(vue, { client: { repondreAccord } });
    taper('nettoie');
    entree();
    await attendre();
    jouer(ev('tool.started', { tool: 'terminal', preview: 'rm -rf build' }),
      ev('approval.request', { command: 'rm -rf build', description: 'recursive delete', request_id: 'q1', choices: ['once', 'deny'] }));
    const carte = screen.getByRole('group', { name: 'Votre accord est attendu' });
    expect(within(carte).getByText('rm -rf build').tagName).toBe('PRE');
    expect(carte.textContent).toContain(`Pourquoi je vous demande${NB}: suppression de fichiers et de dossiers entiers.`);
    expect(within(carte).queryByText('Autres choix')).toBeNull();
    const une = within(carte).getByRole('button', { name: 'Autoriser une fois' });
    fireEvent.click(une);
    expect(une.disabled).toBe(true);
    await attendre();
    expect(toast).toHaveBeenCalledWith(`Ma réponse n’est pas passée${NB}: Hors ligne`, true);
    expect(une.disabled).toBe(false);
    expect(lire().accords[0].statut).toBe('attente');
    fireEvent.click(une);
    await attendre();
    expect(p.repondreAccord).toHaveBeenLastCalledWith('r1', 'once', 'q1');
    expect(screen.getByRole('group', { name: 'Accord' }).textContent).toContain('Autorisé une fois');
    expect(lire().taches.r1.statut).toBe('en-cours');
  });

  it('offers the further choices when the approval has them', async () => {
    const { p } = monter(vue);
    taper('x');
    entree();
    await attendre();
    jouer(ev('approval.request', { description: 'écrire un fichier' }));
    fireEvent.click(screen.getByRole('button', { name: 'Autres choix' }));
    expect(screen.getByRole('button', { name: 'Moins de choix' })).toBeDefined();
    fireEvent.click(screen.getByRole('button', { name: 'Toujours autoriser ce type de commande' }));
    await attendre();
    expect(p.repondreAccord).toHaveBeenCalledWith('r1', 'always', null);
    expect(screen.getByRole('group', { name: 'Accord' }).textContent).toContain('Toujours autorisé');
  });

  it('an answer reported with an empty choice closes the approval and the run goes on', async () => {
    monter(vue);
    taper('x');
    entree();
    await attendre();
    jouer(ev('approval.request', { command: 'ls' }), ev('approval.responded', { choice: '' }));
    expect(lire().taches.r1.statut).toBe('en-cours');
    expect(screen.getByRole('group', { name: 'Accord' }).textContent).toContain('Autorisé une fois');
    expect(saisie().placeholder).toBe('Kelo travaille… vous pourrez répondre ensuite');
  });

  it('a failed run with a null error shows the default card, never "null"', async () => {
    const { container } = monter(vue);
    taper('x');
    entree();
    await attendre();
    jouer(ev('run.failed', { error: null }));
    expect(screen.getByRole('alert').textContent).toBe('La tâche n’a pas abouti.');
    expect(container.textContent).not.toContain('null');
  });

  it('holds a request while the conversation is read back, then sends it below the history', async () => {
    let rendre;
    const messages = vi.fn(() => new Promise((r) => { rendre = r; }));
    const { p, container } = monter(vue, { client: { messages } });
    act(() => choisirConversation('s9'));
    await attendre();
    expect(container.querySelector('.fil').getAttribute('aria-busy')).toBe('true');
    taper('Et ensuite ?');
    entree();
    fireEvent.click(screen.getByLabelText('Envoyer'));
    await attendre();
    expect(p.envoyer).not.toHaveBeenCalled();
    expect(saisie().value).toBe('Et ensuite ?');
    await act(async () => rendre([{ role: 'user', contenu: 'Salut', horodatage: 1 }, { role: 'assistant', contenu: 'Bonjour', horodatage: 2 }]));
    expect(container.querySelector('.fil').hasAttribute('aria-busy')).toBe(false);
    entree();
    await attendre();
    expect(p.envoyer).toHaveBeenCalledExactlyOnceWith('s9', 'Et ensuite ?');
    expect([...container.querySelectorAll('.msg-moi')].map((m) => m.textContent)).toEqual(['Salut', 'Et ensuite ?']);
  });

  it('reads a conversation back once; a failed read is not retried in a loop', async () => {
    const messages = vi.fn().mockRejectedValueOnce('Conversation introuvable.').mockResolvedValue([
      { role: 'user', contenu: 'Salut', horodatage: 1 }, { role: 'assistant', contenu: 'Bonjour *toi*', horodatage: 2 },
    ]);
    const { toast, container } = monter(vue, { client: { messages } });
    act(() => choisirConversation('s9'));
    await attendre();
    await attendre();
    expect(messages).toHaveBeenCalledExactlyOnceWith('s9');
    expect(toast).toHaveBeenCalledExactlyOnceWith('Conversation introuvable.', true);
    act(() => appliquerEvenement({ run_id: 'ailleurs', event: 'message.delta' }));
    await attendre();
    expect(messages).toHaveBeenCalledTimes(1);
    act(() => choisirConversation('s8'));
    await attendre();
    act(() => choisirConversation('s9'));
    await attendre();
    expect(messages).toHaveBeenLastCalledWith('s9');
    expect(container.querySelector('.msg-kelo em').textContent).toBe('toi');
    const appels = messages.mock.calls.length;
    act(() => choisirConversation('s8'));
    act(() => choisirConversation('s9'));
    await attendre();
    expect(messages.mock.calls.filter(([id]) => id === 's9')).toHaveLength(2);
    expect(messages.mock.calls.length).toBe(appels);
  });

  it('an opened thread goes straight to its end; a growing one slides there', async () => {
    const defiler = vi.fn();
    Element.prototype.scrollIntoView = defiler;
    const image = () => act(() => new Promise((r) => requestAnimationFrame(r)));
    try {
      const messages = vi.fn(async () => [
        { role: 'user', contenu: 'Salut', horodatage: 1 }, { role: 'assistant', contenu: 'Bonjour', horodatage: 2 },
      ]);
      monter(vue, { client: { messages }, reduire: false });
      act(() => choisirConversation('s9'));
      await attendre();
      await image();
      expect(defiler).toHaveBeenLastCalledWith({ block: 'end', behavior: 'auto' });
      expect(defiler.mock.calls.every(([o]) => o.behavior === 'auto')).toBe(true);
      act(() => ouvrirTache('s9', 'r1', 's9'));
      jouer(ev('message.delta', { delta: 'Voici' }));
      await image();
      expect(defiler).toHaveBeenLastCalledWith({ block: 'end', behavior: 'smooth' });
    } finally {
      delete Element.prototype.scrollIntoView;
    }
  });

  it.each([
    [50, 15, [[2, 35, 45], [3, 45, 50]]],
    [50, 30, [[1, 20, 30], [2, 30, 45], [3, 45, 50]]],
    [20, 45, [[0, 0, 15], [1, 15, 20]]],
    [30, 15, [[1, 15, 30]]],
    [0, 15, []],
  ])('a thread of %i shown to %i goes in boxes cut at multiples of the slice', (n, limite, attendu) => {
    expect(TRANCHE).toBe(15);
    const fil = Array.from({ length: n }, (_, i) => ({ id: `e${i}` }));
    const tranches = tranchesVisibles(fil, limite);
    expect(tranches.map((t) => [t.cle, fil.indexOf(t.elements[0]), fil.indexOf(t.elements.at(-1)) + 1])).toEqual(attendu);
    expect(tranches.flatMap((t) => t.elements)).toEqual(fil.slice(-limite));
  });

  // jsdom lays nothing out: the thread's box is given the heights a window would have.
  const hauteurs = (defile, visible) => {
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(function hauteur() {
      return this.classList.contains('fil') ? defile() : 0;
    });
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function hauteur() {
      return this.classList.contains('fil') ? visible : 0;
    });
  };

  it('slices too short to fill a tall window are followed by older ones until the thread can scroll', async () => {
    const messages = vi.fn(async () => Array.from({ length: 100 }, (_, i) => ({ role: 'user', contenu: `m${i}`, horodatage: i + 1 })));
    const { container } = monter(vue, { client: { messages } });
    // 40 px a message, 1,200 px to show.
    hauteurs(() => container.querySelectorAll('.msg-moi').length * 40, 1200);
    try {
      act(() => choisirConversation('s9'));
      await attendre();
      // 40 messages make 400 px to scroll: the first multiple of the slice from there is 45.
      expect(TRANCHE).toBe(15);
      expect(container.querySelectorAll('.msg-moi')).toHaveLength(45);
    } finally {
      vi.restoreAllMocks();
    }
  });

  it('a long thread shows its last slice, older ones as the user nears the top, and keeps what it drew', async () => {
    hauteurs(() => 5000, 600);
    const messages = vi.fn(async () => Array.from({ length: 100 }, (_, i) => (
      { role: i % 2 ? 'assistant' : 'user', contenu: `message ${i}`, horodatage: i + 1 })));
    const { container } = monter(vue, { client: { messages } });
    act(() => choisirConversation('s9'));
    await attendre();
    const textes = () => [...container.querySelectorAll('.msg-moi, .msg-kelo .texte-riche')].map((e) => e.textContent);
    const derniers = (n) => Array.from({ length: n }, (_, i) => `message ${100 - n + i}`);
    expect(textes()).toEqual(derniers(TRANCHE));
    const dernier = container.querySelector('.tranche:last-child .msg-kelo');
    const fil = container.querySelector('.fil');
    fil.scrollTop = 0;
    fireEvent.scroll(fil);
    await attendre();
    expect(textes()).toEqual(derniers(2 * TRANCHE));
    expect(container.querySelector('.tranche:last-child .msg-kelo')).toBe(dernier);
    for (let i = 0; i < 10 && textes().length < 100; i += 1) {
      fireEvent.scroll(fil);
      await attendre();
    }
    expect(textes()).toEqual(derniers(100));
    vi.restoreAllMocks();
  });

  it('a stopped gateway disables the box and shows the banner above it', async () => {
    const { changerEtat } = monter(vue);
    taper('x');
    entree();
    await attendre();
    jouer(ev('run.completed', { output: 'ok' }));
    changerEtat({ ...PRETE, passerelle: { statut: 'arretee', message: null } });
    expect(saisie().disabled).toBe(true);
    expect(saisie().placeholder).toBe('Kelo est à l’arrêt');
    expect(screen.getByText('Kelo est à l’arrêt.')).toBeDefined();
    expect(screen.getByRole('button', { name: 'Démarrer Kelo' })).toBeDefined();
  });

  it('opens links through the opener, never by navigation', async () => {
    const { p } = monter(vue);
    taper('x');
    entree();
    await attendre();
    jouer(ev('message.delta', { delta: 'Voir https://exemple.fr/doc.' }), ev('run.completed'));
    fireEvent.click(screen.getByRole('link', { name: 'https://exemple.fr/doc' }));
    expect(p.ouvrir).toHaveBeenCalledWith('lien', 'https://exemple.fr/doc');
  });
});

const conv = (id, titre, autres = {}) => ({ id, titre, apercu: '', debut: 1, derniere: 1_700_000_000, messages: 2, source: 'desktop', epinglee: false, archivee: false, ...autres });

describe('conversation list', () => {
  const props = (autres = {}) => ({
    conversations: [conv('a', 'Été à Lyon'), conv('b', 'Budget', { epinglee: true })],
    ouverte: 'a', masquees: new Set(), revision: 0, surOuvrir: vi.fn(), surRafraichir: vi.fn(async () => {}), surSupprimer: vi.fn(), ...autres,
  });

  it('filters as the user types and asks the agent once, 350 ms after the last key', async () => {
    vi.useFakeTimers();
    const rechercherConversations = vi.fn(async () => [
      { sessionId: 'a', titre: 'Été à Lyon', extrait: 'déjà listé' }, { sessionId: 'z', titre: null, extrait: 'dans un message' },
    ]);
    monter(<ListeConversations {...props()} />, { client: { rechercherConversations } });
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    const champ = screen.getByLabelText('Chercher une conversation');
    fireEvent.change(champ, { target: { value: 'e' } });
    fireEvent.change(champ, { target: { value: 'et' } });
    fireEvent.change(champ, { target: { value: 'ete' } });
    expect(screen.getAllByRole('button', { name: /^Été à Lyon/ })).toHaveLength(1);
    expect(screen.queryByText('Budget')).toBeNull();
    await act(async () => { await vi.advanceTimersByTimeAsync(349); });
    expect(rechercherConversations).not.toHaveBeenCalled();
    await act(async () => { await vi.advanceTimersByTimeAsync(1); });
    expect(rechercherConversations).toHaveBeenCalledExactlyOnceWith('ete', false);
    expect(screen.getByText('Dans les messages')).toBeDefined();
    expect(screen.queryByText('déjà listé')).toBeNull();
    expect(screen.getByText('dans un message')).toBeDefined();
  });

  it('renames in place; a rename to the same title or to spaces sends nothing', async () => {
    const { p, toast } = monter(<ListeConversations {...props()} />);
    const renommer = async (valeur, touche = 'Enter') => {
      fireEvent.click(screen.getByLabelText(`Actions pour «${FINE}Été à Lyon${FINE}»`, brut));
      fireEvent.click(screen.getByRole('menuitem', { name: 'Renommer' }));
      const champ = screen.getByLabelText('Nouveau titre de la conversation');
      expect(champ.value).toBe('Été à Lyon');
      fireEvent.change(champ, { target: { value: valeur } });
      fireEvent.keyDown(champ, { key: touche });
      fireEvent.blur(champ);
      await attendre();
    };
    await renommer('Été à Lyon');
    await renommer('   ');
    await renommer('Autre', 'Escape');
    expect(p.modifierConversation).not.toHaveBeenCalled();
    await renommer(' Vacances ');
    expect(p.modifierConversation).toHaveBeenCalledExactlyOnceWith('a', { titre: 'Vacances' });
    expect(toast).toHaveBeenCalledWith('Conversation renommée.', false, {});
  });

  it('archiving a pinned conversation unpins it; its "Annuler" pins it again', async () => {
    const { p, toast } = monter(<ListeConversations {...props()} />);
    fireEvent.click(screen.getByLabelText(`Actions pour «${FINE}Budget${FINE}»`, brut));
    const menu = screen.getByRole('menu');
    expect(within(menu).getAllByRole('menuitem').map((b) => b.textContent))
      .toEqual(['Renommer', 'Ne plus épingler', 'Archiver', 'Exporter en Markdown', 'Exporter en JSON', 'Supprimer…']);
    expect(document.activeElement.textContent).toBe('Renommer');
    fireEvent.click(within(menu).getByRole('menuitem', { name: 'Archiver' }));
    await attendre();
    expect(p.modifierConversation).toHaveBeenCalledWith('b', { archivee: true, epinglee: false });
    expect(p.listerArchivees).toHaveBeenCalled();
    const [texte, erreur, { action }] = toast.mock.calls.at(-1);
    expect([texte, erreur, action.libelle]).toEqual(['Conversation archivée.', false, 'Annuler']);
    await act(async () => action.faire());
    expect(p.modifierConversation).toHaveBeenLastCalledWith('b', { archivee: false, epinglee: true });
    expect(toast).toHaveBeenCalledTimes(1);
  });

  it('exports and offers to show the file', async () => {
    const { p, toast } = monter(<ListeConversations {...props()} />);
    fireEvent.click(screen.getByLabelText(`Actions pour «${FINE}Budget${FINE}»`, brut));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Exporter en JSON' }));
    await attendre();
    expect(p.exporterConversation).toHaveBeenCalledWith('b', 'json');
    const [texte, , { action }] = toast.mock.calls.at(-1);
    expect(texte).toBe(`Exportée dans «${FINE}Téléchargements${FINE}»${NB}: c.md`);
    action.faire();
    expect(p.ouvrir).toHaveBeenCalledWith('fichier', '/home/moi/Téléchargements/c.md');
  });

  it('the menu closes on Escape and on a press outside', () => {
    monter(<ListeConversations {...props()} />);
    const bouton = screen.getByLabelText(`Actions pour «${FINE}Budget${FINE}»`, brut);
    fireEvent.click(bouton);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(bouton);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(bouton);
    fireEvent.click(bouton);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('the archives view loads its list, says when empty, and notes what the agent cannot list', async () => {
    const { p } = monter(<ListeConversations {...props()} />, {
      client: { capacitesConversations: vi.fn(async () => ({ recherche: false, archivees: false })) },
    });
    await attendre();
    fireEvent.click(screen.getByRole('button', { name: 'Archivées' }));
    expect(screen.getByText('Chargement…')).toBeDefined();
    await attendre();
    expect(p.listerArchivees).toHaveBeenCalledTimes(1);
    expect(screen.getByText('Aucune conversation archivée.')).toBeDefined();
    expect(screen.getByText(/Ce Kelo ne liste pas lui-même ses archives/)).toBeDefined();
    expect(screen.getByPlaceholderText('Chercher dans les archivées')).toBeDefined();
  });
});

describe('main window', () => {
  it('starts a stopped gateway once, and shows two waiting approvals in the side bar', async () => {
    const arretee = { ...PRETE, passerelle: { statut: 'arretee', message: null } };
    const { p, changerEtat } = monter(<FenetrePrincipale />, { etat: arretee });
    await attendre();
    expect(p.demarrerPasserelle).toHaveBeenCalledTimes(1);
    changerEtat(PRETE);
    changerEtat(arretee);
    await attendre();
    expect(p.demarrerPasserelle).toHaveBeenCalledTimes(1);
    changerEtat(PRETE);
    await attendre();
    taper('a');
    entree();
    await attendre();
    jouer(ev('approval.request', { command: 'a' }), ev('approval.request', { command: 'b' }));
    expect(screen.getByTitle('État de Kelo').textContent).toBe('Votre accord est attendu');
    expect(screen.getByLabelText('2 en attente').textContent).toBe('2');
  });

  it('fetches the list when the gateway is ready and after each run', async () => {
    const { p, changerEtat } = monter(<FenetrePrincipale />, { etat: { ...PRETE, passerelle: { statut: 'demarrage' } } });
    await attendre();
    expect(p.conversations).not.toHaveBeenCalled();
    changerEtat(PRETE);
    await attendre();
    expect(p.conversations).toHaveBeenCalledTimes(1);
    taper('a');
    entree();
    await attendre();
    jouer(ev('run.completed', { output: 'ok' }));
    await attendre();
    expect(p.conversations).toHaveBeenCalledTimes(2);
  });

  it('deleting the open conversation opens a new one; "Annuler" within 8 s deletes nothing', async () => {
    vi.useFakeTimers();
    const conversations = vi.fn(async () => [conv('s1', 'Vacances')]);
    const { p, toast } = monter(<FenetrePrincipale />, { client: { conversations } });
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    fireEvent.click(screen.getByRole('button', { name: /^Vacances/ }));
    expect(lire().courant).toBe('s1');
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    fireEvent.click(screen.getByLabelText(`Actions pour «${FINE}Vacances${FINE}»`, brut));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Supprimer…' }));
    const dialogue = screen.getByRole('dialog', { name: 'Supprimer la conversation' });
    expect(within(dialogue).getByRole('heading').textContent).toBe(`Supprimer «${FINE}Vacances${FINE}»${FINE}?`);
    expect(document.activeElement.textContent).toBe('Annuler');
    fireEvent.click(within(dialogue).getByRole('button', { name: 'Supprimer' }));
    expect(lire().courant).toMatch(/^nouvelle-/);
    expect(screen.queryByRole('button', { name: /^Vacances/ })).toBeNull();
    const [texte, , options] = toast.mock.calls.at(-1);
    expect(texte).toBe(`Conversation «${FINE}Vacances${FINE}» supprimée.`);
    expect(options.duree).toBe(8000);
    await act(async () => { await vi.advanceTimersByTimeAsync(7000); });
    act(() => options.action.faire());
    expect(screen.getByRole('button', { name: /^Vacances/ })).toBeDefined();
    await act(async () => { await vi.advanceTimersByTimeAsync(5000); });
    expect(p.supprimerConversation).not.toHaveBeenCalled();

    fireEvent.click(screen.getByLabelText(`Actions pour «${FINE}Vacances${FINE}»`, brut));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Supprimer…' }));
    fireEvent.click(screen.getByRole('button', { name: 'Supprimer' }));
    await act(async () => { await vi.advanceTimersByTimeAsync(8000); });
    expect(p.supprimerConversation).toHaveBeenCalledExactlyOnceWith('s1');
  });

  it('Ctrl+, shows the settings and Ctrl+n a new conversation', () => {
    monter(<FenetrePrincipale />);
    fireEvent.keyDown(window, { key: ',', ctrlKey: true });
    expect(screen.getByRole('button', { name: 'Réglages' }).getAttribute('aria-current')).toBe('page');
    const avant = lire().courant;
    fireEvent.keyDown(window, { key: 'n', ctrlKey: true });
    expect(screen.getByRole('button', { name: 'Conversation' }).getAttribute('aria-current')).toBe('page');
    expect(lire().courant).not.toBe(avant);
  });
});

describe('approvals page', () => {
  it('"Jamais" asks first; "Annuler" writes nothing; "Confirmer" writes "off"', async () => {
    const { p, toast } = monter(<PageAccords surPage={() => {}} />);
    expect(screen.getByText('Aucun accord en attente.')).toBeDefined();
    expect(screen.getByRole('radio', { name: /À chaque action sensible/ }).getAttribute('aria-checked')).toBe('true');
    fireEvent.click(screen.getByRole('radio', { name: /Jamais/ }));
    expect(screen.getByText('Kelo pourra supprimer, envoyer ou installer sans vous demander.')).toBeDefined();
    fireEvent.click(screen.getByRole('button', { name: 'Annuler' }));
    expect(p.ecrireModeAccords).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('radio', { name: /Jamais/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Confirmer' }));
    await attendre();
    expect(p.ecrireModeAccords).toHaveBeenCalledExactlyOnceWith('off');
    expect(toast).toHaveBeenCalledWith('Kelo n’attendra plus votre accord.');
    fireEvent.click(screen.getByRole('radio', { name: /Seulement en cas de doute/ }));
    await attendre();
    expect(p.ecrireModeAccords).toHaveBeenLastCalledWith('smart');
    expect(toast).toHaveBeenLastCalledWith('C’est noté.');
  });

  it('a refused mode shows its error; three waiting approvals each lead to their conversation', async () => {
    const surPage = vi.fn();
    const { toast } = monter(<PageAccords surPage={surPage} />, {
      client: { ecrireModeAccords: vi.fn(async () => { throw 'Kelo tourne sur votre serveur.'; }) },
    });
    fireEvent.click(screen.getByRole('radio', { name: /Seulement en cas de doute/ }));
    await attendre();
    expect(toast).toHaveBeenCalledWith('Kelo tourne sur votre serveur.', true);
    act(() => ouvrirTache('c1', 'r1', null));
    jouer(ev('approval.request', { command: 'a' }), ev('approval.request', { command: 'b' }), ev('approval.request', { command: 'c' }));
    expect(screen.getByRole('heading', { name: '3 accords attendus' })).toBeDefined();
    const voir = screen.getAllByRole('button', { name: 'Voir la conversation' });
    expect(voir).toHaveLength(3);
    fireEvent.click(voir[1]);
    expect(lire().courant).toBe('c1');
    expect(surPage).toHaveBeenCalledWith('conversation');
  });
});
