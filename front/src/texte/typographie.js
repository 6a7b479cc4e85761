// French typography and the wording of times, dates, durations and counts.

const FINE = '\u202f';
const INSECABLE = '\u00a0';

// Typed no-break spaces are kept as they are; only ordinary spaces change.
export function typographie(texte) {
  return String(texte)
    .replace(/ ([;!?])/g, `${FINE}$1`)
    .replace(/(?<=[^\s\d]) :(?=\s|$)/g, `${INSECABLE}:`)
    .replace(/« /g, `«${FINE}`)
    .replace(/ »/g, `${FINE}»`)
    .replace(/(\d) (€|%|h|min|s|Go|Mo|Ko|ms)(?![\p{L}\p{N}_])/gu, `$1${INSECABLE}$2`)
    .replace(/'/g, '’');
}

// Template tag: the whole result is typeset, interpolated values included.
export function typo(morceaux, ...valeurs) {
  let texte = morceaux[0];
  valeurs.forEach((valeur, i) => {
    texte += String(valeur) + morceaux[i + 1];
  });
  return typographie(texte);
}

const JOURS = ['dimanche', 'lundi', 'mardi', 'mercredi', 'jeudi', 'vendredi', 'samedi'];
const MOIS = [
  'janvier', 'février', 'mars', 'avril', 'mai', 'juin',
  'juillet', 'août', 'septembre', 'octobre', 'novembre', 'décembre',
];
const MOIS_COURTS = [
  'janv.', 'févr.', 'mars', 'avr.', 'mai', 'juin',
  'juil.', 'août', 'sept.', 'oct.', 'nov.', 'déc.',
];

const enDate = (valeur) => (valeur instanceof Date ? valeur : new Date(valeur));

export function heureCourte(date) {
  const d = enDate(date);
  return `${d.getHours()} h ${String(d.getMinutes()).padStart(2, '0')}`;
}

// Whole local calendar days from `date` to `reference`; daylight saving days are 23 or 25 hours.
function joursEntre(date, reference) {
  const a = new Date(date.getFullYear(), date.getMonth(), date.getDate());
  const b = new Date(reference.getFullYear(), reference.getMonth(), reference.getDate());
  return Math.round((b - a) / 86400000);
}

export function libelleJour(date, reference = new Date()) {
  const d = enDate(date);
  const ref = enDate(reference);
  const ecart = joursEntre(d, ref);
  if (ecart === 0) return 'Aujourd’hui';
  if (ecart === 1) return 'Hier';
  let texte = `${JOURS[d.getDay()]} ${d.getDate()} ${MOIS[d.getMonth()]}`;
  if (d.getFullYear() !== ref.getFullYear()) texte += ` ${d.getFullYear()}`;
  return texte[0].toUpperCase() + texte.slice(1);
}

export function dateCourte(date, reference = new Date()) {
  const d = enDate(date);
  const ecart = joursEntre(d, enDate(reference));
  if (ecart === 0) return heureCourte(d);
  if (ecart === 1) return 'Hier';
  return `${d.getDate()} ${MOIS_COURTS[d.getMonth()]}`;
}

// Rounded once, before splitting, so 119.6 s reads "2 min" and never "1 min 60 s".
export function texteDuree(secondes) {
  if (typeof secondes !== 'number' || !Number.isFinite(secondes) || secondes < 0) return '';
  if (secondes < 1) return 'moins d’une seconde';
  const total = Math.round(secondes);
  if (total < 60) return `${total} s`;
  const minutes = Math.floor(total / 60);
  const reste = total % 60;
  return reste === 0 ? `${minutes} min` : `${minutes} min ${reste} s`;
}

export function pluriel(nombre, singulier, plurielForme) {
  return `${nombre} ${nombre > 1 ? plurielForme : singulier}`;
}
