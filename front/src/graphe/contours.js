// Turns an icon's SVG markup into path outlines the graph can stroke, without a DOM.

const ELEMENT = /<(path|circle|ellipse|rect|line|polyline|polygon)\b([^>]*?)\/?>/g;
const ATTRIBUT = /([a-z][a-z0-9-]*)="([^"]*)"/g;

function attributs(texte) {
  const a = {};
  for (const [, nom, valeur] of texte.matchAll(ATTRIBUT)) a[nom] = valeur;
  return a;
}

const n = (v, defaut = 0) => {
  const x = Number.parseFloat(v);
  return Number.isFinite(x) ? x : defaut;
};

function arrondi(x, y, w, h, rx, ry) {
  const r = Math.min(rx, w / 2);
  const s = Math.min(ry, h / 2);
  if (r <= 0 || s <= 0) return `M${x} ${y}h${w}v${h}h${-w}Z`;
  return `M${x + r} ${y}h${w - 2 * r}a${r} ${s} 0 0 1 ${r} ${s}v${h - 2 * s}a${r} ${s} 0 0 1 ${-r} ${s}`
    + `h${-(w - 2 * r)}a${r} ${s} 0 0 1 ${-r} ${-s}v${-(h - 2 * s)}a${r} ${s} 0 0 1 ${r} ${-s}Z`;
}

const points = (texte) => (texte.match(/-?[\d.]+(?:e-?\d+)?/gi) ?? []).map(Number);

function tracerPoints(texte, fermer) {
  const p = points(texte);
  if (p.length < 4) return null;
  let d = `M${p[0]} ${p[1]}`;
  for (let i = 2; i + 1 < p.length; i += 2) d += `L${p[i]} ${p[i + 1]}`;
  return fermer ? `${d}Z` : d;
}

export function contoursIcone(balisage) {
  const contours = [];
  for (const [, type, reste] of String(balisage ?? '').matchAll(ELEMENT)) {
    const a = attributs(reste);
    switch (type) {
      case 'path':
        if (a.d) contours.push(a.d);
        break;
      case 'circle':
      case 'ellipse': {
        const cx = n(a.cx);
        const cy = n(a.cy);
        const rx = type === 'circle' ? n(a.r) : n(a.rx);
        const ry = type === 'circle' ? n(a.r) : n(a.ry);
        contours.push(`M${cx - rx} ${cy}A${rx} ${ry} 0 0 1 ${cx + rx} ${cy}`, `M${cx + rx} ${cy}A${rx} ${ry} 0 0 1 ${cx - rx} ${cy}`);
        break;
      }
      case 'rect': {
        const rx = a.rx !== undefined ? n(a.rx) : n(a.ry);
        const ry = a.ry !== undefined ? n(a.ry) : rx;
        contours.push(arrondi(n(a.x), n(a.y), n(a.width), n(a.height), rx, ry));
        break;
      }
      case 'line':
        contours.push(`M${n(a.x1)} ${n(a.y1)}L${n(a.x2)} ${n(a.y2)}`);
        break;
      default: {
        const d = tracerPoints(a.points ?? '', type === 'polygon');
        if (d) contours.push(d);
      }
    }
  }
  return contours;
}
