// Turning an answer or a tool output into text that a voice can read, and cutting it up.

const SEQUENCE_TERMINAL = /\x1b\[[0-9;?]*[ -/]*[@-~]/g;

// Markdown reduced to what is worth hearing, for answers only.
const REGLES_REPONSE = [
  [/```[\s\S]*?(?:```|$)/g, '\n(Bloc de code.)\n'],
  [/`([^`\n]*)`/g, '$1'],
  [/!\[([^\]\n]*)\]\([^)\n]*\)/g, '$1'],
  [/\[([^\]\n]*)\]\([^)\n]*\)/g, '$1'],
  [/<[^<>\n]+>/g, ''],
  [/^ {0,3}#{1,6}\s+/gm, ''],
  [/^> ?/gm, ''],
  [/^[-*+•]\s+\[[ xX]\]\s+/gm, ''],
  [/^[-*+•]\s+/gm, ''],
  [/^\d+[.)]\s+/gm, ''],
  [/\*\*([^\n]+?)\*\*/g, '$1'],
  [/__([^\n]+?)__/g, '$1'],
  [/(^|[\s(])\*([^*_\n]+)\*(?=[\s).,;:!?]|$)/gm, '$1$2'],
  [/(^|[\s(])_([^*_\n]+)_(?=[\s).,;:!?]|$)/gm, '$1$2'],
  [/^\|?:?-{3,}.*$/gm, ''],
  [/^-{3,}.*$/gm, ''],
  [/[ \t]*\|[ \t]*/g, ', '],
];

const FIN_PHRASE = /[.!?:;…»)]$/;

export function preparerPourVoix(texte, genre) {
  let t = String(texte ?? '').replace(SEQUENCE_TERMINAL, '').replace(/\r/g, '');
  if (genre === 'reponse') {
    for (const [motif, remplacement] of REGLES_REPONSE) t = t.replace(motif, remplacement);
  }
  t = t.replace(/https?:\/\/\S+/g, 'un lien');
  const lignes = t
    .split(/\n+/)
    .map((l) => l.trim().replace(/^,\s*/, '').replace(/\s*,$/, ''))
    .filter((l) => l !== '')
    .map((l) => (FIN_PHRASE.test(l) ? l : `${l}.`));
  return lignes.join(' ').replace(/\s+/g, ' ').trim();
}

export const LIMITE_PARTIE = 1200;
const MINIMUM_COUPE = 600;

// What is read at once, and the rest kept for "Lire la suite".
export function premierePartie(texte) {
  if (texte.length <= LIMITE_PARTIE) return { partie: texte, suite: null };
  const tete = texte.slice(0, LIMITE_PARTIE);
  const marque = Math.max(...['. ', '! ', '? ', '… '].map((m) => tete.lastIndexOf(m)));
  let coupe;
  if (marque >= MINIMUM_COUPE) coupe = marque + 1;
  else {
    const espace = tete.lastIndexOf(' ');
    coupe = espace === -1 ? LIMITE_PARTIE : espace + 1;
  }
  const suite = texte.slice(coupe).trim();
  return { partie: texte.slice(0, coupe).trim(), suite: suite === '' ? null : suite };
}

const FIN_DE_PHRASE = /[.!?…]+["'”’»)\]]*\s+/g;

export function decouperPhrases(texte) {
  const phrases = [];
  let debut = 0;
  for (const m of texte.matchAll(FIN_DE_PHRASE)) {
    phrases.push(texte.slice(debut, m.index + m[0].length));
    debut = m.index + m[0].length;
  }
  if (debut < texte.length) phrases.push(texte.slice(debut));
  return phrases;
}

// Chunks of whole sentences within the limit; an overlong sentence is cut at spaces.
export function decouperEnMorceaux(texte, limite) {
  const morceaux = [];
  let courant = '';
  const ajouter = (phrase) => {
    if (courant.length + phrase.length <= limite) courant += phrase;
    else {
      morceaux.push(courant);
      courant = phrase;
    }
  };
  for (const phrase of decouperPhrases(texte)) {
    if (phrase.length <= limite) {
      ajouter(phrase);
      continue;
    }
    morceaux.push(courant);
    courant = '';
    let reste = phrase;
    while (reste.length > limite) {
      const espace = reste.lastIndexOf(' ', limite);
      const coupe = espace > 0 ? espace : limite;
      morceaux.push(reste.slice(0, coupe));
      reste = reste.slice(coupe);
    }
    ajouter(reste);
  }
  morceaux.push(courant);
  return morceaux.map((m) => m.trim()).filter((m) => m !== '');
}

// Among the engine's voices, a French one, the default first.
export function choisirVoix(voix) {
  const liste = Array.isArray(voix) ? voix : [];
  return liste.find((v) => v.default && v.lang === 'fr-FR')
    ?? liste.find((v) => v.lang === 'fr-FR')
    ?? liste.find((v) => /^fr/i.test(v.lang ?? ''))
    ?? null;
}

const NOMS_VOIX = {
  edge: 'Edge (gratuite)',
  elevenlabs: 'ElevenLabs',
  openai: 'OpenAI',
  xai: 'xAI',
  minimax: 'MiniMax',
  mistral: 'Mistral',
  gemini: 'Google Gemini',
  deepinfra: 'DeepInfra',
  neutts: 'NeuTTS (sur la machine)',
  kittentts: 'KittenTTS (sur la machine)',
  piper: 'Piper (sur la machine)',
};

export const nomVoix = (fournisseur) => (Object.hasOwn(NOMS_VOIX, fournisseur) ? NOMS_VOIX[fournisseur] : fournisseur);

export const cleConnexion = (etat) => [etat?.connexion?.mode, etat?.connexion?.libelle ?? '', etat?.passerelle?.statut].join(':');
