// The updates store, shared by the banner, the settings section and the agent update dialog.
import { texteErreur } from '../client.js';
import { creerMagasin } from './magasin.js';

export const CLE_SERVEUR_VU = 'kelo-desktop.maj.serveur-vu';
export const APRES_TACHE = 'Après la tâche en cours';

export const MAJ_INITIALE = Object.freeze({
  app: null,
  kelo: null,
  verification: false,
  ecartees: { app: null, kelo: null },
  installation: null,
  enCours: false,
  dialogueKelo: false,
});

export const etatMaj = creerMagasin(MAJ_INITIALE);

const changer = (champs) => etatMaj.remplacer({ ...etatMaj.lire(), ...champs });

const stockageLocal = () => {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
};

export function lireServeurVu(stockage = stockageLocal()) {
  try {
    return stockage?.getItem(CLE_SERVEUR_VU) ?? null;
  } catch {
    return null;
  }
}

function retenirServeurVu(version, stockage = stockageLocal()) {
  try {
    stockage?.setItem(CLE_SERVEUR_VU, version);
  } catch {
    // Not remembered, then: the banner comes back at the next start.
  }
}

export const tacheActive = (taches) => Object.values(taches ?? {}).some((t) => t.statut === 'en-cours' || t.statut === 'attente');

export function pourcentMaj(installation) {
  const total = installation?.total;
  if (!total) return null;
  return Math.min(100, Math.round((installation.recu / total) * 100));
}

// Both questions at once; a failed one becomes an answer that carries its sentence.
export async function verifierMaj(p, etat, stockage = stockageLocal()) {
  if (etatMaj.lire().verification) return;
  changer({ verification: true });
  const local = etat?.connexion?.mode === 'local';
  const [app, kelo] = await Promise.all([
    Promise.resolve().then(() => p.verifierMajApp()).catch((e) => ({
      actuelle: etat?.versionApp ?? null, disponible: null, notes: null, date: null, mode: 'aucune', message: texteErreur(e),
    })),
    local && !etat?.installe
      ? Promise.resolve(null)
      : Promise.resolve().then(() => p.verifierMiseAJour()).catch((e) => ({
        installee: null, disponible: null, aJour: false, message: texteErreur(e), distant: !local, bloquee: false,
      })),
  ]);
  changer({
    app,
    kelo,
    verification: false,
    ecartees: { app: null, kelo: kelo?.distant ? lireServeurVu(stockage) : null },
  });
}

export function ecarter(genre, version, retenir, stockage = stockageLocal()) {
  const { ecartees } = etatMaj.lire();
  changer({ ecartees: { ...ecartees, [genre]: version } });
  if (retenir) retenirServeurVu(version, stockage);
}

export async function installerMajApp(p, etat, occupe, toast) {
  if (etatMaj.lire().enCours) return;
  if (occupe) {
    toast('Kelo est au travail : la mise à jour attendra la fin de la tâche.');
    return;
  }
  changer({ enCours: true, installation: null, ecartees: { ...etatMaj.lire().ecartees, app: null } });
  if (etat?.plateforme === 'windows') toast('Kelo Desktop va se fermer pour s’installer, puis se rouvrir.');
  let fin = null;
  try {
    fin = await p.surMajApp((progression) => changer({ installation: progression }));
    await p.installerMajApp();
  } catch (e) {
    toast(texteErreur(e), true);
    changer({ installation: null });
  } finally {
    fin?.();
    changer({ enCours: false });
  }
}

export const majAppInstallee = (maj) => maj.installation?.etape === 'installee';

// What the application banner shows, or null.
export function banniereApp(maj, etat) {
  const version = maj.app?.disponible;
  if (!version) return null;
  const installee = majAppInstallee(maj);
  if (maj.ecartees.app === version && !maj.enCours && !installee) return null;
  let texte = `Kelo Desktop ${version} est disponible.`;
  if (installee) texte += ' Elle est installée : redémarrez l’application pour terminer.';
  else if (maj.app.mode === 'lien') texte += ' Téléchargez le nouveau paquet sur le site.';
  const pourcent = pourcentMaj(maj.installation);
  const enCours = maj.enCours && !installee;
  let libelleInstaller = 'Mettre à jour';
  if (maj.enCours) {
    if (maj.installation?.etape === 'installation') libelleInstaller = 'Installation…';
    else libelleInstaller = pourcent === null ? 'Téléchargement…' : `${pourcent} %`;
  }
  return {
    version,
    texte,
    installee,
    icone: installee ? 'circle-check' : 'download',
    barre: enCours ? {
      pourcent,
      largeur: pourcent === null ? 30 : Math.max(4, pourcent),
      indeterminee: pourcent === null || maj.installation?.etape === 'installation',
    } : null,
    nouveautes: Boolean(maj.app.notes) && !maj.enCours && !installee,
    telecharger: maj.app.mode === 'lien',
    installer: maj.app.mode === 'integree' && !installee ? libelleInstaller : null,
    redemarrer: installee && etat?.plateforme !== 'windows',
    plusTard: !maj.enCours && !installee,
  };
}

// What the agent banner shows, or null.
export function banniereKelo(maj) {
  const k = maj.kelo;
  if (!k?.disponible || k.aJour || k.bloquee || maj.ecartees.kelo === k.disponible) return null;
  let texte = `Kelo ${k.disponible} est disponible.`;
  if (k.distant) {
    texte += k.installee
      ? ` Votre serveur a la ${k.installee} ; il se met à jour sur le serveur, pas d’ici.`
      : ' Votre serveur se met à jour sur le serveur, pas d’ici.';
  } else if (k.installee) texte += ` Vous avez la ${k.installee}.`;
  return { version: k.disponible, texte, distant: Boolean(k.distant), icone: k.distant ? 'server' : 'refresh-cw' };
}

// The application's row of the settings section: its line and its button.
export function ligneMajApp(maj, etat) {
  const a = maj.app;
  const installee = majAppInstallee(maj);
  const pourcent = pourcentMaj(maj.installation);
  let texte;
  if (maj.verification && !a) texte = 'Vérification…';
  else if (installee) texte = `La version ${a?.disponible ?? ''} est installée : redémarrez l’application pour terminer.`;
  else if (maj.enCours) {
    if (maj.installation?.etape === 'installation') texte = 'Installation…';
    else texte = pourcent === null ? 'Téléchargement…' : `Téléchargement… ${pourcent} %`;
  } else if (a?.disponible) {
    texte = a.mode === 'lien' ? `La version ${a.disponible} est disponible sur la page de téléchargement.` : `La version ${a.disponible} est disponible.`;
  } else if (a) {
    texte = a.message || (a.mode === 'aucune' ? 'Ce système ne se met pas à jour depuis l’application.' : 'C’est la dernière version.');
  } else texte = 'L’application se met à jour séparément de Kelo.';

  let bouton;
  if (a?.disponible && a.mode === 'integree' && !installee) bouton = { action: 'installer', libelle: maj.enCours ? 'Mise à jour…' : 'Mettre à jour' };
  else if (a?.disponible && a.mode === 'lien') bouton = { action: 'telecharger', libelle: 'Télécharger' };
  else if (installee && etat?.plateforme !== 'windows') bouton = { action: 'redemarrer', libelle: 'Redémarrer' };
  else bouton = { action: 'verifier', libelle: 'Vérifier' };
  return { texte, bouton, installee };
}

export function ligneMajKelo(maj, etat) {
  const k = maj.kelo;
  const serveur = etat?.connexion?.mode !== 'local';
  const version = (serveur ? (etat?.connexion?.versionServeur ?? k?.installee) : etat?.versionKelo) ?? '—';
  const titre = serveur ? `Kelo ${version} sur votre serveur` : `Kelo ${version}`;
  let texte = '';
  if (maj.verification && !k) texte = 'Vérification…';
  else if (k) {
    if (k.bloquee) texte = k.message || 'Mises à jour de Kelo désactivées sur cet ordinateur (KELO_NO_UPDATE).';
    else if (k.aJour) texte = 'C’est la dernière version.';
    else if (k.disponible) {
      texte = serveur ? `La version ${k.disponible} est disponible : mettez Kelo à jour sur le serveur.` : `La version ${k.disponible} est disponible.`;
    } else texte = k.message ?? '';
  } else if (serveur) texte = 'Kelo se met à jour sur le serveur.';
  const miseAJour = !serveur && Boolean(k?.disponible) && !k.aJour && !k.bloquee;
  return { titre, texte, serveur, bouton: miseAJour ? 'mettre-a-jour' : 'verifier' };
}

export function ouvrirDialogueKelo() {
  changer({ dialogueKelo: true });
}

export function fermerDialogueKelo() {
  changer({ dialogueKelo: false });
}

// For tests and a fresh page.
export function reinitialiserMaj() {
  etatMaj.remplacer(MAJ_INITIALE);
}
