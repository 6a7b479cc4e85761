// The conversation list's rules, without the DOM.

export function titreConversation(c) {
  if (c?.titre) return c.titre;
  if (c?.apercu) return c.apercu;
  return 'Conversation';
}

// Été and ete fold alike.
export const replier = (texte) => String(texte ?? '').normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();

export function listeAffichee({ recentes, archivees, vue, masquees, recherche }) {
  const source = vue === 'archivees' ? archivees ?? [] : recentes;
  const pli = replier(recherche.trim());
  return source
    .filter((c) => !masquees.has(c.id))
    .filter((c) => pli === '' || replier(`${c.titre ?? ''} ${c.apercu ?? ''}`).includes(pli))
    .map((c, i) => ({ c, i }))
    .sort((a, b) => Number(Boolean(b.c.epinglee)) - Number(Boolean(a.c.epinglee)) || (b.c.derniere ?? 0) - (a.c.derniere ?? 0) || a.i - b.i)
    .map(({ c }) => c);
}

// Hits from inside the messages, less the conversations the list already shows (and, among the
// archives, less the recent ones). A conversation hidden while its deletion waits is left out too:
// it is not in the list, so it would come back here.
export function resultatsAffiches(resultats, affichees, recentes, vue, masquees = new Set()) {
  const deja = new Set([...affichees.map((c) => c.id), ...masquees]);
  if (vue === 'archivees') for (const c of recentes) deja.add(c.id);
  return resultats.filter((r) => !deja.has(r.sessionId));
}

export const DELAI_RECHERCHE = 350;
export const rechercheVoulue = (texte, capable) => Boolean(capable) && texte.trim().length >= 2;

// The agent's search, 350 ms after the last change. Only the latest request may show its hits:
// an answer that comes back after a newer request was made is dropped.
export function creerRechercheDifferee({ chercher, surResultats, minuterie = globalThis, delai = DELAI_RECHERCHE }) {
  let minuteur = null;
  let numero = 0;
  const annuler = () => {
    if (minuteur !== null) minuterie.clearTimeout(minuteur);
    minuteur = null;
  };
  return {
    demander(texte, archivees, capable) {
      annuler();
      numero += 1;
      const n = numero;
      if (!rechercheVoulue(texte, capable)) {
        surResultats([]);
        return;
      }
      minuteur = minuterie.setTimeout(() => {
        minuteur = null;
        Promise.resolve()
          .then(() => chercher(texte.trim(), archivees))
          .then((r) => (Array.isArray(r) ? r : []), () => [])
          .then((r) => {
            if (n === numero) surResultats(r);
          });
      }, delai);
    },
    arreter() {
      annuler();
      numero += 1;
    },
  };
}

export const HAUTEUR_MENU = { recentes: 260, archivees: 190 };

// Below the button, or above it when it would pass the window's bottom; its left edge 232 pixels
// left of the button's right edge.
export function placerMenu(bouton, hauteurFenetre, vue) {
  const hauteur = HAUTEUR_MENU[vue] ?? HAUTEUR_MENU.recentes;
  let top = bouton.bottom + 4;
  if (top + hauteur > hauteurFenetre) top = Math.max(8, bouton.top - 4 - hauteur);
  return { top, left: Math.max(8, bouton.right - 232) };
}

export function decouperChemin(chemin) {
  const morceaux = String(chemin ?? '').split(/[/\\]/);
  return { dossier: morceaux.length > 1 ? morceaux.at(-2) : '', fichier: morceaux.at(-1) };
}

// The title to send after a rename, or null when nothing should be sent.
export function nouveauTitre(saisi, ancien) {
  const t = String(saisi ?? '').trim();
  return t !== '' && t !== ancien ? t : null;
}

export function itemsMenu(vue, conversation) {
  if (vue === 'archivees') return ['desarchiver', 'markdown', 'json', 'supprimer'];
  return ['renommer', conversation.epinglee ? 'desepingler' : 'epingler', 'archiver', 'markdown', 'json', 'supprimer'];
}
