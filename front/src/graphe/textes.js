// The mark's French sentences: the status line, the accessible description, the bar's second
// line, and how labels are cut and wrapped.
import { PRIORITES, etatValide } from './calculs.js';

const INSECABLE = '\u00a0';
const FINE = '\u202f';

export const majuscule = (t) => (t ? t[0].toUpperCase() + t.slice(1) : t);
const minuscule = (t) => (t ? t[0].toLowerCase() + t.slice(1) : t);

export function compte(n, mot, plurielMot = `${mot}s`) {
  return `${n}${INSECABLE}${n > 1 ? plurielMot : mot}`;
}

export function listePhrase(items) {
  if (items.length <= 1) return items.join('');
  return `${items.slice(0, -1).join(', ')} et ${items.at(-1)}`;
}

// One clause per agent that is not idle, its priority that of its state.
export function clause(agent) {
  const label = agent.label ?? '';
  const caption = agent.caption ?? '';
  switch (etatValide(agent.state)) {
    case 'thinking':
    case 'acting':
      if (caption) return `${label} ${caption}`;
      return `${label}${agent.state === 'thinking' ? ' réfléchit' : ' agit'}`;
    case 'waiting': {
      const base = `votre accord est attendu par ${label}`;
      return caption && !/accord|votre validation/i.test(caption) ? `${base} (${minuscule(caption)})` : base;
    }
    case 'done':
      return caption ? `${label}${INSECABLE}: ${minuscule(caption)}` : `${label} a terminé`;
    case 'error':
      return `${label} rencontre un problème${caption ? `${INSECABLE}: ${minuscule(caption)}` : ''}`;
    default:
      return null;
  }
}

export function clauses(agents) {
  return agents
    .map((a) => ({ agent: a, etat: etatValide(a.state), texte: clause(a) }))
    .filter((c) => c.texte !== null)
    .map((c, i) => ({ ...c, i }))
    .sort((a, b) => PRIORITES[b.etat] - PRIORITES[a.etat] || a.i - b.i);
}

const occupe = (a) => a.state === 'thinking' || a.state === 'acting';

// `modele`: { phase, agents (live, in order), valide (true within 2.4 s of a validation) }.
export function texteStatut({ phase, agents, valide }) {
  const attend = agents.some((a) => a.state === 'waiting');
  if (valide && !attend && phase !== 'done') return 'C’est validé';
  const n = agents.length;
  switch (phase) {
    case 'rest': return attend ? 'Votre accord est attendu' : 'Prêt';
    case 'understanding': return 'Je comprends votre demande…';
    case 'planning': return `Je prépare un plan avec ${compte(n, 'agent')}`;
    case 'done': return 'C’est fait';
    default: break;
  }
  if (attend) return 'Votre accord est attendu';
  const actifs = agents.filter(occupe);
  if (actifs.length > 1) return `${compte(actifs.length, 'agent')} au travail`;
  if (actifs.length === 1) return majuscule(clause(actifs[0]));
  if (agents.some((a) => a.state === 'error')) return 'Un imprévu, je cherche une solution';
  const faits = agents.filter((a) => a.state === 'done');
  if (n > 0 && faits.length === n) return 'Tout est prêt';
  if (faits.length > 0) return majuscule(clause(faits[0]));
  return `Kelo coordonne ${compte(n, 'agent')}`;
}

const disponibles = (n) => (n > 1 ? ' sont disponibles' : ' est disponible');
const terminees = (n) => (n > 1 ? ' ont terminé' : ' a terminé');
const labels = (agents) => agents.map((a) => a.label ?? '');

export function description({ phase, agents }) {
  const n = agents.length;
  const liste = clauses(agents);
  if (phase === 'rest') {
    if (liste.length === 0) {
      if (n === 0) return 'Kelo est prêt.';
      return `Kelo est prêt. ${compte(n, 'agent')}${disponibles(n)}${INSECABLE}: ${listePhrase(labels(agents))}.`;
    }
    const attente = liste.filter((c) => c.etat === 'waiting');
    const autres = liste.filter((c) => c.etat !== 'waiting');
    let texte = `Kelo est prêt. ${majuscule([...attente, ...autres].map((c) => c.texte).join(`${FINE}; `))}.`;
    const libres = agents.filter((a) => etatValide(a.state) === 'idle');
    if (libres.length > 0) {
      texte += ` ${compte(libres.length, 'autre agent', 'autres agents')}${disponibles(libres.length)}${INSECABLE}: ${listePhrase(labels(libres))}.`;
    }
    return texte;
  }
  if (phase === 'understanding') return 'Kelo comprend votre demande.';
  if (phase === 'planning') {
    return `Kelo prépare un plan avec ${compte(n, 'agent')}${n > 0 ? `${INSECABLE}: ${listePhrase(labels(agents))}` : ''}.`;
  }
  if (phase === 'done' && liste.every((c) => c.etat === 'done')) {
    const faits = agents.filter((a) => a.state === 'done').length;
    return `C’est fait${INSECABLE}: ${faits > 0 ? `${compte(faits, 'agent')}${terminees(faits)}` : 'tout est prêt'}.`;
  }
  if (liste.length > 0) {
    const attente = liste.filter((c) => c.etat === 'waiting');
    const autres = liste.filter((c) => c.etat !== 'waiting');
    return `Kelo coordonne ${compte(n, 'agent')}${INSECABLE}: ${[...autres, ...attente].map((c) => c.texte).join(`${FINE}; `)}.`;
  }
  return `Kelo coordonne ${compte(n, 'agent')}.`;
}

// The bar's second line and its tone; `valide` names the agent just validated, if any.
export function texteSecondaire({ phase, agents, valide }, primaire) {
  if (primaire === 'C’est validé' && valide) return { texte: majuscule(clause(valide) ?? ''), ton: 'done' };
  const faits = agents.filter((a) => a.state === 'done').length;
  const toutFait = agents.length > 0 && faits === agents.length;
  if (phase === 'done' || (phase === 'executing' && toutFait)) {
    return { texte: faits > 0 ? `${compte(faits, 'agent')}${terminees(faits)}` : '', ton: 'done' };
  }
  if (phase === 'executing' || phase === 'rest') {
    const liste = clauses(agents);
    if (liste[0]?.etat === 'waiting') {
      const { label, caption } = liste[0].agent;
      return { texte: `${label} · ${caption && caption !== primaire ? caption : 'à valider'}`, ton: 'waiting' };
    }
    const autre = liste.find((c) => majuscule(c.texte) !== primaire);
    return autre ? { texte: majuscule(autre.texte), ton: autre.etat } : { texte: '', ton: 'idle' };
  }
  if (phase === 'planning') return { texte: listePhrase(labels(agents)), ton: 'idle' };
  return { texte: '', ton: 'idle' };
}

// ---- Cutting and wrapping, given a measure of text widths

const POINT_MEDIAN = / · /g;
const lier = (t) => t.replace(POINT_MEDIAN, `${INSECABLE}· `);

export function couper(texte, largeur, mesurer) {
  if (mesurer(texte) <= largeur) return texte;
  const car = [...texte];
  while (car.length > 0 && mesurer(`${car.join('')}…`) > largeur) car.pop();
  return `${car.join('').replace(/[\s,;:·]+$/u, '')}…`;
}

const MOTS_LIES = new Set(['le', 'la', 'les', 'l’', 'de', 'du', 'des', 'd’', 'à', 'au', 'aux', 'un', 'une', 'en', 'et', 'vos', 'votre', 'sa', 'son', 'ses']);

// Two lines of near equal width, never breaking right after a small word when it can be helped.
export function equilibrer(texte, mesurer) {
  const mots = lier(texte).split(' ');
  if (mots.length < 2) return [texte];
  let meilleur = null;
  for (let k = 1; k < mots.length; k += 1) {
    const a = mots.slice(0, k).join(' ');
    const b = mots.slice(k).join(' ');
    const score = Math.max(mesurer(a), mesurer(b)) + (MOTS_LIES.has(mots[k - 1].toLowerCase()) ? 1000 : 0);
    if (!meilleur || score < meilleur.score) meilleur = { score, lignes: [a, b] };
  }
  return meilleur.lignes;
}

// Greedy wrapping into at most `maxLignes`; the rest joins the last line, which is cut to fit.
export function envelopper(texte, largeur, mesurer, maxLignes = 2) {
  const mots = lier(texte).split(' ').filter((m) => m !== '');
  const lignes = [];
  let courante = '';
  for (let i = 0; i < mots.length; i += 1) {
    const essai = courante ? `${courante} ${mots[i]}` : mots[i];
    if (courante && mesurer(essai) > largeur) {
      lignes.push(courante);
      if (lignes.length === maxLignes - 1) {
        courante = mots.slice(i).join(' ');
        break;
      }
      courante = mots[i];
    } else {
      courante = essai;
    }
  }
  if (courante) lignes.push(courante);
  return lignes.map((l, i) => (i === lignes.length - 1 ? couper(l, largeur, mesurer) : l));
}
