// Layers of the mark: canvases of its own that keep what does not move, laid back on the canvas
// box by box, and the clearing of what the last frame drew.
import { repartirZone, zoneAtteinte } from './pinceau.js';

// Whether canvases of its own can be drawn into here; without them every frame is drawn whole.
export function toilesPossibles(d) {
  const { etat } = d;
  if (etat.toilesPossibles === null) {
    try {
      etat.toilesPossibles = Boolean(d.doc.createElement('canvas').getContext('2d'));
    } catch {
      etat.toilesPossibles = false;
    }
  }
  return etat.toilesPossibles;
}

// A canvas of its own of `w` × `h` device pixels, emptied.
export function toile(d, nom, w, h) {
  const { etat } = d;
  const toiles = etat.toiles ?? (etat.toiles = {});
  let c = toiles[nom];
  if (!c) {
    const element = d.doc.createElement('canvas');
    c = toiles[nom] = { element, ctx: element.getContext('2d'), zone: null };
  }
  if (c.element.width !== w || c.element.height !== h) {
    // A new size empties the buffer.
    c.element.width = w;
    c.element.height = h;
  } else if (c.zone) {
    c.ctx.setTransform(1, 0, 0, 1, 0, 0);
    c.ctx.clearRect(c.zone.x - c.origine.x, c.zone.y - c.origine.y, c.zone.w, c.zone.h);
  }
  c.zone = null;
  return c;
}

// A box in CSS pixels as whole device pixels, one more on each side, within the canvas.
export function enPixels(d, b, ratio) {
  const x0 = Math.max(0, Math.floor(b.x0 * ratio) - 1);
  const y0 = Math.max(0, Math.floor(b.y0 * ratio) - 1);
  const x1 = Math.min(d.canvas.width, Math.ceil(b.x1 * ratio) + 1);
  const y1 = Math.min(d.canvas.height, Math.ceil(b.y1 * ratio) + 1);
  return x1 > x0 && y1 > y0 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
}

// Draws `etape` into `c`, whose pixel (0, 0) is the canvas's pixel `origine`; the frame's zone
// takes in what it reaches, and `c.zone` is that reach in the canvas's pixels.
export function peindre(d, c, origine, etape, ratio) {
  const principal = d.ctx;
  const z = d.zone;
  const avant = [z.x0, z.y0, z.x1, z.y1];
  d.ctx = c.ctx;
  c.origine = origine;
  try {
    d.ctx.setTransform(ratio, 0, 0, ratio, -origine.x, -origine.y);
    repartirZone(d);
    etape();
    c.zone = z.x1 > z.x0 ? enPixels(d, zoneAtteinte(d), ratio) : null;
  } finally {
    d.ctx = principal;
    z.x0 = Math.min(avant[0], z.x0);
    z.y0 = Math.min(avant[1], z.y0);
    z.x1 = Math.max(avant[2], z.x1);
    z.y1 = Math.max(avant[3], z.y1);
  }
}

// Lays what `c` holds within the canvas's pixels `px` on the canvas, pixel for pixel.
export function poser(d, c, px, ratio) {
  if (!c.zone) return;
  const x0 = Math.max(px.x, c.zone.x);
  const y0 = Math.max(px.y, c.zone.y);
  const x1 = Math.min(px.x + px.w, c.zone.x + c.zone.w);
  const y1 = Math.min(px.y + px.h, c.zone.y + c.zone.h);
  if (x1 <= x0 || y1 <= y0) return;
  d.ctx.setTransform(1, 0, 0, 1, 0, 0);
  d.ctx.drawImage(c.element, x0 - c.origine.x, y0 - c.origine.y, x1 - x0, y1 - y0, x0, y0, x1 - x0, y1 - y0);
  d.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
}

export const unir = (a, b) => (a === null ? b : b === null ? a
  : { x0: Math.min(a.x0, b.x0), y0: Math.min(a.y0, b.y0), x1: Math.max(a.x1, b.x1), y1: Math.max(a.y1, b.y1) });
export const croise = (a, b) => a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
export const autour = (x, y, r) => ({ x0: x - r, y0: y - r, x1: x + r, y1: y + r });
export const ORIGINE = Object.freeze({ x: 0, y: 0 });

// Clears what the last frame drew (the whole canvas after a resize), with the identity
// transform in force, and starts the zone of the frame to come.
// Clears a box of device pixels and draws in it alone, at the page's scale: what a rest frame
// redraws never reaches past the box.
export function redessinerDans(d, px, ratio, dessiner) {
  d.ctx.setTransform(1, 0, 0, 1, 0, 0);
  d.ctx.save();
  d.ctx.beginPath();
  d.ctx.rect(px.x, px.y, px.w, px.h);
  d.ctx.clip();
  d.ctx.clearRect(px.x, px.y, px.w, px.h);
  d.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  dessiner();
  d.ctx.restore();
}

export function effacer(d) {
  const { etat } = d;
  const { ratio } = etat.taille;
  d.ctx.setTransform(1, 0, 0, 1, 0, 0);
  const sale = etat.sale;
  if (sale === null) d.ctx.clearRect(0, 0, d.canvas.width, d.canvas.height);
  else if (sale.x1 > sale.x0 && sale.y1 > sale.y0) {
    const px = enPixels(d, sale, ratio);
    if (px) d.ctx.clearRect(px.x, px.y, px.w, px.h);
  }
  repartirZone(d);
  etat.sale = { x0: 0, y0: 0, x1: 0, y1: 0 };
}
