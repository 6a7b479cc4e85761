import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  attenteVisible, dureeItem, peutEnvoyer, raisonAccord, resumeAccord, resumeGroupe, sessionPour, tacheDeConversation, texteSaisie,
} from '../src/ecrans/conversation.js';
import {
  bandeauPasserelle, dernieresEntrees, etatAccueil, etatCoeur, idOuverte, pastilleAgent, pastilleKelo, piedLaterale, raccourci,
} from '../src/ecrans/fenetre.js';
import {
  creerRechercheDifferee, decouperChemin, itemsMenu, listeAffichee, nouveauTitre, placerMenu, replier, resultatsAffiches, titreConversation,
} from '../src/ecrans/listeConversations.js';
import { choisirMode, iconeJournal, joursJournal, reponsesRecentes, tuileJournal } from '../src/ecrans/pages.js';
import { contoursIcone } from '../src/graphe/contours.js';

const etat = (statut, connexion = { mode: 'local' }, autres = {}) => ({ passerelle: { statut, message: null }, connexion, ...autres });

describe('main window', () => {
  it.each([
    ['prete', 2, true, { style: 'attente', marque: 'anneau', texte: 'Votre accord est attendu' }],
    ['externe', 0, true, { style: 'kelo', marque: 'anneau tourne', texte: 'Au travail' }],
    ['prete', 0, false, { style: 'ok', marque: 'point', texte: 'Prêt' }],
    ['demarrage', 1, true, { style: 'neutre', marque: 'point', texte: 'Je démarre…' }],
    ['erreur', 0, false, { style: 'erreur', marque: 'point', texte: 'Hors service' }],
    ['arretee', 0, false, { style: 'neutre', marque: 'point', texte: 'À l’arrêt' }],
  ])('status pill: %s, %i waiting, working %s', (statut, attente, travail, attendu) => {
    expect(pastilleKelo(etat(statut), attente, travail)).toEqual(attendu);
  });

  it.each([
    [etat('prete', { mode: 'local' }, { modele: { modele: 'gpt-x' }, versionKelo: '2.1' }), { icone: 'cpu', titre: 'gpt-x', second: 'Kelo 2.1' }],
    [etat('prete', { mode: 'local' }, { modele: null, versionKelo: null }), { icone: 'cpu', titre: 'Aucun modèle', second: 'Kelo —' }],
    [etat('prete', { mode: 'ssh', nom: null, libelle: 'moi@hote', versionServeur: '3.0' }), { icone: 'server', titre: 'moi@hote', second: 'Kelo 3.0 · serveur' }],
    [etat('prete', { mode: 'direct', nom: 'Bureau', libelle: 'https://x', versionServeur: null }), { icone: 'server', titre: 'Bureau', second: 'Kelo — · serveur' }],
    [etat('prete', { mode: 'direct' }), { icone: 'server', titre: 'Serveur', second: 'Kelo — · serveur' }],
  ])('side bar foot %#', (e, attendu) => {
    expect(piedLaterale(e)).toEqual(attendu);
  });

  it.each([
    ['local stopped', etat('arretee'), false, { style: 'vigilance', icone: 'power', titre: 'Kelo est à l’arrêt.', bouton: 'demarrer', rapport: null }],
    ['local starting', etat('demarrage'), false, { style: 'vigilance', icone: 'power', titre: 'Je démarre…', bouton: null }],
    ['local error', { ...etat('erreur'), passerelle: { statut: 'erreur', message: 'port pris' } }, false,
      { style: 'erreur', icone: 'circle-alert', message: 'port pris', bouton: 'demarrer', rapport: 'Kelo ne démarre pas : port pris' }],
    ['local error without message', etat('erreur'), false, { rapport: 'Kelo ne démarre pas : erreur de la passerelle' }],
    ['server down', etat('erreur', { mode: 'ssh' }), false, { icone: 'circle-alert', titre: 'Le serveur Kelo ne répond pas.', bouton: 'reconnecter' }],
    ['server reconnecting', etat('arretee', { mode: 'direct' }), true, { icone: 'server', titre: 'Connexion à votre serveur…', bouton: null }],
    ['server starting', etat('demarrage', { mode: 'direct' }), false, { titre: 'Connexion à votre serveur…', bouton: null }],
  ])('gateway banner: %s', (_, e, reconnexion, attendu) => {
    expect(bandeauPasserelle(e, reconnexion)).toMatchObject(attendu);
  });

  it.each([['prete', 'prêt', false], ['demarrage', 'je démarre', true], ['erreur', 'à l’arrêt', true]])(
    'home status %s', (statut, texte, repos) => expect(etatAccueil(etat(statut))).toEqual({ texte, repos }),
  );

  it.each([
    [{ ctrlKey: true, key: 'n' }, 'nouvelle'], [{ metaKey: true, key: ',' }, 'reglages'],
    [{ key: 'n' }, null], [{ ctrlKey: true, altKey: true, key: 'n' }, null], [{ ctrlKey: true, key: 'k' }, null],
  ])('shortcut %j', (e, attendu) => expect(raccourci(e)).toBe(attendu));

  it('names the open conversation by its alias', () => {
    expect(idOuverte({ courant: 'nouvelle-1', alias: { 'nouvelle-1': 's1' } })).toBe('s1');
    expect(idOuverte({ courant: 's2', alias: {} })).toBe('s2');
  });

  it.each([
    ['idle', 'Disponible', 'neutre'], ['off', 'Disponible', 'neutre'], ['volant', 'Disponible', 'neutre'],
    ['thinking', 'Réfléchit', 'kelo'], ['acting', 'Au travail', 'kelo'], ['waiting', 'Votre accord', 'attente'],
    ['done', 'Terminé', 'ok'], ['error', 'Échec', 'erreur'], ['handoff', 'Relais humain', 'attente'],
  ])('agent pill %s', (state, texte, style) => expect(pastilleAgent(state)).toMatchObject({ texte, style }));

  it('the Lentille lists the run\'s last eight entries, else the whole journal\'s', () => {
    const journal = Array.from({ length: 12 }, (_, i) => ({ t: i, runId: i % 2 ? 'r1' : 'r2' }));
    expect(dernieresEntrees(journal, 'r1').map((e) => e.t)).toEqual([11, 9, 7, 5, 3, 1]);
    expect(dernieresEntrees(journal, null).map((e) => e.t)).toEqual([11, 10, 9, 8, 7, 6, 5, 4]);
    expect([null, { statut: 'attente' }, { statut: 'terminee' }, { statut: 'echec' }].map(etatCoeur)).toEqual(['idle', 'acting', 'done', 'idle']);
  });
});

const conv = (id, derniere, autres = {}) => ({ id, titre: id, apercu: '', derniere, ...autres });

describe('conversation list', () => {
  it.each([
    [{ titre: 'A', apercu: 'b' }, 'A'], [{ titre: '', apercu: 'b' }, 'b'], [{ titre: null, apercu: null }, 'Conversation'],
  ])('title of %j', (c, t) => expect(titreConversation(c)).toBe(t));

  it('folds case and accents', () => {
    expect(replier('Été à Lyon')).toBe('ete a lyon');
    expect(replier('ÇA')).toBe('ca');
  });

  it('puts pinned first, then the latest, keeping the order of equals; hides and filters', () => {
    const recentes = [conv('a', 10), conv('b', 30), conv('c', 20, { epinglee: true }), conv('d', undefined), conv('e', 30), conv('f', 5)];
    const base = { recentes, archivees: null, vue: 'recentes', masquees: new Set(['f']), recherche: '' };
    expect(listeAffichee(base).map((c) => c.id)).toEqual(['c', 'b', 'e', 'a', 'd']);
    const ete = [conv('x', 1, { titre: 'Été à Lyon' }), conv('y', 2, { titre: 'Autre', apercu: 'rien' })];
    expect(listeAffichee({ ...base, recentes: ete, recherche: '  ete ' }).map((c) => c.id)).toEqual(['x']);
    expect(listeAffichee({ ...base, recentes: ete, recherche: 'autre rien' }).map((c) => c.id)).toEqual(['y']);
    expect(listeAffichee({ ...base, vue: 'archivees' })).toEqual([]);
    expect(listeAffichee({ ...base, vue: 'archivees', archivees: [conv('z', 1)] }).map((c) => c.id)).toEqual(['z']);
  });

  it('shows only the hits the list does not already show', () => {
    const hits = [{ sessionId: 'a' }, { sessionId: 'b' }, { sessionId: 'r' }];
    expect(resultatsAffiches(hits, [conv('a', 1)], [conv('r', 1)], 'recentes').map((h) => h.sessionId)).toEqual(['b', 'r']);
    expect(resultatsAffiches(hits, [conv('a', 1)], [conv('r', 1)], 'archivees').map((h) => h.sessionId)).toEqual(['b']);
  });

  describe('the agent\'s search', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it('asks once, 350 ms after the last change, and never for one character', async () => {
      const chercher = vi.fn(async (t) => [{ sessionId: t }]);
      const surResultats = vi.fn();
      const r = creerRechercheDifferee({ chercher, surResultats });
      r.demander('e', false, true);
      expect(surResultats).toHaveBeenLastCalledWith([]);
      for (const t of ['et', 'ete', 'ete ']) {
        r.demander(t, false, true);
        await vi.advanceTimersByTimeAsync(200);
      }
      expect(chercher).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(150);
      expect(chercher).toHaveBeenCalledExactlyOnceWith('ete', false);
      expect(surResultats).toHaveBeenLastCalledWith([{ sessionId: 'ete' }]);
      r.demander('ete', true, false);
      await vi.advanceTimersByTimeAsync(1000);
      expect(chercher).toHaveBeenCalledTimes(1);
    });

    it('drops an answer that comes back after a newer search', async () => {
      const attentes = [];
      const chercher = vi.fn((t) => new Promise((ok) => attentes.push(() => ok([{ sessionId: t }]))));
      const surResultats = vi.fn();
      const r = creerRechercheDifferee({ chercher, surResultats });
      r.demander('lent', false, true);
      await vi.advanceTimersByTimeAsync(350);
      r.demander('vite', false, true);
      await vi.advanceTimersByTimeAsync(350);
      attentes[1]();
      await vi.advanceTimersByTimeAsync(0);
      attentes[0]();
      await vi.advanceTimersByTimeAsync(0);
      expect(surResultats).toHaveBeenLastCalledWith([{ sessionId: 'vite' }]);
      expect(surResultats).not.toHaveBeenCalledWith([{ sessionId: 'lent' }]);
    });

    it('a failed search gives no hits; a search cut short by clearing the text shows none', async () => {
      const surResultats = vi.fn();
      let finir;
      const r = creerRechercheDifferee({ chercher: vi.fn().mockRejectedValueOnce('panne').mockImplementation(() => new Promise((ok) => { finir = ok; })), surResultats });
      r.demander('abc', false, true);
      await vi.advanceTimersByTimeAsync(350);
      expect(surResultats).toHaveBeenLastCalledWith([]);
      r.demander('abcd', false, true);
      await vi.advanceTimersByTimeAsync(350);
      r.demander('', false, true);
      finir([{ sessionId: 'tard' }]);
      await vi.advanceTimersByTimeAsync(0);
      expect(surResultats).toHaveBeenLastCalledWith([]);
    });
  });

  it.each([
    [{ top: 100, bottom: 130, right: 250 }, 800, 'recentes', { top: 134, left: 18 }],
    [{ top: 600, bottom: 630, right: 250 }, 800, 'recentes', { top: 336, left: 18 }],
    [{ top: 600, bottom: 630, right: 250 }, 800, 'archivees', { top: 406, left: 18 }],
    [{ top: 100, bottom: 130, right: 100 }, 300, 'recentes', { top: 8, left: 8 }],
  ])('menu place %#', (bouton, hauteur, vue, attendu) => expect(placerMenu(bouton, hauteur, vue)).toEqual(attendu));

  it.each([
    ['/home/moi/Téléchargements/conv.md', { dossier: 'Téléchargements', fichier: 'conv.md' }],
    ['C:\\Users\\moi\\Downloads\\c.json', { dossier: 'Downloads', fichier: 'c.json' }],
    ['seul.md', { dossier: '', fichier: 'seul.md' }],
  ])('export path %s', (chemin, attendu) => expect(decouperChemin(chemin)).toEqual(attendu));

  it.each([['  Nouveau ', 'Ancien', 'Nouveau'], ['Ancien', 'Ancien', null], ['   ', 'Ancien', null], [' Ancien ', 'Ancien', null]])(
    'rename %j from %j', (saisi, ancien, attendu) => expect(nouveauTitre(saisi, ancien)).toBe(attendu),
  );

  it('menu items by view', () => {
    expect(itemsMenu('recentes', { epinglee: false })).toEqual(['renommer', 'epingler', 'archiver', 'markdown', 'json', 'supprimer']);
    expect(itemsMenu('recentes', { epinglee: true })[1]).toBe('desepingler');
    expect(itemsMenu('archivees', {})).toEqual(['desarchiver', 'markdown', 'json', 'supprimer']);
  });
});

describe('chat view', () => {
  it.each([
    ['Dangerous: recursive delete of build', 'suppression de fichiers et de dossiers entiers'],
    ['delete in root path', 'suppression dans un dossier système'],
    ['World-writable permissions', 'modification de droits d’accès'],
    ['CHOWN to root', 'changement de propriétaire de fichiers'],
    ['pipe remote content to sh', 'exécution d’un script téléchargé'],
    ['SQL DROP table', 'modification destructive d’une base de données'],
    ['dd if=/dev/zero', 'opération sur un disque'],
    ['needs sudo', 'commande avec droits administrateur'],
    ['kill all processes', 'arrêt de programmes ou de l’ordinateur'],
    ['git push --force', 'opération Git irréversible'],
    ['reads the .env file', 'accès à des secrets'],
    ['Écrit dans un fichier.', 'Écrit dans un fichier'],
    ['a dd-mm date', 'a dd-mm date'],
  ])('reason for %j', (description, raison) => expect(raisonAccord(description)).toBe(raison));

  it.each([
    [{ statut: 'accorde', choixFait: 'session' }, { titre: 'Autorisé jusqu’à la fin de cette tâche', icone: 'check' }],
    [{ statut: 'accorde', choixFait: 'always' }, { titre: 'Toujours autorisé' }],
    [{ statut: 'accorde', choixFait: '' }, { titre: 'Autorisé une fois', tuile: 'fait' }],
    [{ statut: 'accorde' }, { titre: 'Autorisé une fois' }],
    [{ statut: 'refuse', choixFait: 'deny' }, { titre: 'Refusé', icone: 'ban', tuile: 'erreur' }],
    [{ statut: 'expire' }, { titre: 'Demande close sans réponse', icone: 'clock' }],
  ])('closed approval %j', (accord, attendu) => expect(resumeAccord(accord)).toMatchObject(attendu));

  it.each([
    [[{ nom: 'Terminal', apercu: 'ls', fin: 1 }, { nom: 'Web', apercu: 'météo' }], { enCours: true, texte: 'Web · météo' }],
    [[{ nom: 'Web', apercu: '' }], { enCours: true, texte: 'Web' }],
    [[{ fin: 1 }], { enCours: false, texte: 'Kelo a effectué 1 action', icone: 'list-checks' }],
    [[{ fin: 1 }, { fin: 2, erreur: true }, { fin: 3 }], { enCours: false, texte: 'Kelo a effectué 3 actions dont 1 en échec', icone: 'triangle-alert' }],
  ])('activity head %#', (items, attendu) => expect(resumeGroupe(items)).toEqual(attendu));

  it('durations under a second fall back to the start time', () => {
    expect(dureeItem({ debut: 0, fin: 999 })).toBeNull();
    expect(dureeItem({ debut: 0, fin: 2500 })).toBe(2.5);
    expect(dureeItem({ debut: 0 })).toBeNull();
  });

  it('picks the last run of the conversation', () => {
    const taches = { r1: { runId: 'r1', cle: 'a' }, r2: { runId: 'r2', cle: 'b' }, r3: { runId: 'r3', cle: 'a' } };
    expect(tacheDeConversation(taches, 'a').runId).toBe('r3');
    expect(tacheDeConversation(taches, 'z')).toBeNull();
  });

  it.each([
    [false, false, 'Kelo est à l’arrêt'], [true, true, 'Kelo travaille… vous pourrez répondre ensuite'], [true, false, 'Demandez à Kelo…'],
  ])('placeholder ready=%s active=%s', (prete, active, texte) => expect(texteSaisie(prete, active)).toBe(texte));

  it('sends only a text, with no active run, to a ready gateway', () => {
    expect(peutEnvoyer(' salut ', null, true)).toBe(true);
    expect(peutEnvoyer('  ', null, true)).toBe(false);
    expect(peutEnvoyer('salut', { statut: 'attente' }, true)).toBe(false);
    expect(peutEnvoyer('salut', { statut: 'terminee' }, true)).toBe(true);
    expect(peutEnvoyer('salut', null, false)).toBe(false);
    expect([sessionPour('nouvelle-x-0'), sessionPour('s1')]).toEqual([null, 's1']);
  });

  it('shows the waiting dots only until the answer starts', () => {
    const encours = { statut: 'en-cours' };
    expect(attenteVisible([{ type: 'kelo', enCours: true, texte: ' ' }], encours)).toBe(true);
    expect(attenteVisible([{ type: 'kelo', enCours: true, texte: 'Bon' }], encours)).toBe(false);
    expect(attenteVisible([], { statut: 'attente' })).toBe(false);
  });
});

describe('pages', () => {
  it('asks before "off", writes anything else', () => {
    expect(choisirMode('off', false)).toBe('confirmer');
    expect(choisirMode('off', true)).toBe('ecrire');
    expect(choisirMode('manual', false)).toBe('ecrire');
  });

  it('keeps the 600 newest entries under "Tout", grouped by day, newest first', () => {
    const reference = new Date(2026, 11, 15, 12);
    const jour = 86400000;
    const journal = Array.from({ length: 700 }, (_, i) => ({ t: reference.getTime() - (700 - i) * 60000, type: 'outil' }));
    const jours = joursJournal(journal, 'tout', reference);
    expect(jours.reduce((n, j) => n + j.entrees.length, 0)).toBe(600);
    expect(jours[0].jour).toBe('Aujourd’hui');
    expect(jours[0].entrees[0]).toBe(journal.at(-1));
    const anciens = [{ t: new Date(2025, 2, 3).getTime(), type: 'tache' }, { t: reference.getTime() - jour, type: 'erreur' }];
    expect(joursJournal(anciens, 'tout', reference).map((j) => j.jour)).toEqual(['Hier', 'Lundi 3 mars 2025']);
    expect(joursJournal(anciens, 'tache', reference).map((j) => j.jour)).toEqual(['Lundi 3 mars 2025']);
  });

  it('icons and tiles of journal entries', () => {
    expect(['tache', 'outil', 'assistant', 'accord', 'erreur', 'systeme', 'inconnu'].map(iconeJournal))
      .toEqual(['message-circle', 'wrench', 'users', 'hand', 'circle-alert', 'power', 'info']);
    expect(['erreur', 'attente', 'ok', 'kelo'].map(tuileJournal)).toEqual(['erreur', 'humain', 'fait', '']);
  });

  it('lists the last 30 answers, newest first', () => {
    const accords = Array.from({ length: 40 }, (_, i) => ({ id: i, statut: i === 39 ? 'attente' : 'accorde' }));
    const r = reponsesRecentes(accords);
    expect(r).toHaveLength(30);
    expect(r[0].id).toBe(38);
  });
});

describe('icon outlines for the graph', () => {
  it.each([
    ['<path d="M1 2h3"/>', ['M1 2h3']],
    ['<circle cx="12" cy="12" r="10"/>', ['M2 12A10 10 0 0 1 22 12', 'M22 12A10 10 0 0 1 2 12']],
    ['<ellipse cx="12" cy="5" rx="9" ry="3"/>', ['M3 5A9 3 0 0 1 21 5', 'M21 5A9 3 0 0 1 3 5']],
    ['<line x1="8" x2="16" y1="21" y2="21"/>', ['M8 21L16 21']],
    ['<polyline points="1 2 3 4 5 6"/>', ['M1 2L3 4L5 6']],
    ['<polygon points="1,2 3,4 5,6"/>', ['M1 2L3 4L5 6Z']],
    ['<rect width="4" height="2" x="1" y="1"/>', ['M1 1h4v2h-4Z']],
    ['<rect width="18" height="18" x="3" y="3" rx="2" ry="2"/>', ['M5 3h14a2 2 0 0 1 2 2v14a2 2 0 0 1 -2 2h-14a2 2 0 0 1 -2 -2v-14a2 2 0 0 1 2 -2Z']],
    ['<rect width="4" height="2" x="0" y="0" rx="5"/>', ['M2 0h0a2 1 0 0 1 2 1v0a2 1 0 0 1 -2 1h0a2 1 0 0 1 -2 -1v0a2 1 0 0 1 2 -1Z']],
  ])('%s', (balisage, attendu) => expect(contoursIcone(balisage)).toEqual(attendu));
});
