// The brand's drawings as SVG markup: the symbol (plain, small, waiting, done) and the word mark.
// The orbit's edges are axis-aligned ellipses; its two ends stop on an arc round the core.

const f = (n) => String(Math.round(n * 100) / 100);

const DESSINS = {
  normal: {
    viewBox: '-0.5 -0.5 149.28 93.00',
    largeur: 149.28,
    hauteur: 93,
    coeur: { x: 74.78, y: 20, r: 20 },
    degagement: 24,
    exterieur: { rx: 73.54, ry: 40.53 },
    interieur: { rx: 66.43, ry: 33.47 },
    gauche: { basExt: [81.06, 91.85], basInt: [80.69, 83.87], hautExt: [51.83, 12.97], hautInt: [50.79, 19.33] },
    droite: { hautExt: [97.73, 12.97], hautInt: [98.77, 19.33], basExt: [141, 69.09], basInt: [135.44, 64.18] },
    satellites: [{ x: 9, y: 63.65, r: 9 }, { x: 134.14, y: 31.39, r: 6 }],
    humain: { x: 111.87, y: 82.38, r: 10.5 },
  },
  petit: {
    viewBox: '-0.5 -0.5 148.75 97.95',
    largeur: 148.75,
    hauteur: 97.95,
    coeur: { x: 73.88, y: 22, r: 22 },
    degagement: 30,
    exterieur: { rx: 74.1, ry: 41.93 },
    interieur: { rx: 61.81, ry: 30.04 },
    gauche: { basExt: [81.33, 96.74], basInt: [80.64, 84.26], hautExt: [44.37, 16.56], hautInt: [44.47, 27.97] },
    droite: { hautExt: [103.38, 16.56], hautInt: [103.28, 27.97], basExt: [139.44, 74.57], basInt: [130.55, 66.39] },
    satellites: [{ x: 17.5, y: 74.83, r: 16.5 }],
    humain: { x: 109.91, y: 85.23, r: 14 },
  },
};

const point = ([x, y]) => `${f(x)} ${f(y)}`;
const arc = ({ rx, ry }, grand, sens, fin) => `A${f(rx)} ${f(ry)} 0 ${grand} ${sens} ${point(fin)}`;

// Each band part runs clockwise along the outer edge, then back along the inner one.
function bande(d) {
  const r = { rx: d.degagement, ry: d.degagement };
  const g = d.gauche;
  const dr = d.droite;
  return [
    `M${point(g.basExt)}`, arc(d.exterieur, 0, 1, g.hautExt), arc(r, 0, 0, g.hautInt),
    arc(d.interieur, 0, 0, g.basInt), 'Z',
    `M${point(dr.hautExt)}`, arc(d.exterieur, 0, 1, dr.basExt), `L${point(dr.basInt)}`,
    arc(d.interieur, 0, 0, dr.hautInt), arc(r, 0, 0, dr.hautExt), 'Z',
  ].join('');
}

function bandeFermee(d) {
  const r = { rx: d.degagement, ry: d.degagement };
  return [
    `M${point(d.droite.hautExt)}`, arc(d.exterieur, 1, 1, d.gauche.hautExt), arc(r, 0, 0, d.gauche.hautInt),
    arc(d.interieur, 1, 0, d.droite.hautInt), arc(r, 0, 0, d.droite.hautExt), 'Z',
  ].join('');
}

const disque = ({ x, y, r }, remplissage) =>
  `<circle cx="${f(x)}" cy="${f(y)}" r="${f(r)}" fill="${remplissage}"/>`;

// ---- Word mark: K, e, l, o as filled outlines, one path.

function parallelogramme(xHaut, yHaut, xBas, yBas, epaisseur) {
  const e = epaisseur / 2;
  return `M${f(xHaut - e)} ${f(yHaut)}L${f(xHaut + e)} ${f(yHaut)}L${f(xBas + e)} ${f(yBas)}L${f(xBas - e)} ${f(yBas)}Z`;
}

const rectangle = (x, y, l, h) => `M${f(x)} ${f(y)}H${f(x + l)}V${f(y + h)}H${f(x)}Z`;

function anneau(cx, cy, R, r, debut = 0, finAngle = 360) {
  const pt = (rayon, a) => [cx + rayon * Math.cos((a * Math.PI) / 180), cy + rayon * Math.sin((a * Math.PI) / 180)];
  if (finAngle - debut >= 360) {
    return `M${f(cx + R)} ${f(cy)}A${f(R)} ${f(R)} 0 1 1 ${f(cx - R)} ${f(cy)}A${f(R)} ${f(R)} 0 1 1 ${f(cx + R)} ${f(cy)}Z`
      + `M${f(cx + r)} ${f(cy)}A${f(r)} ${f(r)} 0 1 0 ${f(cx - r)} ${f(cy)}A${f(r)} ${f(r)} 0 1 0 ${f(cx + r)} ${f(cy)}Z`;
  }
  const grand = finAngle - debut > 180 ? 1 : 0;
  return `M${point(pt(R, debut))}A${f(R)} ${f(R)} 0 ${grand} 1 ${point(pt(R, finAngle))}`
    + `L${point(pt(r, finAngle))}A${f(r)} ${f(r)} 0 ${grand} 0 ${point(pt(r, debut))}Z`;
}

const HAUT = 103.2;

function motif({ trait, espace }) {
  const rayon = 34 + trait / 4;
  const cy = HAUT - rayon;
  const morceaux = [];
  // K
  morceaux.push(rectangle(0, 0, trait, HAUT));
  const brasHaut = { x1: 62, y1: 0, x2: trait * 0.7, y2: 66 };
  morceaux.push(parallelogramme(brasHaut.x1, brasHaut.y1, brasHaut.x2, brasHaut.y2, trait * 1.35));
  const jonction = { x: brasHaut.x2 + (brasHaut.x1 - brasHaut.x2) * 0.42, y: brasHaut.y2 * 0.58 };
  morceaux.push(parallelogramme(jonction.x, jonction.y, 66, HAUT, trait * 1.3));
  let x = 66 + trait * 0.65 + espace;
  // e: a ring open at the lower right, with its bar
  const ce = x + rayon;
  morceaux.push(anneau(ce, cy, rayon, rayon - trait, 38, 360));
  morceaux.push(rectangle(ce - rayon + trait / 2, cy - trait / 2, 2 * rayon - trait / 2, trait));
  x = ce + rayon + espace;
  // l
  morceaux.push(rectangle(x, 0, trait, HAUT));
  x += trait + espace;
  // o
  const co = x + rayon;
  morceaux.push(anneau(co, cy, rayon, rayon - trait));
  return { d: morceaux.join(''), largeur: co + rayon };
}

const COUPES = {
  normale: motif({ trait: 13, espace: 7 }),
  texte: motif({ trait: 16, espace: 11 }),
};

function svg(viewBox, label, contenu, style) {
  const attributStyle = style ? ` style="${style}"` : '';
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="${viewBox}" role="img" focusable="false" aria-label="${label}"${attributStyle}>${contenu}</svg>`;
}

function largeurAffichee(taille, d) {
  if (taille?.w > 0) return taille.w;
  const h = taille?.h ?? 0;
  return h * (d.largeur / d.hauteur);
}

const CORE = 'var(--logo-core, currentColor)';

function symbole(d, { attente = false, fait = false } = {}) {
  const orbite = fait
    ? `<path d="${bandeFermee(d)}" fill="var(--logo-done, var(--done, #15936C))"/>`
    : `<path d="${bande(d)}" fill="currentColor"/>`;
  const satellites = d.satellites.map((s) => disque(s, 'currentColor')).join('');
  const humain = attente ? disque(d.humain, 'var(--logo-human, var(--human, #C9601C))') : '';
  return orbite + disque(d.coeur, CORE) + satellites + humain;
}

function html(cle, taille = {}, options = {}) {
  const style = options.style;
  const h = taille?.h ?? 0;
  const choisirDessin = () => {
    const largeur = largeurAffichee(taille, DESSINS.normal);
    return largeur > 0 && largeur < 32 ? DESSINS.petit : DESSINS.normal;
  };
  switch (cle) {
    case 'symbol-small':
      return svg(DESSINS.petit.viewBox, 'Kelo', symbole(DESSINS.petit), style);
    case 'symbol-waiting': {
      const d = choisirDessin();
      return svg(d.viewBox, 'Kelo — votre accord est attendu', symbole(d, { attente: true }), style);
    }
    case 'symbol-done': {
      const d = choisirDessin();
      return svg(d.viewBox, 'Kelo — c’est fait', symbole(d, { fait: true }), style);
    }
    case 'wordmark': {
      let coupe;
      if (options.cut === 'texte') coupe = 'texte';
      else if (typeof options.cut === 'string') coupe = 'normale';
      else coupe = h > 0 && h < 24 ? 'texte' : 'normale';
      const { d, largeur } = COUPES[coupe];
      const contenu = `<path d="${d}" fill="currentColor" data-coupe="${coupe}"/>`;
      return svg(`-0.5 -0.5 ${f(largeur + 1)} ${f(HAUT + 1)}`, 'Kelo', contenu, style);
    }
    default:
      return svg(DESSINS.normal.viewBox, 'Kelo', symbole(DESSINS.normal), style);
  }
}

export const KeloLogo = Object.freeze({ html });
