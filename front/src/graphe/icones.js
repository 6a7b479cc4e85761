// The mark's icons: path outlines on a 24-unit grid, each turned into shapes once.

const registre = new Map([
  ['check', ['M20 6 9 17l-5-5']],
  ['user', ['M19 21v-2a4 4 0 0 0-4-4H9a4 4 0 0 0-4 4v2', 'M12 3a4 4 0 1 0 0 8a4 4 0 1 0 0-8']],
  ['chevron-up', ['m18 15-6-6-6 6']],
]);
const formes = new Map();
let version = 0;

export function registerIcon(nom, chemins) {
  registre.set(String(nom), Array.isArray(chemins) ? chemins.map(String) : []);
  formes.delete(String(nom));
  version += 1;
}

export function formeIcone(nom) {
  if (!registre.has(nom) || typeof Path2D === 'undefined') return null;
  if (!formes.has(nom)) formes.set(nom, registre.get(nom).map((d) => new Path2D(d)));
  return formes.get(nom);
}

export function dessinerIcone(ctx, nom, x, y, largeur, couleur, trait) {
  const chemins = formeIcone(nom);
  if (!chemins) return;
  const k = largeur / 24;
  ctx.save();
  ctx.translate(x - largeur / 2, y - largeur / 2);
  ctx.scale(k, k);
  ctx.strokeStyle = couleur;
  ctx.lineWidth = trait / k;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  for (const c of chemins) ctx.stroke(c);
  ctx.restore();
}

// Counts the changes of the registry: a drawing kept aside is redone after one.
export const versionIcones = () => version;
