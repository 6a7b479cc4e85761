import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  ajouterMessageUtilisateur, appliquerEvenement, chargerConversation, choisirConversation, fusionnerDeltas,
  definirPuitsAccord, definirPuitsJournal, enregistrerReponse, lire, noeudsRepos, noterJournal,
  ouvrirTache, reinitialiserDepot, remplacerJournal, texteEtatTache,
} from '../src/stores/depot.js';
import { familleOutil, libelleOutil, resumer } from '../src/stores/outils.js';

const MAINTENANT = 1_800_000_000_000;
const CLE = 'conv-1';
const RUN = 'run-1';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(MAINTENANT);
  reinitialiserDepot();
});

let horloge = 100;
const ev = (event, champs = {}) => ({ run_id: RUN, timestamp: (horloge += 1), event, ...champs });

function jouer(...evenements) {
  ouvrirTache(CLE, RUN, CLE);
  evenements.forEach(appliquerEvenement);
  return lire();
}

// The thread in a compact form: "moi:texte", "kelo:texte", "act[outil+fin,...]", "accord", "erreur:texte".
function resume(fil = lire().fils[CLE]) {
  return fil.map((el) => {
    if (el.type === 'activites') {
      return `act[${el.items.map((i) => `${i.outil}${i.fin === undefined ? '' : i.erreur ? '!' : '+'}`).join(',')}]`;
    }
    if (el.type === 'accord') return 'accord';
    return `${el.type}:${el.texte}`;
  });
}

const tache = () => lire().taches[RUN];

describe('threads built by run events', () => {
  it.each([
    ['deltas then an interim not yet streamed',
      [ev('message.delta', { delta: 'Bon' }), ev('message.delta', { delta: 'jour' }), ev('message.interim', { text: ' Voilà. ' })],
      ['kelo:Bonjour\n\nVoilà.']],
    ['an interim already streamed adds nothing',
      [ev('message.delta', { delta: 'Bonjour' }), ev('message.interim', { text: 'Bonjour', already_streamed: true })],
      ['kelo:Bonjour']],
    ['an interim into blank text stands alone',
      [ev('message.interim', { text: 'Je regarde.' })],
      ['kelo:Je regarde.']],
    ['a delta without text and a blank interim',
      [ev('message.delta', {}), ev('message.interim', { text: '   ' })],
      ['kelo:']],
    ['a tool before any text puts the group above the text',
      [ev('tool.started', { tool: 'terminal', preview: 'ls' }), ev('message.delta', { delta: 'Fait' })],
      ['act[terminal]', 'kelo:Fait']],
    ['text, tool, text',
      [ev('message.delta', { delta: 'A' }), ev('tool.started', { tool: 'read_file' }), ev('message.delta', { delta: 'B' })],
      ['kelo:A', 'act[read_file]', 'kelo:B']],
    ['two starts of one tool and one completion end the later',
      [ev('tool.started', { tool: 'terminal' }), ev('tool.started', { tool: 'terminal' }), ev('tool.completed', { tool: 'terminal' })],
      ['act[terminal,terminal+]', 'kelo:']],
    ['a failed completion',
      [ev('tool.started', { tool: 'web_search' }), ev('tool.completed', { tool: 'web_search', error: 'x' })],
      ['act[web_search!]', 'kelo:']],
    ['a completion with no started item changes no item',
      [ev('tool.started', { tool: 'a' }), ev('tool.completed', { tool: 'b' })],
      ['act[a]', 'kelo:']],
    ['delegate_task starts and ends nothing; its sub-assistant does',
      [ev('tool.started', { tool: 'delegate_task' }), ev('subagent.start', { task_index: 0, goal: 'chercher' }),
        ev('tool.completed', { tool: 'delegate_task' }), ev('subagent.complete', { task_index: 0, summary: 'ok' })],
      ['act[delegate_task+]', 'kelo:']],
    ['a completion after text since its start still ends its item',
      [ev('tool.started', { tool: 'terminal' }), ev('message.delta', { delta: 'En cours' }), ev('tool.completed', { tool: 'terminal' })],
      ['act[terminal+]', 'kelo:En cours']],
    ['run.completed uses output when nothing was written',
      [ev('run.completed', { output: 'Fini' })],
      ['kelo:Fini']],
    ['run.completed falls back on final_response',
      [ev('run.completed', { output: 3, final_response: 'Réponse' })],
      ['kelo:Réponse']],
    ['run.completed keeps written text over output',
      [ev('message.delta', { delta: 'Écrit' }), ev('run.completed', { output: 'Fini' })],
      ['kelo:Écrit']],
    ['run.completed with neither removes the empty text',
      [ev('run.completed')],
      []],
    ['run.failed without error shows the generic card',
      [ev('run.failed')],
      ['erreur:La tâche n’a pas abouti.']],
    ['run.failed with its error',
      [ev('message.delta', { delta: 'Début' }), ev('run.failed', { error: 'Le suivi de la tâche a été perdu.' })],
      ['kelo:Début', 'erreur:Le suivi de la tâche a été perdu.']],
    ['run.cancelled',
      [ev('run.cancelled')],
      ['info:Tâche arrêtée à votre demande.']],
    ['run.interrupted',
      [ev('run.interrupted')],
      ['info:Tâche interrompue (Kelo a redémarré).']],
    ['the end closes every item left open',
      [ev('tool.started', { tool: 'a' }), ev('message.delta', { delta: 'x' }), ev('tool.started', { tool: 'b' }), ev('run.cancelled')],
      ['act[a!]', 'kelo:x', 'act[b!]', 'info:Tâche arrêtée à votre demande.']],
    ['an unknown event changes nothing',
      [ev('tool.progress', { tool: 'a' }), ev('message.delta', { delta: 'ok' })],
      ['kelo:ok']],
  ])('%s', (_, evenements, attendu) => {
    jouer(...evenements);
    expect(resume()).toEqual(attendu);
    // The same thread when the events of a frame come merged.
    reinitialiserDepot();
    jouer(...fusionnerDeltas(evenements));
    expect(resume()).toEqual(attendu);
  });

  it('merges the deltas of one run that follow each other, nothing else', () => {
    const autre = (delta) => ({ ...ev('message.delta', { delta }), run_id: 'run-2' });
    const outil = ev('tool.started', { tool: 'terminal' });
    const lot = [ev('message.delta', { delta: 'Bon' }), ev('message.delta', { delta: null }), ev('message.delta', { delta: 'jour' }),
      autre('x'), autre(1), outil, ev('message.delta', { delta: ' A' }), ev('message.delta', { delta: 'B' })];
    const fusion = fusionnerDeltas(lot);
    expect(fusion.map((e) => [e.run_id, e.event, e.delta])).toEqual([
      [RUN, 'message.delta', 'Bonjour'], ['run-2', 'message.delta', 'x1'], [RUN, 'tool.started', undefined], [RUN, 'message.delta', ' AB'],
    ]);
    expect(fusion[0].timestamp).toBe(lot[0].timestamp);
    expect(fusion[2]).toBe(outil);
    expect(lot[0].delta).toBe('Bon');
  });

  it('a completed run closes its open items without error', () => {
    jouer(ev('tool.started', { tool: 'a' }), ev('run.completed', { output: 'ok' }));
    const [groupe] = lire().fils[CLE];
    expect(groupe.items[0]).toMatchObject({ erreur: false, fin: expect.any(Number) });
  });

  it('fills tool items and nodes from the events', () => {
    jouer(
      ev('tool.started', { tool: 'terminal', preview: 'ls   -la\n/tmp' }),
      ev('tool.completed', { tool: 'terminal', preview: 'a\nb' }),
    );
    const [groupe] = lire().fils[CLE];
    expect(groupe.items[0]).toMatchObject({
      genre: 'outil', outil: 'terminal', nom: 'Terminal', apercu: 'ls -la /tmp',
      debut: 101_000 + (horloge - 102) * 1000, erreur: false, resume: 'a b', sortie: 'a\nb',
    });
    expect(groupe.items[0].fin - groupe.items[0].debut).toBe(1000);
    expect(tache().noeuds.find((n) => n.id === 'terminal')).toEqual({
      id: 'terminal', kind: 'agent', label: 'Terminal', icon: 'square-terminal', state: 'done', caption: 'terminé',
    });
    expect(tache().phase).toBe('executing');
  });

  it('keeps no output that is only white space', () => {
    jouer(ev('tool.started', { tool: 'a' }), ev('tool.completed', { tool: 'a', preview: '  \n' }));
    expect(lire().fils[CLE][0].items[0]).not.toHaveProperty('sortie');
  });

  it('names sub-assistants and ends them by their id', () => {
    jouer(
      ev('subagent.start', { subagent_id: 'x9', task_index: 1, goal: 'Comparer les offres' }),
      ev('subagent.complete', { subagent_id: 'x9', status: 'Timeout', summary: 'trop long' }),
    );
    const item = lire().fils[CLE][0].items[0];
    expect(item).toMatchObject({ id: 'act-assistant-x9', genre: 'assistant', nom: 'Assistant 2', apercu: 'Comparer les offres', erreur: true, resume: 'trop long' });
    expect(tache().noeuds.at(-1)).toMatchObject({ id: 'assistant-x9', icon: 'users', state: 'error', caption: 'a échoué' });
  });

  it('the phase moves from understanding to executing to done', () => {
    ouvrirTache(CLE, RUN, CLE);
    expect(tache().phase).toBe('understanding');
    appliquerEvenement(ev('message.interim', { text: 'Je lis.' }));
    expect(tache().phase).toBe('understanding');
    appliquerEvenement(ev('message.delta', { delta: 'a' }));
    expect(tache().phase).toBe('executing');
    appliquerEvenement(ev('run.completed'));
    expect(tache()).toMatchObject({ phase: 'done', statut: 'terminee' });
  });

  it('uses the time of arrival when the timestamp is not a number', () => {
    jouer({ run_id: RUN, event: 'tool.started', tool: 'a', timestamp: 'hier' });
    expect(lire().fils[CLE][0].items[0].debut).toBe(MAINTENANT);
  });
});

describe('runs not yet recorded', () => {
  it('events that come before the run is recorded are applied when it is', () => {
    appliquerEvenement(ev('message.delta', { delta: 'Vite' }));
    appliquerEvenement(ev('run.completed', { output: 'ignoré' }));
    expect(lire().taches).toEqual({});
    ouvrirTache(CLE, RUN, CLE);
    expect(resume()).toEqual(['kelo:Vite']);
    expect(tache().statut).toBe('terminee');
  });

  it('events of other runs stay out of this one', () => {
    appliquerEvenement({ ...ev('message.delta', { delta: 'autre' }), run_id: 'ailleurs' });
    ouvrirTache(CLE, RUN, CLE);
    expect(resume()).toEqual(['kelo:']);
    expect(lire().taches.ailleurs).toBeUndefined();
  });

  it('keeps at most 2000 early events, dropping the oldest', () => {
    for (let i = 0; i < 2001; i += 1) appliquerEvenement(ev('message.delta', { delta: i === 0 ? 'X' : 'y' }));
    ouvrirTache(CLE, RUN, CLE);
    expect(lire().fils[CLE][0].texte).toBe('y'.repeat(2000));
  });

  it('a late end event after the run ended changes nothing', () => {
    jouer(ev('run.completed', { output: 'Fini' }));
    const avant = lire();
    appliquerEvenement(ev('run.failed', { error: 'x' }));
    expect(lire()).toBe(avant);
  });
});

describe('approvals', () => {
  it('a request before any text puts the card before it and waits on the acting node', () => {
    const puits = vi.fn();
    definirPuitsAccord(puits);
    jouer(
      ev('tool.started', { tool: 'terminal', preview: 'rm -rf build' }),
      ev('approval.request', { command: 'rm -rf build', request_id: 'q1', reason: 'suppression' }),
    );
    expect(resume()).toEqual(['act[terminal]', 'accord', 'kelo:']);
    const [accord] = lire().accords;
    expect(accord).toMatchObject({
      runId: RUN, cle: CLE, requestId: 'q1', commande: 'rm -rf build', description: 'suppression',
      choix: ['once', 'session', 'always', 'deny'], statut: 'attente',
    });
    expect(puits).toHaveBeenCalledWith(accord);
    expect(tache()).toMatchObject({ statut: 'attente', enAttente: 'terminal' });
    expect(tache().noeuds.find((n) => n.id === 'terminal')).toMatchObject({ state: 'waiting', caption: 'votre accord' });
    expect(texteEtatTache(tache())).toBe('Votre accord est attendu');
  });

  it('a request without a busy node places the terminal node; texts default', () => {
    jouer(ev('message.delta', { delta: 'Je vais' }), ev('approval.request', { request_id: '', choices: ['once', 7] }));
    expect(resume()).toEqual(['kelo:Je vais', 'accord']);
    expect(lire().accords[0]).toMatchObject({
      requestId: null, commande: null, description: 'Kelo veut exécuter une action sensible.', choix: ['once', '7'],
    });
    expect(tache().noeuds.at(-1)).toEqual({
      id: 'terminal', kind: 'agent', label: 'Terminal', icon: 'square-terminal', state: 'waiting', caption: 'votre accord',
    });
  });

  it.each([
    ['deny', 'refuse', { state: 'error', caption: 'refusé' }],
    ['session', 'accorde', { state: 'acting', caption: 'accordé' }],
  ])('approval.responded %s', (choix, statut, noeud) => {
    jouer(ev('tool.started', { tool: 'terminal' }), ev('approval.request', { command: 'x' }), ev('approval.responded', { choice: choix }));
    expect(lire().accords[0]).toMatchObject({ statut, choixFait: choix });
    expect(tache()).toMatchObject({ statut: 'en-cours', enAttente: null });
    expect(tache().noeuds.find((n) => n.id === 'terminal')).toMatchObject(noeud);
  });

  it('the run ending first expires its waiting approvals', () => {
    jouer(ev('approval.request', { command: 'x' }), ev('run.failed'));
    expect(lire().accords[0].statut).toBe('expire');
    expect(tache()).toMatchObject({ statut: 'echec', enAttente: null });
    expect(tache().noeuds.find((n) => n.id === 'terminal').state).toBe('error');
  });

  it('the user\'s answer closes the approval and is journaled', () => {
    jouer(ev('approval.request', { command: 'ls' }));
    const entrees = [];
    definirPuitsJournal((e) => entrees.push(e));
    enregistrerReponse(lire().accords[0].id, 'always');
    expect(lire().accords[0]).toMatchObject({ statut: 'accorde', choixFait: 'always' });
    expect(entrees).toEqual([{ t: MAINTENANT, type: 'accord', titre: 'Vous avez autorisé définitivement', detail: 'ls', etat: 'ok', runId: RUN }]);
    enregistrerReponse('inconnu', 'deny');
    expect(entrees).toHaveLength(1);
  });
});

describe('journal', () => {
  it('notes each notable step of a run', () => {
    const entrees = [];
    definirPuitsJournal((e) => entrees.push(e));
    jouer(
      ev('tool.started', { tool: 'web_search', preview: 'météo' }),
      ev('tool.completed', { tool: 'web_search', error: true, preview: 'hors ligne' }),
      ev('subagent.start', { goal: 'résumer' }),
      ev('subagent.complete', { status: 'completed', summary: '' }),
      ev('approval.request', { description: 'écrire' }),
      ev('run.failed', { error: 'Panne' }),
    );
    expect(entrees.map(({ type, titre, detail, etat }) => [type, titre, detail, etat])).toEqual([
      ['tache', 'Kelo commence une tâche', undefined, 'kelo'],
      ['outil', 'Recherche web', 'météo', 'kelo'],
      ['erreur', 'Recherche web a échoué', 'hors ligne', 'erreur'],
      ['assistant', 'Kelo confie une tâche à un assistant', 'résumer', 'kelo'],
      ['assistant', 'Un assistant a terminé', null, 'ok'],
      ['accord', 'Votre accord est attendu', 'écrire', 'attente'],
      ['erreur', 'La tâche n’a pas abouti', 'Panne', 'erreur'],
    ]);
    expect(Object.keys(entrees[0])).toEqual(['t', 'type', 'titre', 'etat', 'runId']);
    expect(entrees.every((e) => e.runId === RUN)).toBe(true);
    expect(lire().journal).toEqual(entrees);
  });

  it.each([
    ['run.completed', ['tache', 'Tâche terminée', null, 'ok']],
    ['run.cancelled', ['erreur', 'Tâche arrêtée', null, 'erreur']],
    ['run.interrupted', ['erreur', 'Tâche arrêtée', null, 'erreur']],
  ])('%s is journaled', (fin, attendu) => {
    jouer(ev(fin, { error: 'ignoré' }));
    const { type, titre, detail, etat } = lire().journal.at(-1);
    expect([type, titre, detail, etat]).toEqual(attendu);
  });

  it('keeps the last 2000 entries', () => {
    remplacerJournal(Array.from({ length: 2000 }, (_, i) => ({ n: i })));
    noterJournal({ n: 2000 });
    const { journal } = lire();
    expect(journal).toHaveLength(2000);
    expect(journal[0]).toEqual({ n: 1 });
    expect(journal.at(-1)).toEqual({ n: 2000 });
  });

  it('keeps only entries from what the file gave back', () => {
    remplacerJournal([{ n: 1 }, null, 3, 'texte', [1], { n: 2 }]);
    expect(lire().journal).toEqual([{ n: 1 }, { n: 2 }]);
  });
});

describe('conversations', () => {
  it('a temporary key is merged into the conversation the agent names', () => {
    const temporaire = lire().courant;
    expect(temporaire).toMatch(/^nouvelle-[0-9a-z]+-[0-9a-z]+$/);
    ajouterMessageUtilisateur('Bonjour');
    ouvrirTache(temporaire, RUN, 'sess-9');
    appliquerEvenement(ev('message.delta', { delta: 'Salut' }));
    const e = lire();
    expect(e.fils[temporaire]).toBeUndefined();
    expect(resume(e.fils['sess-9'])).toEqual(['moi:Bonjour', 'kelo:Salut']);
    expect(e.taches[RUN].cle).toBe('sess-9');
    expect(e.courant).toBe('sess-9');
    choisirConversation(temporaire);
    expect(lire().courant).toBe('sess-9');
  });

  it('builds a thread from history', () => {
    chargerConversation('h', [
      { role: 'user', contenu: 'Liste', horodatage: 10 },
      { role: 'tool', outil: 'list_dir', horodatage: 11 },
      { role: 'assistant', contenu: '  ' },
      { role: 'tool', horodatage: 12 },
      { role: 'system', contenu: 'x' },
      { role: 'assistant', contenu: 'Voici', horodatage: 13 },
      { role: 'tool', outil: 'mcp_github_create_issue' },
    ]);
    const fil = lire().fils.h;
    expect(resume(fil)).toEqual(['moi:Liste', 'act[list_dir+,outil+]', 'kelo:Voici', 'act[mcp_github_create_issue+]']);
    expect(fil[1].items.map((i) => [i.nom, i.debut, i.fin])).toEqual([['List dir', 11000, 11000], ['Outil', 12000, 12000]]);
    expect(fil[2]).toMatchObject({ runId: null, enCours: false, t: 13000 });
    expect(fil[3]).toMatchObject({ runId: '' });
  });

  it('a request sent while the history was read stays, after the history', () => {
    ajouterMessageUtilisateur('nouveau');
    const cle = lire().courant;
    chargerConversation(cle, [{ role: 'user', contenu: 'ancien' }, { role: 'assistant', contenu: 'réponse' }]);
    expect(resume(lire().fils[cle])).toEqual(['moi:ancien', 'kelo:réponse', 'moi:nouveau']);
  });

  it('history does not replace a thread a run is writing into', () => {
    ouvrirTache(CLE, RUN, CLE);
    chargerConversation(CLE, [{ role: 'user', contenu: 'ancien' }]);
    expect(resume()).toEqual(['kelo:']);
  });
});

describe('status line', () => {
  const noeud = (id, state, label = id, caption = '') => ({ id, kind: 'agent', label, state, caption, icon: 'x' });
  it.each([
    ['no run', undefined, 'Prêt'],
    ['waiting', { statut: 'attente', noeuds: [] }, 'Votre accord est attendu'],
    ['done', { statut: 'terminee', noeuds: [] }, 'C’est fait'],
    ['failed', { statut: 'echec', noeuds: [] }, 'Tâche interrompue'],
    ['stopped', { statut: 'arretee', noeuds: [] }, 'Tâche arrêtée'],
    ['one agent', { statut: 'en-cours', noeuds: [noeud('web', 'acting', 'Web', 'météo')] }, 'Web · météo'],
    ['one agent without words', { statut: 'en-cours', noeuds: [noeud('a', 'thinking', '', '')] }, 'Kelo · au travail'],
    ['two agents', { statut: 'en-cours', noeuds: [noeud('a', 'acting'), noeud('b', 'thinking'), noeud('c', 'done')] }, '2 agents au travail'],
    ['understanding', { statut: 'en-cours', phase: 'understanding', noeuds: [] }, 'Je comprends votre demande…'],
    ['thinking', { statut: 'en-cours', phase: 'executing', noeuds: [noeud('a', 'done')] }, 'Kelo réfléchit…'],
  ])('%s', (_, t, attendu) => {
    expect(texteEtatTache(t)).toBe(attendu);
  });

  it('the resting graph', () => {
    expect(noeudsRepos().map((n) => [n.id, n.kind, n.state])).toEqual([
      ['kelo', 'core', 'idle'], ['terminal', 'agent', 'idle'], ['web', 'agent', 'idle'],
      ['fichiers', 'agent', 'idle'], ['memoire', 'agent', 'idle'], ['planning', 'agent', 'idle'], ['messages', 'agent', 'idle'],
    ]);
  });
});

describe('tool names', () => {
  it.each([
    ['mcp_github_create_issue', 'Extension github create issue', 'outils'],
    ['browser_click', 'Navigateur', 'web'],
    ['list_dir', 'List dir', 'fichiers'],
    ['Terminal', 'Terminal', 'terminal'],
    ['session_search', 'Recherche dans les conversations', 'memoire'],
    ['skills_list', 'Compétences', 'competences'],
    ['cronjob', 'Tâche planifiée', 'planning'],
    ['send_message', 'Envoi d’un message', 'messages'],
    ['text_to_speech', 'Synthèse vocale', 'outils'],
    ['vision_analyze', 'Analyse d’image', 'medias'],
    ['computer_use', 'Computer use', 'ordinateur'],
    ['my_shell', 'My shell', 'outils'],
    ['clarify', 'Question', 'outils'],
  ])('%s', (nom, libelle, famille) => {
    expect(libelleOutil(nom)).toBe(libelle);
    expect(familleOutil(nom).id).toBe(famille);
  });

  it.each([
    [null, 90, ''],
    ['  a \n\t b  ', 90, 'a b'],
    ['abcdef', 5, 'abcd…'],
    ['abcde', 5, 'abcde'],
    [12345, 3, '12…'],
  ])('resumer(%j, %s)', (valeur, limite, attendu) => {
    expect(resumer(valeur, limite)).toBe(attendu);
  });
});
