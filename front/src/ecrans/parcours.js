// The first-launch journey's steps and the welcome's timeline.
import { noeudsRepos } from '../stores/depot.js';

export function etapesParcours({ parcoursTermine, questionRapports, installe, configure, serveur }) {
  const etapes = [];
  if (!parcoursTermine) etapes.push('bienvenue', 'ou', 'controle');
  if (questionRapports) etapes.push('rapports');
  if (!serveur && !installe) etapes.push('installation');
  if (!serveur && !configure) etapes.push('modele');
  etapes.push('pret');
  return etapes;
}

export const etapeAffichee = (etapes, index) => etapes[Math.min(index, etapes.length - 1)];

export const retourPermis = (etapes, index) => {
  const etape = etapeAffichee(etapes, index);
  return index > 0 && etape !== 'pret' && etape !== 'installation';
};

export const FIN_BIENVENUE = 900 + 420 * 7 + 600;

// The welcome's pictures, each with the time it appears, in milliseconds from the opening.
export function chronologieBienvenue() {
  const [centre, ...agents] = noeudsRepos();
  const { state: _sans, ...coeur } = centre;
  const tous = [coeur, ...agents];
  const images = [
    { t: 0, noeuds: [tous[0]], phase: 'understanding' },
    { t: 600, noeuds: [tous[0]], phase: 'planning' },
  ];
  for (let i = 0; i < 6; i += 1) {
    images.push({
      t: 900 + 420 * i,
      phase: 'planning',
      noeuds: [tous[0], ...tous.slice(1, i + 2).map((n, j) => ({ ...n, state: j === i ? 'thinking' : 'idle' }))],
    });
  }
  images.push({ t: FIN_BIENVENUE, noeuds: tous, phase: 'rest' });
  return images;
}

export const imageFinale = () => chronologieBienvenue().at(-1);
