// The conversation store: threads as displayed, runs started here, approvals and the journal.
// Every operation computes the whole new value and replaces it.
import { creerMagasin } from './magasin.js';
import { familleOutil, libelleOutil, resumer } from './outils.js';
import { pluriel } from '../texte/typographie.js';

const LIMITE_JOURNAL = 2000;
// Events of runs that this window has not recorded (yet); bounded, since runs started
// elsewhere are never recorded here.
const LIMITE_EN_ATTENTE = 2000;

let compteur = 0;

export function nouvelleCle(prefixe) {
  const cle = `${prefixe}-${Date.now().toString(36)}-${compteur.toString(36)}`;
  compteur += 1;
  return cle;
}

function etatInitial() {
  return {
    fils: {},
    courant: nouvelleCle('nouvelle'),
    taches: {},
    accords: [],
    journal: [],
    derniere: null,
    alias: {},
  };
}

export const depot = creerMagasin(etatInitial());
export const lire = depot.lire;
export const abonner = depot.abonner;

let puitsJournal = null;
let puitsAccord = null;
const evenementsEnAttente = new Map();
let nombreEnAttente = 0;

export function definirPuitsJournal(puits) {
  puitsJournal = puits;
}

export function definirPuitsAccord(puits) {
  puitsAccord = puits;
}

// For tests and a fresh page: the store as at start, sinks and pending events dropped.
export function reinitialiserDepot() {
  puitsJournal = null;
  puitsAccord = null;
  evenementsEnAttente.clear();
  nombreEnAttente = 0;
  depot.remplacer(etatInitial());
}

const texte = (valeur) => (valeur == null ? '' : String(valeur));
const estBlanc = (valeur) => texte(valeur).trim() === '';
const estActive = (tache) => tache.statut === 'en-cours' || tache.statut === 'attente';
const agentOccupe = (n) => n.kind === 'agent' && (n.state === 'acting' || n.state === 'thinking');

const NOEUD_CENTRAL = { id: 'kelo', kind: 'core', label: 'Kelo', icon: null, state: 'idle', caption: '' };

export function noeudsRepos() {
  const agents = [
    ['terminal', 'Terminal', 'square-terminal'],
    ['web', 'Web', 'globe'],
    ['fichiers', 'Fichiers', 'file-text'],
    ['memoire', 'Mémoire', 'database'],
    ['planning', 'Planning', 'calendar-clock'],
    ['messages', 'Messages', 'mail'],
  ];
  return [
    { ...NOEUD_CENTRAL },
    ...agents.map(([id, label, icon]) => ({ id, kind: 'agent', label, icon, state: 'idle', caption: '' })),
  ];
}

export function placerNoeud(noeuds, noeud) {
  const i = noeuds.findIndex((n) => n.id === noeud.id);
  if (i < 0) return [...noeuds, noeud];
  return noeuds.map((n, j) => (j === i ? { ...n, ...noeud } : n));
}

function avecFil(e, cle, changer) {
  return { ...e, fils: { ...e.fils, [cle]: changer(e.fils[cle] ?? []) } };
}

function avecTache(e, runId, changer) {
  return { ...e, taches: { ...e.taches, [runId]: changer(e.taches[runId]) } };
}

function changerElement(fil, id, changer) {
  return fil.map((el) => (el.id === id ? changer(el) : el));
}

// ---- Journal

export function noterJournal(entree) {
  depot.modifier((e) => {
    const journal = [...e.journal, entree];
    return { ...e, journal: journal.length > LIMITE_JOURNAL ? journal.slice(-LIMITE_JOURNAL) : journal };
  });
  puitsJournal?.(entree);
}

// The back end gives back whatever JSON values its file holds: only entries (objects) are kept,
// a stray null or number would break every page that reads the journal.
const estEntree = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function remplacerJournal(entrees) {
  const liste = Array.isArray(entrees) ? entrees.filter(estEntree).slice(-LIMITE_JOURNAL) : [];
  depot.modifier((e) => ({ ...e, journal: liste }));
}

function noter(t, type, titre, detail, etat, runId) {
  noterJournal({ t, type, titre, detail, etat, runId });
}

// ---- Conversations

export function choisirConversation(id) {
  depot.modifier((e) => ({ ...e, courant: e.alias[id] ?? id }));
}

export function nouvelleConversation() {
  depot.modifier((e) => ({ ...e, courant: nouvelleCle('nouvelle') }));
}

export function construireFil(messages) {
  const fil = [];
  let enAttente = [];
  const clore = () => {
    if (enAttente.length > 0) fil.push({ id: nouvelleCle('act'), type: 'activites', runId: '', items: enAttente });
    enAttente = [];
  };
  for (const message of Array.isArray(messages) ? messages : []) {
    const t = (typeof message?.horodatage === 'number' ? message.horodatage : 0) * 1000;
    if (message?.role === 'user') {
      clore();
      fil.push({ id: nouvelleCle('moi'), type: 'moi', texte: texte(message.contenu), t });
    } else if (message?.role === 'assistant') {
      if (estBlanc(message.contenu)) continue;
      clore();
      fil.push({ id: nouvelleCle('kelo'), type: 'kelo', runId: null, texte: texte(message.contenu), enCours: false, t });
    } else if (message?.role === 'tool') {
      const outil = message.outil ? texte(message.outil) : 'outil';
      enAttente.push({ id: nouvelleCle('o'), genre: 'outil', outil, nom: libelleOutil(outil), apercu: '', debut: t, fin: t });
    }
  }
  clore();
  return fil;
}

export function chargerConversation(cle, messages) {
  const fil = construireFil(messages);
  depot.modifier((e) => {
    const present = e.fils[cle] ?? [];
    // A run still writing into this thread keeps it as it is.
    if (present.some((el) => el.type === 'kelo' && el.enCours)) return e;
    // The history is read only for a thread the store does not hold: what the thread holds now
    // came while it was read (a request just sent, its failure) and follows the history.
    return { ...e, fils: { ...e.fils, [cle]: [...fil, ...present] } };
  });
}

export function ajouterMessageUtilisateur(contenu) {
  const cle = depot.lire().courant;
  const element = { id: nouvelleCle('moi'), type: 'moi', texte: texte(contenu), t: Date.now() };
  depot.modifier((e) => avecFil(e, cle, (fil) => [...fil, element]));
  return cle;
}

export function ajouterErreur(cle, contenu) {
  const element = { id: nouvelleCle('err'), type: 'erreur', texte: texte(contenu), t: Date.now() };
  depot.modifier((e) => avecFil(e, cle, (fil) => [...fil, element]));
}

function fusionnerCle(e, ancienne, nouvelle) {
  const fils = { ...e.fils, [nouvelle]: [...(e.fils[nouvelle] ?? []), ...(e.fils[ancienne] ?? [])] };
  delete fils[ancienne];
  const taches = Object.fromEntries(
    Object.entries(e.taches).map(([id, t]) => [id, t.cle === ancienne ? { ...t, cle: nouvelle } : t]),
  );
  return {
    ...e,
    fils,
    taches,
    accords: e.accords.map((a) => (a.cle === ancienne ? { ...a, cle: nouvelle } : a)),
    courant: e.courant === ancienne ? nouvelle : e.courant,
    alias: { ...e.alias, [ancienne]: nouvelle },
  };
}

export function ouvrirTache(cle, runId, sessionId) {
  const maintenant = Date.now();
  const kelo = { id: nouvelleCle('kelo'), type: 'kelo', runId, texte: '', enCours: true, t: maintenant };
  depot.modifier((e) => {
    let suite = avecFil(e, cle, (fil) => [...fil, kelo]);
    suite = avecTache(suite, runId, () => ({
      runId,
      cle,
      debut: maintenant,
      statut: 'en-cours',
      phase: 'understanding',
      noeuds: [{ ...NOEUD_CENTRAL }],
      keloMsgId: kelo.id,
      activitesId: null,
      enAttente: null,
    }));
    suite = { ...suite, derniere: runId };
    if (sessionId && sessionId !== cle) suite = fusionnerCle(suite, cle, sessionId);
    return suite;
  });
  noterJournal({ t: maintenant, type: 'tache', titre: 'Kelo commence une tâche', etat: 'kelo', runId });

  // The relay starts before the command answers: what came early is applied now, in order.
  const enAttente = evenementsEnAttente.get(runId);
  if (enAttente) {
    evenementsEnAttente.delete(runId);
    nombreEnAttente -= enAttente.length;
    for (const evenement of enAttente) appliquerEvenement(evenement);
  }
}

function garderPourPlusTard(evenement) {
  const runId = evenement.run_id;
  if (!evenementsEnAttente.has(runId)) evenementsEnAttente.set(runId, []);
  evenementsEnAttente.get(runId).push(evenement);
  nombreEnAttente += 1;
  while (nombreEnAttente > LIMITE_EN_ATTENTE) {
    const [plusAncien, liste] = evenementsEnAttente.entries().next().value;
    liste.shift();
    nombreEnAttente -= 1;
    if (liste.length === 0) evenementsEnAttente.delete(plusAncien);
  }
}

// ---- Activity groups

function groupeCourant(e, runId, t) {
  const tache = e.taches[runId];
  const fil = e.fils[tache.cle] ?? [];
  if (tache.activitesId) {
    const i = fil.findIndex((el) => el.id === tache.activitesId);
    if (i >= 0 && !fil.slice(i + 1).some((el) => el.type === 'kelo' && !estBlanc(el.texte))) {
      return { e, groupeId: tache.activitesId };
    }
  }
  const groupe = { id: nouvelleCle('act'), type: 'activites', runId, items: [] };
  const j = fil.findIndex((el) => el.id === tache.keloMsgId);
  let nouveauFil;
  let keloMsgId = tache.keloMsgId;
  if (j >= 0 && estBlanc(fil[j].texte)) {
    nouveauFil = [...fil.slice(0, j), groupe, ...fil.slice(j)];
  } else {
    const kelo = { id: nouvelleCle('kelo'), type: 'kelo', runId, texte: '', enCours: true, t: Date.now() };
    nouveauFil = [...changerElement(fil, tache.keloMsgId, (el) => ({ ...el, enCours: false })), groupe, kelo];
    keloMsgId = kelo.id;
  }
  let suite = { ...e, fils: { ...e.fils, [tache.cle]: nouveauFil } };
  suite = avecTache(suite, runId, (x) => ({ ...x, keloMsgId, activitesId: groupe.id }));
  return { e: suite, groupeId: groupe.id };
}

function ajouterItem(e, runId, item, t) {
  const { e: suite, groupeId } = groupeCourant(e, runId, t);
  const cle = suite.taches[runId].cle;
  return avecFil(suite, cle, (fil) => changerElement(fil, groupeId, (g) => ({ ...g, items: [...g.items, item] })));
}

// Ends the item that `trouver` picks, looking from the run's latest group back to its first:
// text written since a tool started must not leave that tool's item open.
function terminerItem(e, runId, trouver, fin) {
  const tache = e.taches[runId];
  const fil = e.fils[tache.cle] ?? [];
  for (let i = fil.length - 1; i >= 0; i -= 1) {
    const el = fil[i];
    if (el.type !== 'activites' || el.runId !== runId) continue;
    const k = trouver(el.items);
    if (k < 0) continue;
    const items = el.items.map((item, j) => (j === k ? { ...item, ...fin } : item));
    return avecFil(e, tache.cle, (f) => changerElement(f, el.id, (g) => ({ ...g, items })));
  }
  return e;
}

function dernierIndex(liste, predicat) {
  for (let i = liste.length - 1; i >= 0; i -= 1) if (predicat(liste[i])) return i;
  return -1;
}

function versExecution(tache) {
  if (!estActive(tache) || tache.phase === 'executing' || tache.phase === 'done') return tache;
  return { ...tache, phase: 'executing' };
}

function avecNoeud(e, runId, noeud) {
  return avecTache(e, runId, (x) => ({ ...x, noeuds: placerNoeud(x.noeuds, noeud) }));
}

function changerTexteKelo(e, runId, changer) {
  const tache = e.taches[runId];
  return avecFil(e, tache.cle, (fil) => changerElement(fil, tache.keloMsgId, (el) => ({ ...el, texte: changer(el.texte) })));
}

// ---- Approvals

function cloreAccordsDans(e, runId, choix) {
  let change = false;
  const accords = e.accords.map((a) => {
    if (a.runId !== runId || a.statut !== 'attente') return a;
    change = true;
    if (choix === undefined) return { ...a, statut: 'expire' };
    return { ...a, statut: choix === 'deny' ? 'refuse' : 'accorde', choixFait: choix };
  });
  if (!change) return e;
  let suite = { ...e, accords };
  const tache = suite.taches[runId];
  if (choix !== undefined && tache && estActive(tache)) {
    const attendu = tache.enAttente;
    suite = avecTache(suite, runId, (x) => ({ ...x, statut: 'en-cours', enAttente: null }));
    if (attendu) {
      const noeud = choix === 'deny'
        ? { id: attendu, state: 'error', caption: 'refusé' }
        : { id: attendu, state: 'acting', caption: 'accordé' };
      suite = avecNoeud(suite, runId, noeud);
    }
  }
  return suite;
}

export function cloreAccords(runId, choix) {
  depot.modifier((e) => cloreAccordsDans(e, runId, choix));
}

const TITRES_REPONSE = {
  deny: 'Vous avez refusé',
  always: 'Vous avez autorisé définitivement',
  session: 'Vous avez autorisé pour cette conversation',
};

export function enregistrerReponse(accordId, choix) {
  const accord = depot.lire().accords.find((a) => a.id === accordId);
  if (!accord) return;
  depot.modifier((e) => cloreAccordsDans(e, accord.runId, choix));
  noter(
    Date.now(),
    'accord',
    TITRES_REPONSE[choix] ?? 'Vous avez autorisé une fois',
    accord.commande ?? accord.description,
    choix === 'deny' ? 'erreur' : 'ok',
    accord.runId,
  );
}

// ---- The reducer

const nomOutil = (ev) => (ev.tool == null ? 'outil' : texte(ev.tool));
const premierRempli = (...valeurs) => valeurs.find((v) => !estBlanc(v));

function idAssistant(ev) {
  if (ev.subagent_id != null && ev.subagent_id !== '') return `assistant-${texte(ev.subagent_id)}`;
  if (ev.task_index != null && ev.task_index !== '') return `assistant-${texte(ev.task_index)}`;
  return null;
}

const FINS = {
  'run.completed': { statut: 'terminee', noeud: 'done' },
  'run.failed': { statut: 'echec', noeud: 'error' },
  'run.cancelled': { statut: 'arretee', noeud: 'error' },
  'run.interrupted': { statut: 'arretee', noeud: 'error' },
};

const TRAITEMENTS = {
  'message.delta'(ev, runId) {
    const ajout = texte(ev.delta);
    depot.modifier((e) => {
      const suite = changerTexteKelo(e, runId, (t) => t + ajout);
      return avecTache(suite, runId, versExecution);
    });
  },

  'message.interim'(ev, runId) {
    if (ev.already_streamed === true) return;
    const ajout = texte(ev.text).trim();
    if (ajout === '') return;
    depot.modifier((e) => changerTexteKelo(e, runId, (t) => (t === '' ? ajout : `${t}\n\n${ajout}`)));
  },

  'tool.started'(ev, runId, t) {
    const outil = nomOutil(ev);
    if (outil === 'delegate_task') return;
    const apercu = resumer(ev.preview, 140);
    const nom = libelleOutil(outil);
    const famille = familleOutil(outil);
    depot.modifier((e) => {
      let suite = ajouterItem(e, runId, { id: nouvelleCle('o'), genre: 'outil', outil, nom, apercu, debut: t }, t);
      suite = avecTache(suite, runId, versExecution);
      return avecNoeud(suite, runId, {
        id: famille.id,
        kind: 'agent',
        label: famille.label,
        icon: famille.icon,
        state: 'acting',
        caption: resumer(apercu || nom, 28),
      });
    });
    noter(t, 'outil', nom, apercu || null, 'kelo', runId);
  },

  'tool.completed'(ev, runId, t) {
    const outil = nomOutil(ev);
    if (outil === 'delegate_task') return;
    const echoue = Boolean(ev.error);
    const fin = { fin: t, erreur: echoue, resume: resumer(ev.preview, 160) };
    if (typeof ev.preview === 'string' && !estBlanc(ev.preview)) fin.sortie = ev.preview;
    const famille = familleOutil(outil);
    depot.modifier((e) => {
      const suite = terminerItem(e, runId, (items) => dernierIndex(items, (i) => i.outil === outil && i.fin === undefined), fin);
      return avecNoeud(suite, runId, echoue
        ? { id: famille.id, state: 'error', caption: 'a échoué' }
        : { id: famille.id, state: 'done', caption: 'terminé' });
    });
    if (echoue) {
      noter(t, 'erreur', `${libelleOutil(outil)} a échoué`, resumer(ev.preview, 200) || null, 'erreur', runId);
    }
  },

  'subagent.start'(ev, runId, t) {
    const noeudId = idAssistant(ev) ?? `assistant-${nouvelleCle('a')}`;
    const but = resumer(premierRempli(ev.goal, ev.preview) ?? 'une sous-tâche', 140);
    const nom = typeof ev.task_index === 'number' ? `Assistant ${ev.task_index + 1}` : 'Assistant';
    depot.modifier((e) => {
      const item = { id: `act-${noeudId}`, genre: 'assistant', outil: 'delegate_task', nom, apercu: but, debut: t };
      let suite = ajouterItem(e, runId, item, t);
      suite = avecTache(suite, runId, versExecution);
      return avecNoeud(suite, runId, {
        id: noeudId, kind: 'agent', label: nom, icon: 'users', state: 'thinking', caption: resumer(but, 28),
      });
    });
    noter(t, 'assistant', 'Kelo confie une tâche à un assistant', but, 'kelo', runId);
  },

  'subagent.complete'(ev, runId, t) {
    const noeudId = idAssistant(ev);
    const statut = ev.status == null ? 'completed' : texte(ev.status);
    const echoue = /fail|error|timeout|cancel/i.test(statut);
    const resume = resumer(premierRempli(ev.summary, ev.preview) ?? '', 200);
    if (noeudId) {
      depot.modifier((e) => {
        const suite = terminerItem(e, runId, (items) => items.findIndex((i) => i.id === `act-${noeudId}`), {
          fin: t, erreur: echoue, resume,
        });
        return avecNoeud(suite, runId, echoue
          ? { id: noeudId, state: 'error', caption: 'a échoué' }
          : { id: noeudId, state: 'done', caption: 'terminé' });
      });
    }
    noter(
      t,
      'assistant',
      echoue ? 'Un assistant n’a pas abouti' : 'Un assistant a terminé',
      resume || null,
      echoue ? 'erreur' : 'ok',
      runId,
    );
  },

  'approval.request'(ev, runId, t) {
    const tache = depot.lire().taches[runId];
    const description = [ev.description, ev.reason, ev.pattern_description].find((v) => v != null);
    const accord = {
      id: nouvelleCle('accord'),
      runId,
      cle: tache.cle,
      requestId: texte(ev.request_id) || null,
      commande: texte(ev.command) || null,
      description: texte(description) || 'Kelo veut exécuter une action sensible.',
      choix: Array.isArray(ev.choices) ? ev.choices.map(texte) : ['once', 'session', 'always', 'deny'],
      statut: 'attente',
      t,
    };
    depot.modifier((e) => {
      let suite = { ...e, accords: [...e.accords, accord] };
      const x = suite.taches[runId];
      const occupe = x.noeuds[dernierIndex(x.noeuds, agentOccupe)];
      const attendu = occupe ? occupe.id : 'terminal';
      if (estActive(x)) suite = avecTache(suite, runId, (y) => ({ ...y, statut: 'attente', enAttente: attendu }));
      suite = avecNoeud(suite, runId, occupe
        ? { id: attendu, state: 'waiting', caption: 'votre accord' }
        : { id: 'terminal', kind: 'agent', label: 'Terminal', icon: 'square-terminal', state: 'waiting', caption: 'votre accord' });
      const element = { id: nouvelleCle('el'), type: 'accord', accordId: accord.id };
      return avecFil(suite, x.cle, (fil) => {
        const j = fil.findIndex((el) => el.id === x.keloMsgId);
        if (j >= 0 && estBlanc(fil[j].texte)) return [...fil.slice(0, j), element, ...fil.slice(j)];
        return [...fil, element];
      });
    });
    puitsAccord?.(accord);
    noter(t, 'accord', 'Votre accord est attendu', accord.commande ?? accord.description, 'attente', runId);
  },

  'approval.responded'(ev, runId) {
    depot.modifier((e) => cloreAccordsDans(e, runId, texte(ev.choice)));
  },
};

function terminerTache(ev, runId, t) {
  const fin = FINS[ev.event];
  const sortie = typeof ev.output === 'string' ? ev.output : typeof ev.final_response === 'string' ? ev.final_response : '';
  const erreur = texte(ev.error);
  depot.modifier((e) => {
    const tache = e.taches[runId];
    let suite = avecFil(e, tache.cle, (fil) => {
      let f = fil.flatMap((el) => {
        if (el.id === tache.keloMsgId) {
          const contenu = estBlanc(el.texte) ? sortie : el.texte;
          return estBlanc(contenu) ? [] : [{ ...el, texte: contenu, enCours: false }];
        }
        // No item of the run keeps turning once the run is over.
        if (el.type === 'activites' && el.runId === runId && el.items.some((i) => i.fin === undefined)) {
          return [{ ...el, items: el.items.map((i) => (i.fin === undefined ? { ...i, fin: t, erreur: fin.noeud === 'error' } : i)) }];
        }
        return [el];
      });
      if (ev.event === 'run.failed') {
        f = [...f, { id: nouvelleCle('err'), type: 'erreur', texte: erreur || 'La tâche n’a pas abouti.', t }];
      } else if (ev.event === 'run.cancelled') {
        f = [...f, { id: nouvelleCle('info'), type: 'info', texte: 'Tâche arrêtée à votre demande.', t }];
      } else if (ev.event === 'run.interrupted') {
        f = [...f, { id: nouvelleCle('info'), type: 'info', texte: 'Tâche interrompue (Kelo a redémarré).', t }];
      }
      return f;
    });
    suite = cloreAccordsDans(suite, runId, undefined);
    return avecTache(suite, runId, (x) => ({
      ...x,
      statut: fin.statut,
      phase: 'done',
      enAttente: null,
      noeuds: x.noeuds.map((n) =>
        n.kind === 'agent' && ['acting', 'thinking', 'waiting'].includes(n.state) ? { ...n, state: fin.noeud } : n),
    }));
  });
  if (ev.event === 'run.completed') {
    noter(t, 'tache', 'Tâche terminée', null, 'ok', runId);
  } else {
    const titre = ev.event === 'run.failed' ? 'La tâche n’a pas abouti' : 'Tâche arrêtée';
    noter(t, 'erreur', titre, ev.event === 'run.failed' && erreur ? erreur : null, 'erreur', runId);
  }
}

// Deltas of one run that follow each other become one: applied together they change the
// thread once, not once per delta (each change copies the thread's list).
export function fusionnerDeltas(lot) {
  const fusion = [];
  for (const evenement of lot) {
    const avant = fusion.at(-1);
    if (evenement?.event === 'message.delta' && avant?.event === 'message.delta' && avant.run_id === evenement.run_id) {
      fusion[fusion.length - 1] = { ...avant, delta: texte(avant.delta) + texte(evenement.delta) };
    } else {
      fusion.push(evenement);
    }
  }
  return fusion;
}

export function appliquerEvenement(evenement) {
  if (evenement === null || typeof evenement !== 'object') return;
  const runId = evenement.run_id;
  const tache = depot.lire().taches[runId];
  if (!tache) {
    if (typeof runId === 'string' && runId !== '') garderPourPlusTard(evenement);
    return;
  }
  // An ended run stays ended: a late end event changes nothing more.
  if (FINS[evenement.event] && !estActive(tache)) return;
  const t = typeof evenement.timestamp === 'number' ? evenement.timestamp * 1000 : Date.now();
  if (FINS[evenement.event]) terminerTache(evenement, runId, t);
  else TRAITEMENTS[evenement.event]?.(evenement, runId, t);
}

// ---- Status line

export function texteEtatTache(tache) {
  if (!tache) return 'Prêt';
  const fixes = {
    attente: 'Votre accord est attendu',
    terminee: 'C’est fait',
    echec: 'Tâche interrompue',
    arretee: 'Tâche arrêtée',
  };
  if (fixes[tache.statut]) return fixes[tache.statut];
  const occupes = (tache.noeuds ?? []).filter(agentOccupe);
  if (occupes.length === 1) return `${occupes[0].label || 'Kelo'} · ${occupes[0].caption || 'au travail'}`;
  if (occupes.length > 1) return pluriel(occupes.length, 'agent au travail', 'agents au travail');
  return tache.phase === 'understanding' ? 'Je comprends votre demande…' : 'Kelo réfléchit…';
}
