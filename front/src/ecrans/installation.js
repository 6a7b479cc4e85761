// The installation's steps, its progress events and the sizes of the disk-space screen.

export const ETAPES_INSTALL = [
  { id: 'preparation', libelle: 'Préparation' },
  { id: 'telechargement', libelle: 'Téléchargement de Kelo et vérification de son empreinte' },
  { id: 'outils', libelle: 'Outils d’installation' },
  { id: 'dependances', libelle: 'Python et composants de Kelo' },
  { id: 'commande', libelle: 'Commande kelo' },
];

export const CLE_MODE_ACCORDS = 'kelo-mode-accords';
export const LIGNES_CONSOLE = 400;
export const ECHEC_PAR_DEFAUT = 'L’installation n’a pas abouti.';
export const BESOIN_PAR_DEFAUT = 3000000000;

const format = new Intl.NumberFormat('fr-FR', { minimumFractionDigits: 1, maximumFractionDigits: 1 });

// Rounded up to the next tenth of a gigabyte, never below 0,1 Go.
export function formatGo(octets) {
  const dixiemes = Math.max(1, Math.ceil((Number(octets) || 0) / 100000000));
  return `${format.format(dixiemes / 10)} Go`;
}

export const INSTALLATION_INITIALE = Object.freeze({
  marques: {},
  console: [],
  enCours: false,
  echec: null,
  reussi: false,
  rapport: null,
});

export function ajouterLigne(lignes, ligne, garder = LIGNES_CONSOLE) {
  return [...lignes.slice(-garder), ligne];
}

// One "kelo://installation" event applied to the screen's state.
export function appliquerProgression(etat, evenement) {
  let suite = etat;
  if (typeof evenement.ligne === 'string' && evenement.ligne !== '') {
    suite = { ...suite, console: ajouterLigne(suite.console, evenement.ligne) };
  }
  if (evenement.etape && evenement.statut && evenement.statut !== 'info') {
    const rang = ETAPES_INSTALL.findIndex((e) => e.id === evenement.etape);
    if (rang !== -1) {
      const marques = { ...suite.marques, [evenement.etape]: evenement.statut };
      for (const e of ETAPES_INSTALL.slice(0, rang)) {
        if (marques[e.id] !== 'echec') marques[e.id] = 'faite';
      }
      suite = { ...suite, marques };
    }
  }
  if (evenement.fini) {
    if (evenement.reussi) {
      suite = { ...suite, enCours: false, reussi: true, marques: Object.fromEntries(ETAPES_INSTALL.map((e) => [e.id, 'faite'])) };
    } else {
      const marques = Object.fromEntries(Object.entries(suite.marques).map(([id, m]) => [id, m === 'en-cours' ? 'echec' : m]));
      suite = { ...suite, enCours: false, echec: evenement.message || ECHEC_PAR_DEFAUT, rapport: evenement.rapportInstalleur ?? null, marques };
    }
  }
  return suite;
}

export const nombreFaites = (marques) => ETAPES_INSTALL.filter((e) => marques[e.id] === 'faite').length;

export const ESPACE_INCONNU = Object.freeze({ suffisant: false, manque: 0, volumes: [] });

// Measures the disk before an installation starts: false when the space is short (the measure
// is then given to `montrerEspace`); a measure that fails does not hold the installation back.
export async function espacePourInstaller(p, { verification, montrerEspace }) {
  verification(true);
  let reponse = null;
  try {
    reponse = await p.verifierEspace();
  } catch {
    reponse = null;
  }
  verification(false);
  if (reponse && reponse.suffisant === false) {
    montrerEspace(reponse);
    return false;
  }
  montrerEspace(null);
  return true;
}

// The sentences of the disk-space screen.
export function textesEspace(espace) {
  const volumes = espace?.volumes ?? [];
  const principal = volumes.find((v) => !v.temporaire);
  const temporaire = volumes.find((v) => v.temporaire);
  const titre = espace?.manque > 0
    ? `Il manque ${formatGo(espace.manque)} sur votre disque pour installer Kelo`
    : 'Votre disque s’est rempli pendant l’installation';
  const phrases = [`Kelo a besoin d’environ ${formatGo(principal?.requis ?? BESOIN_PAR_DEFAUT)} : son programme, son environnement Python et ses outils.`];
  if (typeof principal?.disponible === 'number') {
    phrases.push(`Il en reste ${formatGo(principal.disponible)} sur le disque de votre dossier personnel.`);
  }
  if (temporaire && typeof temporaire.disponible === 'number') {
    phrases.push(`Les fichiers temporaires, sur un autre disque, demandent ${formatGo(temporaire.requis)} ; il y en a ${formatGo(temporaire.disponible)}.`);
  }
  return { titre, paragraphe: phrases.join(' ') };
}
