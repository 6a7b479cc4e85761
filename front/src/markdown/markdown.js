// The small Markdown subset of the agent's answers, as plain data: blocks, then inline pieces.
// Nothing here produces markup; the renderer turns the pieces into elements, so agent text is
// only ever text.

const CLOTURE = /^\s*```/;
// `s`: a line is cut at "\n" only, so a line or paragraph separator inside it is text.
const TITRE = /^#{1,4}\s+(\S.*)$/s;
const PUCE = /^\s*[-*•]\s+(.*)$/s;
const NUMERO = /^\s*\d+[.)]\s+(.*)$/s;

// Blocks carry `debut`, the offset of their first line in the text, so a text that only grew
// can be split again from its last block (see `decouperSuite`).
export function decouperBlocs(texte, decalage = 0) {
  const source = String(texte ?? '');
  const blocs = [];
  let tampon = [];
  let debutTampon = 0;
  const fermer = () => {
    if (tampon.length > 0) blocs.push({ type: 'p', lignes: tampon, debut: debutTampon });
    tampon = [];
  };

  let position = 0;
  let liste = null;
  let code = null;
  while (position <= source.length) {
    const fin = source.indexOf('\n', position);
    const bout = fin < 0 ? source.length : fin;
    let ligne = source.slice(position, bout);
    if (ligne.endsWith('\r')) ligne = ligne.slice(0, -1);
    const debut = decalage + position;
    position = bout + 1;

    if (code) {
      if (CLOTURE.test(ligne)) {
        blocs.push(code);
        code = null;
      } else {
        code.lignes.push(ligne);
      }
      continue;
    }
    if (liste) {
      const m = (liste.type === 'ul' ? PUCE : NUMERO).exec(ligne);
      if (m) {
        liste.items.push(m[1]);
        continue;
      }
      blocs.push(liste);
      liste = null;
    }
    if (CLOTURE.test(ligne)) {
      fermer();
      code = { type: 'code', lignes: [], debut };
      continue;
    }
    const titre = TITRE.exec(ligne);
    if (titre) {
      fermer();
      blocs.push({ type: 'h', texte: titre[1], debut });
      continue;
    }
    const puce = PUCE.exec(ligne);
    const numero = puce ? null : NUMERO.exec(ligne);
    if (puce || numero) {
      fermer();
      liste = { type: puce ? 'ul' : 'ol', items: [(puce ?? numero)[1]], debut };
      continue;
    }
    if (ligne.trim() === '') {
      fermer();
      continue;
    }
    if (tampon.length === 0) debutTampon = debut;
    tampon.push(ligne);
  }
  if (code) blocs.push(code);
  if (liste) blocs.push(liste);
  fermer();
  return blocs;
}

// A streamed answer only grows: the blocks before the last one cannot change, because each of
// them was closed by a line that is already there. Unchanged blocks keep their identity.
export function decouperSuite(precedent, texte) {
  if (precedent && precedent.blocs.length > 0 && texte.startsWith(precedent.texte)) {
    const dernier = precedent.blocs.at(-1);
    const suite = decouperBlocs(texte.slice(dernier.debut), dernier.debut);
    return { texte, blocs: [...precedent.blocs.slice(0, -1), ...suite] };
  }
  return { texte, blocs: decouperBlocs(texte) };
}

// Inline forms, tried in this order at each position.
const CODE = /`([^`\n]+)`/y;
const GRAS = /\*\*([^*\n]+)\*\*/y;
const ITALIQUE = /\*([^*\n]+)\*/y;
const SUITE_LIEN = /\]\((https?:\/\/[^)\s]+)\)/y;
const ADRESSE = /https?:\/\/[^\s<>()]*[^\s<>().,;:!?»]/y;
const DEBUTS = /[`*[h]/g;

function essayer(motif, texte, i) {
  motif.lastIndex = i;
  return motif.exec(texte);
}

// A link's label runs from its "[" to the first "]" after it, so every "[" before that "]"
// shares what follows it: it is read once, and a line of many "[" stays linear.
function lecteurLiens(source) {
  let fermant = -1;
  let suite = null;
  let saut = -1;
  return (i) => {
    if (fermant <= i) {
      const j = source.indexOf(']', i + 1);
      fermant = j < 0 ? Infinity : j;
      suite = j < 0 ? null : essayer(SUITE_LIEN, source, j);
    }
    if (!suite || fermant === i + 1) return null;
    if (saut <= i) {
      const k = source.indexOf('\n', i + 1);
      saut = k < 0 ? Infinity : k;
    }
    if (saut < fermant) return null;
    return [source.slice(i, fermant) + suite[0], source.slice(i + 1, fermant), suite[1]];
  };
}

// Pieces: { type: 'texte' | 'code' | 'gras' | 'italique', texte } and { type: 'lien', texte, adresse }.
export function analyserEnLigne(texte) {
  const source = String(texte ?? '');
  const morceaux = [];
  let libre = 0;
  const garder = (jusqua) => {
    if (jusqua > libre) morceaux.push({ type: 'texte', texte: source.slice(libre, jusqua) });
  };
  const lien = lecteurLiens(source);
  let i = 0;
  while (i < source.length) {
    DEBUTS.lastIndex = i;
    const candidat = DEBUTS.exec(source);
    if (!candidat) break;
    i = candidat.index;
    let m;
    let morceau = null;
    if ((m = essayer(CODE, source, i))) morceau = { type: 'code', texte: m[1] };
    else if ((m = essayer(GRAS, source, i))) morceau = { type: 'gras', texte: m[1] };
    else if ((m = essayer(ITALIQUE, source, i))) morceau = { type: 'italique', texte: m[1] };
    else if (source[i] === '[' && (m = lien(i))) morceau = { type: 'lien', texte: m[1], adresse: m[2] };
    else if ((m = essayer(ADRESSE, source, i))) morceau = { type: 'lien', texte: m[0], adresse: m[0] };
    if (morceau) {
      garder(i);
      morceaux.push(morceau);
      i += m[0].length;
      libre = i;
    } else {
      i += 1;
    }
  }
  garder(source.length);
  return morceaux;
}

// Only these addresses ever become links; anything else stays text.
export function adresseSure(adresse) {
  return typeof adresse === 'string' && /^https?:\/\/[^\s]+$/i.test(adresse);
}
