// The labels of the large view: a pill under, over or beside each node, placed where it covers
// the least, its caption wrapped, balanced or dropped to fit.
import { BLANC, NOIR, PRIORITES, clamp, mix, rgba, smoothstep } from './calculs.js';
import { etendre, mesurer } from './pinceau.js';
import { couper, envelopper, equilibrer } from './textes.js';

// Where a label is tried around its node: the sides in order, and the nudges on each side (the
// last two sides take only the vertical ones).
const COTES_VOUS = ['bas', 'dehors', 'haut', 'dedans'];
const COTES_DESSUS = ['haut', 'bas', 'dehors', 'dedans'];
const COTES_DESSOUS = ['bas', 'haut', 'dehors', 'dedans'];
const DECALAGES = [[0, 0], [0, 3], [14, 0], [-14, 0], [0, -6], [24, 0], [-24, 0], [40, 0], [-40, 0]];
const DECALAGES_VERTICAUX = DECALAGES.filter(([dx]) => dx === 0);

export function couleurDeLegende(look, P) {
  switch (look) {
    case 'waiting': return mix(P.apricot, BLANC, 0.32);
    case 'done': return mix(P.mint, BLANC, 0.3);
    case 'error': return mix(P.coral, BLANC, 0.42);
    case 'idle': return mix(P.slate, BLANC, 0.55);
    default: return mix(P.glow, BLANC, 0.4);
  }
}

export function dessinerEtiquettes(d, { agents, vous, pointsVous, cam, C, N, boite, mode, wComp, balayage }) {
  const { etat } = d;
  const P = etat.palette;
  const { v, sf } = cam;
  const u = etat.phase === 'understanding' ? 1 - wComp : 1;
  if (u <= 0.01) return;
  const effectif = mode === 'auto' ? (etat.phase === 'rest' ? 'active' : 'all') : mode;
  const candidats = [];
  if (vous && vous.alpha > 0.01) {
    candidats.push({ vous: true, q: vous.q, rayon: vous.rayon, alpha: vous.alpha, label: 'Vous', caption: vous.fermeture ? 'accord donné' : 'votre accord', prio: 20, look: 'vous', facteur: 1 });
  }
  for (const ag of agents) {
    if (ag.alpha <= 0.01) continue;
    if (effectif === 'active' && ag.look === 'idle') continue;
    const facteur = etat.phase === 'planning' ? smoothstep((ag.revele - 0.45) / 0.4) : 1;
    candidats.push({ q: ag.q, rayon: ag.rayon, alpha: ag.alpha, label: ag.n.label, caption: ag.n.caption, prio: PRIORITES[ag.look], look: ag.look, facteur, id: ag.n.id });
  }
  candidats.sort((a, b) => b.prio - a.prio || b.q.profondeur - a.q.profondeur);
  // The two fonts are built again only when the scale or the face changes.
  if (!etat.polices || etat.polices.v !== v || etat.polices.police !== P.police) {
    etat.polices = { v, police: P.police, titre: `600 ${11 * v}px ${P.police}`, petit: `500 ${10 * v}px ${P.police}` };
  }
  const { titre, petit } = etat.polices;
  const mesurerTitre = (x) => mesurer(d, titre, x);
  const mesurerPetit = (x) => mesurer(d, petit, x);
  const fondPastille = rgba(mix(P.night, NOIR, 0.3), 0.8);
  const lh1 = Math.round(13.75 * v);
  const lh2 = Math.round(13 * v);
  const padX = 7 * v;
  const padY = 3.5 * v;
  const maxL = 156 * v;
  const places = [];
  const obstacles = [{ x0: C.x - (1.3 * N + 2), y0: C.y - (1.3 * N + 2), x1: C.x + 1.3 * N + 2, y1: C.y + 1.3 * N + 2, poids: 20 }];
  if (1.6 * balayage < 0.5) {
    pointsVous.forEach((q, i) => {
      if (i % 3 === 0) obstacles.push({ x0: q.x - 3.5 * sf, y0: q.y - 3.5 * sf, x1: q.x + 3.5 * sf, y1: q.y + 3.5 * sf, poids: 10 });
    });
  }
  // Every node drawn is in the way, labelled or not.
  const enVue = agents.filter((ag) => ag.alpha > 0.01).map((ag) => ({ q: ag.q, rayon: ag.rayon, large: ag.look === 'waiting' || ag.look === 'acting' }));
  if (vous && vous.alpha > 0.01) enVue.push({ q: vous.q, rayon: vous.rayon, large: true });
  for (const c of enVue) {
    const marge = c.large ? c.rayon + 6 * sf : c.rayon + 2;
    obstacles.push({ x0: c.q.x - marge, y0: c.q.y - marge, x1: c.q.x + marge, y1: c.q.y + marge, poids: 12, centre: c.q });
  }
  let avecLegende = 0;
  // The area that the box x0, y0, x1, y1 shares with `b`.
  const recouvrement = (x0, y0, x1, y1, b) => Math.max(0, Math.min(x1, b.x1) - Math.max(x0, b.x0)) * Math.max(0, Math.min(y1, b.y1) - Math.max(y0, b.y0));
  // Without reduced motion frames always run, and the drift alone must not make labels hop.
  const memoire = !etat.reduit;
  for (const c of candidats) {
    const largeurTexte = maxL - 2 * padX;
    const titreTexte = couper(c.label ?? '', largeurTexte, mesurerTitre);
    let lignes = [];
    const veutLegende = c.caption && (c.vous || (c.look !== 'idle' && c.look !== 'ready'));
    if (veutLegende && (c.vous || avecLegende < 3)) lignes = envelopper(c.caption, largeurTexte, mesurerPetit, 2);
    const cle = c.id ?? 'vous';
    // Where the label stood at the last frame.
    const avant = etat.places.get(cle);
    // Each place tried is scored from plain numbers: only a better one is kept as an object.
    const evaluer = (lignesL) => {
      let large = mesurer(d, titre, titreTexte);
      for (let i = 0; i < lignesL.length; i += 1) large = Math.max(large, mesurer(d, petit, lignesL[i]));
      const w = Math.min(maxL, large + 2 * padX);
      const h = lh1 + lignesL.length * lh2 + 2 * padY;
      const ecart = 5 * v + (c.vous ? 2 * sf : c.look === 'waiting' || c.look === 'acting' ? 5 * sf : 0);
      const dehors = c.q.x < boite.x + boite.w / 2 ? -1 : 1;
      const cotes = c.vous ? COTES_VOUS : c.q.y < C.y ? COTES_DESSUS : COTES_DESSOUS;
      let meilleur = null;
      for (let ic = 0; ic < cotes.length; ic += 1) {
        if (meilleur && meilleur.score < 40 * ic) continue;
        const cote = cotes[ic];
        const liste = ic < 2 ? DECALAGES : DECALAGES_VERTICAUX;
        for (let inu = 0; inu < liste.length; inu += 1) {
          const dx = liste[inu][0];
          const dy = liste[inu][1];
          let x;
          let y;
          if (cote === 'bas') { x = c.q.x - w / 2 + dx * v; y = c.q.y + c.rayon + ecart - dy * v; }
          else if (cote === 'haut') { x = c.q.x - w / 2 + dx * v; y = c.q.y - c.rayon - ecart - h + dy * v; }
          else {
            const s = cote === 'dehors' ? dehors : -dehors;
            x = s > 0 ? c.q.x + c.rayon + ecart : c.q.x - c.rayon - ecart - w;
            y = c.q.y - h / 2 + dy * v;
          }
          x = clamp(x, boite.x + 6 * v, boite.x + boite.w - 6 * v - w);
          const x1 = x + w;
          const y1 = y + h;
          let score = 40 * ic + 6 * inu;
          if (y < boite.y + 6 * v || y + h > boite.y + boite.h - 6 * v) score += 100000;
          if (memoire && avant && Math.hypot(avant.x - x, avant.y - y) > 4 * v) score += 70;
          for (let io = 0; io < obstacles.length; io += 1) {
            const ob = obstacles[io];
            if (ob.centre === c.q) continue;
            score += recouvrement(x, y, x1, y1, ob) * ob.poids;
          }
          for (let ip = 0; ip < places.length; ip += 1) score += 8 * recouvrement(x, y, x1, y1, places[ip]);
          if (!meilleur || score < meilleur.score) meilleur = { score, r: { x0: x, y0: y, x1, y1 }, w, h };
        }
      }
      return meilleur;
    };
    let choix = evaluer(lignes);
    if (lignes.length > 0 && choix.score > 220) {
      if (lignes.length === 1) {
        const deux = equilibrer(lignes[0], mesurerPetit);
        const autre = evaluer(deux);
        if (deux.length === 2 && autre.score <= choix.score - 30) {
          choix = autre;
          lignes = deux;
        }
      }
      if (choix.score > 220) {
        const sans = evaluer([]);
        if (sans.score <= choix.score - 160) {
          choix = sans;
          lignes = [];
        }
      }
    }
    if (lignes.length > 0 && !c.vous) avecLegende += 1;
    places.push(choix.r);
    if (avant) {
      avant.x = choix.r.x0;
      avant.y = choix.r.y0;
    } else etat.places.set(cle, { x: choix.r.x0, y: choix.r.y0 });
    // The pill.
    const a = c.alpha * c.facteur * (0.84 + 0.16 * c.q.profondeur) * u * (c.look === 'idle' ? 0.8 : 1);
    if (a <= 0.01) continue;
    d.ctx.save();
    d.ctx.globalAlpha = clamp(a);
    const { x0, y0 } = choix.r;
    etendre(d, x0, y0, 2 + 2 * v);
    etendre(d, x0 + choix.w, y0 + choix.h, 2 + 2 * v);
    const rayon = lignes.length > 0 ? 8 * v : choix.h / 2;
    d.ctx.beginPath();
    d.ctx.roundRect?.(x0, y0, choix.w, choix.h, rayon);
    d.ctx.fillStyle = fondPastille;
    d.ctx.fill();
    d.ctx.strokeStyle = rgba(BLANC, 0.08);
    d.ctx.lineWidth = 1;
    d.ctx.stroke();
    d.ctx.textAlign = 'center';
    d.ctx.textBaseline = 'middle';
    d.ctx.font = titre;
    d.ctx.fillStyle = rgba(BLANC, 1);
    d.ctx.fillText(titreTexte, x0 + choix.w / 2, y0 + padY + lh1 / 2);
    const fermant = c.vous && balayage > 0 && c.caption === 'accord donné';
    // "Vous" takes the colour of an approval awaited, then of one given.
    const couleurLegende = couleurDeLegende(c.vous ? (fermant ? 'done' : 'waiting') : c.look, P);
    d.ctx.font = petit;
    d.ctx.fillStyle = rgba(couleurLegende, 1);
    for (let i = 0; i < lignes.length; i += 1) d.ctx.fillText(lignes[i], x0 + choix.w / 2, y0 + padY + lh1 + lh2 * i + lh2 / 2);
    d.ctx.restore();
  }
}
