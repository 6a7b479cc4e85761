import { afterEach, describe, expect, it, vi } from 'vitest';
import { construireClient, texteErreur } from '../src/client.js';

function clientEnregistre() {
  const appels = [];
  const invoke = vi.fn(async (nom, args) => {
    appels.push([nom, args]);
    return `réponse de ${nom}`;
  });
  const ecouteurs = {};
  const listen = vi.fn(async (nom, rappel) => {
    ecouteurs[nom] = rappel;
    return () => delete ecouteurs[nom];
  });
  return { client: construireClient({ invoke, listen }), appels, ecouteurs, invoke };
}

// [method, arguments given, command, arguments sent]
const COMMANDES = [
  ['etat', [], 'etat_kelo', {}],
  ['installerKelo', [], 'installer_kelo', { version: null }],
  ['installerKelo', ['0.9.1'], 'installer_kelo', { version: '0.9.1' }],
  ['verifierEspace', [], 'verifier_espace', {}],
  ['rapportInstalleur', [], 'rapport_installeur', {}],
  ['annulerInstallation', [], 'annuler_installation', {}],
  ['verifierModele', [{ fournisseur: 'x' }], 'verifier_modele', { config: { fournisseur: 'x' } }],
  ['enregistrerModele', [{ fournisseur: 'y' }], 'enregistrer_modele', { config: { fournisseur: 'y' } }],
  ['ecrireModeAccords', ['smart'], 'ecrire_mode_accords', { mode: 'smart' }],
  ['demarrerPasserelle', [], 'demarrer_passerelle', {}],
  ['arreterPasserelle', [], 'arreter_passerelle', {}],
  ['redemarrerPasserelle', [], 'redemarrer_passerelle', {}],
  ['conversations', [], 'lister_conversations', {}],
  ['messages', ['s1'], 'lire_conversation', { sessionId: 's1' }],
  ['supprimerConversation', ['s1'], 'supprimer_conversation', { sessionId: 's1' }],
  ['capacitesConversations', [], 'capacites_conversations', {}],
  ['modifierConversation', ['s1', { epinglee: true }], 'modifier_conversation',
    { sessionId: 's1', titre: null, epinglee: true, archivee: null }],
  ['modifierConversation', ['s2', { titre: 'T', archivee: false }], 'modifier_conversation',
    { sessionId: 's2', titre: 'T', epinglee: null, archivee: false }],
  ['listerArchivees', [], 'lister_archivees', {}],
  ['rechercherConversations', ['chat'], 'rechercher_conversations', { texte: 'chat', archivees: false }],
  ['rechercherConversations', ['chat', true], 'rechercher_conversations', { texte: 'chat', archivees: true }],
  ['exporterConversation', ['s1', 'json'], 'exporter_conversation', { sessionId: 's1', format: 'json' }],
  ['capacitesVoix', [], 'capacites_voix', {}],
  ['synthetiserVoix', ['Bonjour', 1.2], 'synthetiser_voix', { texte: 'Bonjour', vitesse: 1.2 }],
  ['envoyer', [null, 'Salut'], 'envoyer_message', { sessionId: null, texte: 'Salut' }],
  ['repondreAccord', ['r1', 'once'], 'repondre_accord', { runId: 'r1', choix: 'once', requestId: null }],
  ['repondreAccord', ['r1', 'deny', 'q7'], 'repondre_accord', { runId: 'r1', choix: 'deny', requestId: 'q7' }],
  ['arreterTache', ['r1'], 'arreter_tache', { runId: 'r1' }],
  ['verifierMiseAJour', [], 'verifier_mise_a_jour', {}],
  ['verifierMajApp', [], 'verifier_maj_app', {}],
  ['installerMajApp', [], 'installer_maj_app', {}],
  ['redemarrerApp', [], 'redemarrer_app', {}],
  ['journal', [1500], 'lire_journal', { limite: 1500 }],
  ['ajouterJournal', [{ t: 1 }], 'ajouter_journal', { entree: { t: 1 } }],
  ['reglages', [], 'lire_reglages', {}],
  ['ecrireReglages', [{ theme: 'clair' }], 'ecrire_reglages', { reglages: { theme: 'clair' } }],
  ['ouvrir', ['dossier'], 'ouvrir', { quoi: 'dossier', cible: null }],
  ['ouvrir', ['lien', 'https://exemple.test'], 'ouvrir', { quoi: 'lien', cible: 'https://exemple.test' }],
  ['notifier', ['Titre', 'Corps'], 'notifier', { titre: 'Titre', corps: 'Corps' }],
  ['preparerRapport', ['autre', 'msg'], 'preparer_rapport', { etape: 'autre', message: 'msg' }],
  ['nettoyerTexte', ['/home/x'], 'nettoyer_texte', { texte: '/home/x' }],
  ['envoyerRapport', [{ message: 'm' }], 'envoyer_rapport', { rapport: { message: 'm' } }],
  ['deciderRapportsAutomatiques', [false], 'decider_rapports_automatiques', { automatique: false }],
  ['signalerErreurInterface', ['boum'], 'signaler_erreur_interface', { message: 'boum', pile: null }],
  ['signalerErreurInterface', ['boum', 'at x'], 'signaler_erreur_interface', { message: 'boum', pile: 'at x' }],
  ['connecterServeur', [{ adresse: 'a@b' }], 'connecter_serveur', { params: { adresse: 'a@b' } }],
  ['connecterServeurDirect', ['https://h', 'k'], 'connecter_serveur_direct', { url: 'https://h', cle: 'k' }],
  ['reconnecterServeur', [], 'reconnecter_serveur', {}],
  ['utiliserKeloLocal', [], 'utiliser_kelo_local', {}],
];

describe('client', () => {
  it.each(COMMANDES)('%s(%j) calls %s with exactly %j', async (methode, donnes, commande, envoyes) => {
    const { client, appels } = clientEnregistre();
    await expect(client[methode](...donnes)).resolves.toBe(`réponse de ${commande}`);
    expect(appels).toEqual([[commande, envoyes]]);
    expect(Object.keys(appels[0][1])).toEqual(Object.keys(envoyes));
  });

  it('covers the 43 commands, each with its own method', () => {
    const { client } = clientEnregistre();
    const commandes = new Set(COMMANDES.map((c) => c[2]));
    expect(commandes.size).toBe(43);
    const methodes = Object.keys(client).filter((m) => !m.startsWith('sur'));
    expect(new Set(COMMANDES.map((c) => c[0]))).toEqual(new Set(methodes));
  });

  it('passes a rejection through unchanged', async () => {
    const invoke = vi.fn().mockRejectedValue('Kelo ne répond pas.');
    const client = construireClient({ invoke, listen: vi.fn() });
    await expect(client.conversations()).rejects.toBe('Kelo ne répond pas.');
  });

  it.each([
    ['surEtat', 'kelo://etat'],
    ['surEvenement', 'kelo://evenement'],
    ['surInstallation', 'kelo://installation'],
    ['surMajApp', 'kelo://maj-app'],
  ])('%s hands the payload alone for %s', async (methode, nom) => {
    const { client, ecouteurs } = clientEnregistre();
    const recu = [];
    const fin = await client[methode]((p) => recu.push(p));
    ecouteurs[nom]({ event: nom, payload: { a: 1 } });
    expect(recu).toEqual([{ a: 1 }]);
    fin();
    expect(ecouteurs[nom]).toBeUndefined();
  });
});

describe('texteErreur', () => {
  it.each([
    ['a sentence', 'Votre message est vide.', 'Votre message est vide.'],
    ['an empty text', '', ''],
    ['an Error', new Error('boum'), 'boum'],
    ['an object with a message', { message: 42 }, '42'],
    ['null', null, 'Une erreur inattendue est survenue.'],
    ['a number', 7, 'Une erreur inattendue est survenue.'],
    ['an object without message', { code: 1 }, 'Une erreur inattendue est survenue.'],
  ])('%s', (_, valeur, attendu) => {
    expect(texteErreur(valeur)).toBe(attendu);
  });
});

describe('bridge modules', () => {
  afterEach(() => {
    delete window.webkit;
    vi.resetModules();
  });

  function shell(reponse) {
    const postMessage = vi.fn(async () => reponse);
    window.webkit = { messageHandlers: { kelo: { postMessage } } };
    return postMessage;
  }

  // The id the call was posted with: this load's token, then the call's number.
  function idPoste(postMessage, rang = 0) {
    const { id } = JSON.parse(postMessage.mock.calls[rang][0]);
    expect(id).toMatch(/^[0-9a-f]{24}\.[1-9][0-9]*$/);
    return id;
  }

  it('invoke posts the call as JSON text and resolves with valeur', async () => {
    const postMessage = shell('{"ok":true,"valeur":{"b":1,"a":2}}');
    const { invoke } = await import('../src/pont/core.js');
    const valeur = await invoke('lire_journal', { limite: 5 });
    const id = idPoste(postMessage);
    expect(id.endsWith('.1')).toBe(true);
    expect(postMessage).toHaveBeenCalledWith(`{"cmd":"lire_journal","args":{"limite":5},"id":"${id}"}`);
    expect(Object.keys(valeur)).toEqual(['b', 'a']);
  });

  it('invoke sends an empty object when no arguments are given', async () => {
    const postMessage = shell('{"ok":true,"valeur":null}');
    const { invoke } = await import('../src/pont/core.js');
    await expect(invoke('etat_kelo')).resolves.toBeNull();
    expect(postMessage).toHaveBeenCalledWith(`{"cmd":"etat_kelo","args":{},"id":"${idPoste(postMessage)}"}`);
  });

  it('an answer meant for an earlier load of the page resolves none of the new load\'s calls', async () => {
    const postMessage = vi.fn(async () => null);
    window.webkit = { messageHandlers: { kelo: { postMessage } } };
    const ancienne = await import('../src/pont/core.js');
    ancienne.invoke('etat_kelo');
    await vi.waitFor(() => expect(postMessage).toHaveBeenCalledTimes(1));
    // The page is loaded again: its module starts anew, its numbers from 1.
    vi.resetModules();
    const nouvelle = await import('../src/pont/core.js');
    const appel = nouvelle.invoke('etat_kelo');
    await vi.waitFor(() => expect(postMessage).toHaveBeenCalledTimes(2));
    const [idAncien, idNouveau] = [idPoste(postMessage, 0), idPoste(postMessage, 1)];
    expect(idNouveau.split('.')[1]).toBe(idAncien.split('.')[1]);
    expect(idNouveau).not.toBe(idAncien);
    window.__kelo_reponse(idAncien, '{"ok":true,"valeur":"pour l\'ancienne page"}');
    window.__kelo_reponse(Number(idNouveau.split('.')[1]), '{"ok":true,"valeur":"sans jeton"}');
    window.__kelo_reponse(idNouveau, '{"ok":true,"valeur":"pour celle-ci"}');
    await expect(appel).resolves.toBe('pour celle-ci');
  });

  it('a call answered later resolves through __kelo_reponse, by its own number', async () => {
    const postMessage = vi.fn(async () => null);
    window.webkit = { messageHandlers: { kelo: { postMessage } } };
    const { invoke } = await import('../src/pont/core.js');
    const premier = invoke('exporter_conversation', { id: 'a' });
    const second = invoke('verifier_modele', {});
    await vi.waitFor(() => expect(postMessage).toHaveBeenCalledTimes(2));
    const numeros = postMessage.mock.calls.map(([texte]) => JSON.parse(texte).id);
    expect(new Set(numeros).size).toBe(2);
    // Answers arrive in any order; an unknown number and a second answer change nothing.
    window.__kelo_reponse(numeros[1], '{"ok":false,"erreur":"Clé refusée."}');
    window.__kelo_reponse(`${numeros[0].split('.')[0]}.987654`, '{"ok":true,"valeur":"autre"}');
    window.__kelo_reponse(numeros[0], '{"ok":true,"valeur":{"b":1,"a":2}}');
    window.__kelo_reponse(numeros[0], '{"ok":true,"valeur":"encore"}');
    await expect(second).rejects.toBe('Clé refusée.');
    const valeur = await premier;
    expect(Object.keys(valeur)).toEqual(['b', 'a']);
  });

  it('an answer that comes before the reply is read is not lost', async () => {
    let numero = null;
    const postMessage = vi.fn(async (texte) => {
      numero = JSON.parse(texte).id;
      window.__kelo_reponse(numero, '{"ok":true,"valeur":7}');
      return null;
    });
    window.webkit = { messageHandlers: { kelo: { postMessage } } };
    const { invoke } = await import('../src/pont/core.js');
    await expect(invoke('etat_kelo')).resolves.toBe(7);
    // Answered: a late duplicate for the same number is dropped.
    window.__kelo_reponse(numero, '{"ok":true,"valeur":8}');
  });

  it('invoke rejects with the bare sentence', async () => {
    shell('{"ok":false,"erreur":"Command inconnue not found"}');
    const { invoke } = await import('../src/pont/core.js');
    await expect(invoke('inconnue', {})).rejects.toBe('Command inconnue not found');
  });

  it('invoke turns a binary answer into bytes', async () => {
    shell('{"ok":true,"octets":"AAH/"}');
    const { invoke } = await import('../src/pont/core.js');
    const octets = await invoke('synthetiser_voix', { texte: 'a', vitesse: 1 });
    expect(octets).toBeInstanceOf(Uint8Array);
    expect([...octets]).toEqual([0, 1, 255]);
  });

  it('events reach their listeners as {event, payload} until unlistened', async () => {
    const { listen } = await import('../src/pont/event.js');
    const recus = [];
    const autres = [];
    const fin = await listen('kelo://etat', (e) => recus.push(e));
    await listen('kelo://evenement', (e) => autres.push(e));
    window.__kelo_evenement('kelo://etat', '{"z":1,"a":[2]}');
    expect(recus).toEqual([{ event: 'kelo://etat', payload: { z: 1, a: [2] } }]);
    expect(Object.keys(recus[0].payload)).toEqual(['z', 'a']);
    fin();
    window.__kelo_evenement('kelo://etat', '{}');
    expect(recus).toHaveLength(1);
    expect(autres).toEqual([]);
  });

  it('a throwing listener does not keep the event from the others', async () => {
    const { listen } = await import('../src/pont/event.js');
    const signale = vi.fn();
    vi.stubGlobal('reportError', signale);
    const recus = [];
    await listen('kelo://etat', () => {
      throw new Error('boum');
    });
    await listen('kelo://etat', (e) => recus.push(e.payload));
    window.__kelo_evenement('kelo://etat', '1');
    expect(recus).toEqual([1]);
    expect(signale).toHaveBeenCalledOnce();
    expect(signale.mock.calls[0][0].message).toBe('boum');
    vi.unstubAllGlobals();
  });
});

describe('obtenirClient', () => {
  it('builds one client over the bridge modules and shares it', async () => {
    const postMessage = vi.fn(async (texte) => JSON.stringify({ ok: true, valeur: JSON.parse(texte).cmd }));
    window.webkit = { messageHandlers: { kelo: { postMessage } } };
    const { obtenirClient } = await import('../src/client.js');
    const [a, b] = await Promise.all([obtenirClient(), obtenirClient()]);
    expect(a).toBe(b);
    await expect(a.etat()).resolves.toBe('etat_kelo');
    const recus = [];
    await a.surMajApp((p) => recus.push(p));
    window.__kelo_evenement('kelo://maj-app', '{"etape":"installee","recu":3}');
    expect(recus).toEqual([{ etape: 'installee', recu: 3 }]);
    delete window.webkit;
  });
});
