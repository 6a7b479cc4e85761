import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ContexteKelo } from '../src/contexte/ContexteKelo.jsx';
import { CarteAccord } from '../src/ecrans/CarteAccord.jsx';
import { commandeVisible } from '../src/ecrans/conversation.js';
import { PageAccords } from '../src/ecrans/PageAccords.jsx';
import { PageJournal } from '../src/ecrans/PageJournal.jsx';
import { VueConversation } from '../src/ecrans/VueConversation.jsx';
import { appliquerEvenement, ouvrirTache, reinitialiserDepot, remplacerJournal } from '../src/stores/depot.js';
import { heureCourte } from '../src/texte/typographie.js';
import { monter } from './aides/fenetre.jsx';

vi.mock('../src/graphe/KeloGraph.js', () => import('./aides/kelograph-factice.js'));

const NB = '\u00a0';
const ev = (event, champs = {}) => ({ run_id: 'r1', timestamp: 1000, event, ...champs });
const jouer = (...evenements) => act(() => evenements.forEach(appliquerEvenement));
const saisie = () => screen.getByLabelText('Votre demande');
const attendre = () => act(async () => {});
// Typeset texts hold no-break spaces, which the default text normalizer folds.
const brut = { normalizer: (t) => t };

beforeEach(() => reinitialiserDepot());
afterEach(cleanup);

describe('chat view', () => {
  const vue = <VueConversation surPage={() => {}} titre="Mon fil" surSupprimer={() => {}} />;

  it('the Enter that confirms an input-method composition does not send', async () => {
    const { p } = monter(vue);
    fireEvent.change(saisie(), { target: { value: 'にほん' } });
    fireEvent.keyDown(saisie(), { key: 'Enter', keyCode: 229 });
    fireEvent.keyDown(saisie(), { key: 'Enter', isComposing: true });
    await attendre();
    expect(p.envoyer).not.toHaveBeenCalled();
    expect(saisie().value).toBe('にほん');
    fireEvent.keyDown(saisie(), { key: 'Enter', keyCode: 13 });
    await attendre();
    expect(p.envoyer).toHaveBeenCalledExactlyOnceWith(null, 'にほん');
  });

  it.each([['toString', 'Autorisé une fois'], ['session', 'Autorisé jusqu’à la fin de cette tâche'], ['deny', 'Refusé']])(
    'an approval the agent reports answered with %j reads %j', async (choix, libelle) => {
      monter(vue);
      fireEvent.change(saisie(), { target: { value: 'x' } });
      fireEvent.keyDown(saisie(), { key: 'Enter' });
      await attendre();
      jouer(ev('approval.request', { command: 'ls' }), ev('approval.responded', { choice: choix }));
      expect(screen.getByRole('group', { name: 'Accord' }).querySelector('.t-fort').textContent).toBe(libelle);
    },
  );

  it('the Lentille unfolds from its bar and folds again when the run waits for an approval', async () => {
    monter(vue);
    fireEvent.change(saisie(), { target: { value: 'x' } });
    fireEvent.keyDown(saisie(), { key: 'Enter' });
    await attendre();
    fireEvent.click(screen.getByRole('button', { name: 'Je comprends votre demande…. Déplier la Lentille' }));
    expect(screen.getByRole('img', { name: 'La Lentille : Je comprends votre demande…' })).toBeDefined();
    jouer(ev('approval.request', { command: 'ls' }));
    expect(screen.queryByRole('button', { name: 'Replier la Lentille' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Votre accord est attendu. Déplier la Lentille' })).toBeDefined();
  });
});

describe('activity group', () => {
  const vue = <VueConversation surPage={() => {}} titre="Mon fil" surSupprimer={() => {}} />;

  it('shows its running items whatever the fold, then folds into a count of what was done', async () => {
    const { container } = monter(vue);
    fireEvent.change(saisie(), { target: { value: 'x' } });
    fireEvent.keyDown(saisie(), { key: 'Enter' });
    await attendre();
    jouer(
      ev('tool.started', { tool: 'terminal', preview: 'ls -la', timestamp: 1000 }),
      ev('tool.started', { tool: 'read_file', preview: 'a.txt', timestamp: 1001 }),
    );
    const entete = () => container.querySelector('.activites-entete');
    expect(entete().textContent).toBe('Lecture d’un fichier · a.txt');
    expect(entete().querySelector('.anneau.tourne.c-kelo')).not.toBeNull();
    expect(screen.getAllByRole('img', { name: 'en cours' })).toHaveLength(2);
    jouer(
      ev('tool.completed', { tool: 'terminal', preview: 'total 0', timestamp: 1003.2 }),
      ev('tool.completed', { tool: 'read_file', error: true, preview: 'introuvable', timestamp: 1001.2 }),
    );
    expect(entete().textContent).toBe('Kelo a effectué 2 actions dont 1 en échec');
    expect(container.querySelector('.activite')).toBeNull();
    fireEvent.click(entete());
    const lignes = [...container.querySelectorAll('.activite')];
    expect(lignes.map((l) => l.querySelector('.corps').textContent)).toEqual(['Terminal ls -la', 'Lecture d’un fichier a.txt']);
    expect(lignes[0].querySelector('.corps').title).toBe('total 0');
    expect(lignes[0].textContent).toContain('3 s');
    expect(lignes[0].querySelector('.c-fait')).not.toBeNull();
    expect(lignes[1].textContent).toContain(heureCourte(1001000));
    expect(lignes.map((l) => l.querySelector('[aria-label="Lire à voix haute"]') !== null)).toEqual([true, true]);
    expect(lignes[1].querySelector('.tuile.erreur')).not.toBeNull();
    expect(lignes[1].querySelector('.c-erreur')).not.toBeNull();
  });
});

describe('a command waiting for approval', () => {
  it.each([
    ['plain text stays as it is, new lines and tabs too', 'ls -la\n\tcd ~', 'ls -la\n\tcd ~'],
    ['a right-to-left override is shown by its code', 'echo \u202Etxt.exe', 'echo ⟨U+202E⟩txt.exe'],
    ['isolates, marks and zero-width characters', 'a\u2066b\u200Bc\u200Fd\uFEFFe', 'a⟨U+2066⟩b⟨U+200B⟩c⟨U+200F⟩d⟨U+FEFF⟩e'],
    ['terminal control characters', 'rm\u001b[2K\u0008x', 'rm⟨U+001B⟩[2K⟨U+0008⟩x'],
    ['accents and other scripts are not touched', 'mkdir Été_日本', 'mkdir Été_日本'],
  ])('%s', (_, commande, montre) => {
    expect(commandeVisible(commande)).toBe(montre);
  });

  it('the card shows the command with its hidden characters made visible, waiting and answered', () => {
    const accord = { id: 'a1', runId: 'r1', statut: 'attente', commande: 'rm -rf \u202E~/fdp', t: 1000 };
    const { container, rerender } = monter(<CarteAccord accord={accord} />);
    expect(container.querySelector('pre.commande').textContent).toBe('rm -rf ⟨U+202E⟩~/fdp');
    rerender(
      <ContexteKelo.Provider value={{ p: {}, toast: vi.fn() }}>
        <CarteAccord accord={{ ...accord, statut: 'refuse', choixFait: 'deny' }} />
      </ContexteKelo.Provider>,
    );
    expect(container.querySelector('.apercu').textContent).toContain('rm -rf ⟨U+202E⟩~/fdp');
  });
});

describe('approvals page', () => {
  it('lists the last 30 answers, newest first, each on one line with its time and command', () => {
    act(() => {
      for (let i = 1; i <= 32; i += 1) {
        const runId = `r${i}`;
        ouvrirTache('c1', runId, null);
        appliquerEvenement({ run_id: runId, timestamp: 1000 + i, event: 'approval.request', command: `cmd ${i}` });
        appliquerEvenement(i === 32
          ? { run_id: runId, timestamp: 2000, event: 'run.completed' }
          : { run_id: runId, timestamp: 2000, event: 'approval.responded', choice: i % 2 ? 'deny' : 'always' });
      }
    });
    monter(<PageAccords surPage={() => {}} />);
    expect(screen.getByText('Aucun accord en attente.')).toBeDefined();
    const section = screen.getByRole('heading', { name: 'Réponses récentes' }).closest('section');
    const cartes = within(section).getAllByRole('group', { name: 'Accord' });
    expect(cartes).toHaveLength(30);
    const ligne = (carte) => [carte.querySelector('.t-fort').textContent, carte.querySelector('.apercu').textContent];
    const heure = (i) => heureCourte((1000 + i) * 1000).replace(' h', '\u00a0h');
    expect(ligne(cartes[0])).toEqual(['Demande close sans réponse', `${heure(32)} · cmd 32`]);
    expect(ligne(cartes[1])).toEqual(['Refusé', `${heure(31)} · cmd 31`]);
    expect(cartes[1].querySelector('.tuile.erreur')).not.toBeNull();
    expect(ligne(cartes[2])).toEqual(['Toujours autorisé', `${heure(30)} · cmd 30`]);
    expect(cartes[2].querySelector('.tuile.fait')).not.toBeNull();
    expect(ligne(cartes[29])[1]).toBe(`${heure(3)} · cmd 3`);
  });
});

describe('journal page', () => {
  const aujourdhui = (h) => new Date(new Date().setHours(h, 5, 0, 0)).getTime();

  it('filters by kind, sets tool details in the monospace font, and says when nothing passes', () => {
    act(() => remplacerJournal([
      { t: aujourdhui(9), type: 'outil', titre: 'Terminal', detail: 'ls -la', etat: 'kelo' },
      { t: aujourdhui(10), type: 'accord', titre: 'Votre accord est attendu', detail: 'rm x', etat: 'attente' },
    ]));
    const { container } = monter(<PageJournal />);
    const puces = within(screen.getByRole('group', { name: 'Filtrer le journal' })).getAllByRole('button');
    expect(puces.map((b) => [b.textContent, b.getAttribute('aria-pressed')])).toEqual([
      ['Tout', 'true'], ['Tâches', 'false'], ['Actions', 'false'], ['Assistants', 'false'], ['Accords', 'false'], ['Échecs', 'false']]);
    expect([...container.querySelectorAll('.entree .corps > p:first-child')].map((p) => p.textContent))
      .toEqual(['Votre accord est attendu', 'Terminal']);
    expect(screen.getByText('Votre accord est attendu').className).toBe('c-humain');
    expect(screen.getByText('ls -la').className).toBe('detail selectionnable t-mono');
    fireEvent.click(screen.getByRole('button', { name: 'Actions' }));
    expect(container.querySelectorAll('.entree')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Échecs' }));
    expect(screen.getByText(`Rien à afficher pour l’instant${NB}: chaque action de Kelo et chacune de vos décisions s’inscriront ici.`, brut)).toBeDefined();
  });

  it('a journal file holding values that are no entries still shows the entries', () => {
    act(() => remplacerJournal([
      null, 42, 'texte', ['t'], { titre: 'sans heure' },
      { t: aujourdhui(9), type: 'outil', titre: 'Terminal', detail: { commande: 'ls' }, etat: 'ok' },
      { t: aujourdhui(10), type: 'erreur', titre: 7, detail: 'Délai dépassé', etat: 'erreur' },
    ]));
    const { container } = monter(<PageJournal />);
    expect([...container.querySelectorAll('.entree .corps')].map((c) => c.textContent)).toEqual(['7Délai dépassé', 'Terminal']);
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Aujourd’hui');
    fireEvent.click(screen.getByRole('button', { name: 'Actions' }));
    expect(container.querySelectorAll('.entree')).toHaveLength(1);
  });
});
