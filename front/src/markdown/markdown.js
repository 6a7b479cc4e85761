// The small Markdown subset of the agent's answers, as plain data: blocks, then inline pieces.
// Nothing here produces markup; the renderer turns the pieces into elements, so agent text is
// only ever text.

const CLOTURE = /^\s*```/;
// `s`: a line is cut at "\n" only, so a line or paragraph separator inside it is text.
const TITRE = /^#{1,4}\s+(\S.*)$/s;
const PUCE = /^\s*[-*•]\s+(.*)$/s;
const NUMERO = /^\s*\d+[.)]\s+(.*)$/s;

// The lines of a paragraph, a list or a code block also go in chunks of this many (see
// `paquetsDe`): a chunk that is full never changes again, so the renderer keeps its elements.
export const TAILLE_PAQUET = 32;

// Kept beside the blocks rather than in them, so a block stays the plain record it describes.
const PAQUETS = new WeakMap();

// A block's lines (items of a list) in chunks of TAILLE_PAQUET from its first line, as the
// reading closed it (`fermer`). Blocks that follow one another while a text grows share the
// chunks that were full before.
export function paquetsDe(bloc) {
  return PAQUETS.get(bloc);
}

// What has been read of a text: the blocks closed, and at most one block still open (a
// paragraph, a list or a code block), up to `lu`, just after the last line end read.
function nouvelleLecture() {
  return { texte: '', lu: 0, blocs: [], ouvert: null };
}

function ouvrir(lecture, type, debut) {
  lecture.ouvert = { type, debut, contenu: [], paquets: [] };
}

function ajouter(ouvert, ligne) {
  ouvert.contenu.push(ligne);
  if (ouvert.contenu.length % TAILLE_PAQUET === 0) ouvert.paquets.push(ouvert.contenu.slice(-TAILLE_PAQUET));
}

function fermer(lecture) {
  const ouvert = lecture.ouvert;
  if (!ouvert) return;
  lecture.ouvert = null;
  const { type, debut, contenu, paquets } = ouvert;
  const bloc = type === 'ul' || type === 'ol' ? { type, items: contenu, debut } : { type, lignes: contenu, debut };
  const reste = contenu.length % TAILLE_PAQUET;
  PAQUETS.set(bloc, reste ? [...paquets, contenu.slice(-reste)] : paquets);
  lecture.blocs.push(bloc);
}

// One line, in turn: the rules of the subset, each line seen once.
function lireLigne(lecture, ligne, debut) {
  const ouvert = lecture.ouvert;
  if (ouvert?.type === 'code') {
    if (CLOTURE.test(ligne)) fermer(lecture);
    else ajouter(ouvert, ligne);
    return;
  }
  if (ouvert && ouvert.type !== 'p') {
    const m = (ouvert.type === 'ul' ? PUCE : NUMERO).exec(ligne);
    if (m) {
      ajouter(ouvert, m[1]);
      return;
    }
    fermer(lecture);
  }
  if (CLOTURE.test(ligne)) {
    fermer(lecture);
    ouvrir(lecture, 'code', debut);
    return;
  }
  const titre = TITRE.exec(ligne);
  if (titre) {
    fermer(lecture);
    lecture.blocs.push({ type: 'h', texte: titre[1], debut });
    return;
  }
  const puce = PUCE.exec(ligne);
  const numero = puce ? null : NUMERO.exec(ligne);
  if (puce || numero) {
    fermer(lecture);
    ouvrir(lecture, puce ? 'ul' : 'ol', debut);
    ajouter(lecture.ouvert, (puce ?? numero)[1]);
    return;
  }
  if (ligne.trim() === '') {
    fermer(lecture);
    return;
  }
  if (!lecture.ouvert) ouvrir(lecture, 'p', debut);
  ajouter(lecture.ouvert, ligne);
}

const sansRetour = (ligne) => (ligne.endsWith('\r') ? ligne.slice(0, -1) : ligne);

// A string of its own with the characters of `texte`. A piece cut from a string keeps the whole
// string alive in the engine, and each version of a streamed answer is a new string: lines cut
// from the versions as they came would keep every version of the answer for as long as its
// blocks are kept. Joining forces a new buffer, which the cut pieces then share.
export function copieSeparee(texte) {
  return ` ${texte}`.slice(1);
}

// Reads the lines of `texte` (which begins with what `lecture` read) that a line end closes and
// that were not read yet, then gives the blocks of the whole text: the last line, which may
// still grow into something else ("-" into an item, "``" into a fence), is read on a copy.
function lire(lecture, texte) {
  const debut = lecture.lu;
  const dernierBout = texte.lastIndexOf('\n');
  if (dernierBout >= debut) {
    // Only the lines closed now are copied out of this version of the text.
    const neuf = copieSeparee(texte.slice(debut, dernierBout + 1));
    let position = 0;
    for (;;) {
      const bout = neuf.indexOf('\n', position);
      if (bout < 0) break;
      lireLigne(lecture, sansRetour(neuf.slice(position, bout)), debut + position);
      position = bout + 1;
    }
    lecture.lu = dernierBout + 1;
  }
  const position = lecture.lu;
  lecture.texte = texte;

  const ouvert = lecture.ouvert;
  const fin = {
    blocs: [],
    ouvert: ouvert && { ...ouvert, contenu: ouvert.contenu.slice(), paquets: ouvert.paquets.slice() },
  };
  lireLigne(fin, sansRetour(texte.slice(position)), position);
  fermer(fin);
  return lecture.blocs.concat(fin.blocs);
}

// Blocks carry `debut`, the offset of their first line in the text.
export function decouperBlocs(texte) {
  return lire(nouvelleLecture(), String(texte ?? ''));
}

// A streamed answer only grows: the lines before its last line end cannot change, nor the
// blocks they closed, so a text that extends the one `precedent` was made from is read from
// there on, and its closed blocks keep their identity. The reading goes on in `precedent`
// itself: pass only the last result.
export function decouperSuite(precedent, texte) {
  const source = String(texte ?? '');
  if (precedent && precedent.texte === source) return precedent;
  const lecture = precedent && source.startsWith(precedent.lecture.texte) ? precedent.lecture : nouvelleLecture();
  return { texte: source, blocs: lire(lecture, source), lecture };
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
