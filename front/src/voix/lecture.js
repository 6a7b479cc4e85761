// Reading aloud: the agent's voice chunk by chunk, else the computer's speech engine.
import { texteErreur } from '../client.js';
import { LECTURE_REPOS, etatLecture } from '../stores/etatLecture.js';
import { typo, typographie } from '../texte/typographie.js';
import { choisirVoix, cleConnexion, decouperEnMorceaux, preparerPourVoix, premierePartie } from './texteVoix.js';

export const LIMITE_AGENT = 600;
export const LIMITE_ORDINATEUR = 280;
const DUREE_CAPACITES = 60000;
const DUREE_REPLI = 9000;
const ERREURS_REPLI = ['Voix de Kelo indisponible', 'La voix de Kelo a échoué', 'Ce son ne peut pas être lu ici'];
export const SANS_VOIX = 'Aucune voix n’est disponible sur cet ordinateur.';
const SON_ILLISIBLE = 'Ce son ne peut pas être lu ici.';
const SANS_CAPACITES = Object.freeze({ kelo: false, fournisseur: null, disponible: false });

// The page's policy has no media source, so a blob: address is refused by the web view:
// the bytes are decoded and played through Web Audio instead, which needs no address.
export function creerLecteurWebAudio(fenetre = globalThis.window) {
  let contexte = null;
  let source = null;
  let finir = null;
  const arreter = () => {
    const s = source;
    const f = finir;
    source = null;
    finir = null;
    if (s) {
      s.onended = null;
      try {
        s.stop();
      } catch {
        // Already ended.
      }
    }
    f?.();
  };
  return {
    async jouer(octets, { enPause, courant }) {
      const Contexte = fenetre?.AudioContext ?? fenetre?.webkitAudioContext;
      if (!Contexte) throw new Error(SON_ILLISIBLE);
      contexte ??= new Contexte();
      let tampon;
      try {
        const copie = octets.buffer.slice(octets.byteOffset, octets.byteOffset + octets.byteLength);
        tampon = await contexte.decodeAudioData(copie);
      } catch {
        throw new Error(SON_ILLISIBLE);
      }
      if (!courant()) return;
      if (enPause()) await contexte.suspend().catch(() => {});
      else if (contexte.state === 'suspended') await contexte.resume();
      await new Promise((resolve) => {
        const s = contexte.createBufferSource();
        s.buffer = tampon;
        s.connect(contexte.destination);
        source = s;
        finir = resolve;
        s.onended = () => {
          if (source === s) {
            source = null;
            finir = null;
          }
          resolve();
        };
        s.start();
      });
    },
    pause: () => contexte?.suspend().catch(() => {}),
    reprendre: () => contexte?.resume().catch(() => {}),
    arreter,
  };
}

const syntheseSysteme = () => globalThis.window?.speechSynthesis ?? null;
const enonceSysteme = (texte) => new globalThis.SpeechSynthesisUtterance(texte);

// One reading engine; the page has one, tests make their own with fakes.
export function creerMoteurLecture({
  magasin = etatLecture,
  lecteur = creerLecteurWebAudio(),
  synthese = syntheseSysteme,
  creerEnonce = enonceSysteme,
  maintenant = () => Date.now(),
} = {}) {
  let generation = 0;
  let attenteOrdinateur = null;
  let repliAnnonce = false;
  let memoire = null;

  const changer = (champs) => magasin.remplacer({ ...magasin.lire(), ...champs });

  async function capacites(p, etat) {
    const cle = cleConnexion(etat);
    if (memoire && memoire.cle === cle && maintenant() - memoire.quand < DUREE_CAPACITES) return memoire.valeur;
    let valeur;
    try {
      const c = await p.capacitesVoix();
      valeur = { kelo: Boolean(c?.kelo), fournisseur: c?.fournisseur ?? null, disponible: Boolean(c?.disponible) };
    } catch {
      valeur = SANS_CAPACITES;
    }
    memoire = { cle, quand: maintenant(), valeur };
    return valeur;
  }

  function arreterLecture() {
    generation += 1;
    lecteur.arreter();
    try {
      synthese()?.cancel();
    } catch {
      // An engine that cannot cancel has nothing to say anyway.
    }
    const attente = attenteOrdinateur;
    attenteOrdinateur = null;
    attente?.();
    magasin.remplacer(LECTURE_REPOS);
  }

  async function lireParAgent(morceaux, g, env, entendus) {
    const vitesse = env.reglages?.voixVitesse ?? 1;
    // A piece asked ahead may fail before anyone waits for it: that failure is dealt with
    // where it is awaited, never as an unhandled rejection.
    const demander = (texte) => {
      const promesse = Promise.resolve().then(() => env.p.synthetiserVoix(texte, vitesse));
      promesse.catch(() => {});
      return promesse;
    };
    let suivant = demander(morceaux[0]);
    for (let i = 0; i < morceaux.length; i += 1) {
      const octets = await suivant;
      if (g !== generation) return;
      suivant = i + 1 < morceaux.length ? demander(morceaux[i + 1]) : null;
      changer({ statut: magasin.lire().statut === 'pause' ? 'pause' : 'lecture', source: 'kelo' });
      await lecteur.jouer(octets, { enPause: () => magasin.lire().statut === 'pause', courant: () => g === generation });
      if (g !== generation) return;
      entendus.n = i + 1;
    }
  }

  async function lireParOrdinateur(texte, g, env) {
    const moteur = synthese();
    moteur.cancel();
    const voix = choisirVoix(moteur.getVoices?.());
    const morceaux = decouperEnMorceaux(texte, LIMITE_ORDINATEUR);
    const vitesse = Math.min(2, Math.max(0.5, Number(env.reglages?.voixVitesse ?? 1)));
    if (g !== generation) return;
    changer({ statut: 'lecture', source: 'systeme' });
    await new Promise((resolve) => {
      if (morceaux.length === 0) {
        resolve();
        return;
      }
      attenteOrdinateur = resolve;
      morceaux.forEach((morceau, i) => {
        const enonce = creerEnonce(morceau);
        enonce.lang = voix?.lang || 'fr-FR';
        if (voix) enonce.voice = voix;
        enonce.rate = vitesse;
        if (i === morceaux.length - 1) {
          enonce.onend = () => resolve();
          enonce.onerror = () => resolve();
        }
        moteur.speak(enonce);
      });
    });
    if (attenteOrdinateur) attenteOrdinateur = null;
  }

  // `env`: the client `p`, the settings, the snapshot and `toast` of the page context.
  async function lireAVoixHaute(id, texte, genre, env) {
    arreterLecture();
    const g = generation;
    const prepare = genre === 'suite' ? String(texte ?? '') : preparerPourVoix(texte, genre);
    if (prepare === '') return;
    const { partie, suite } = premierePartie(prepare);
    magasin.remplacer({ id, statut: 'chargement', source: null, suite: null });
    try {
      const cap = await capacites(env.p, env.etat);
      if (g !== generation) return;
      let pourOrdinateur = partie;
      if (env.reglages?.voixSource === 'kelo' && cap.kelo) {
        const morceaux = decouperEnMorceaux(partie, LIMITE_AGENT);
        const entendus = { n: 0 };
        try {
          await lireParAgent(morceaux, g, env, entendus);
          pourOrdinateur = null;
        } catch (erreur) {
          if (g !== generation) return;
          const message = texteErreur(erreur);
          if (!ERREURS_REPLI.some((debut) => message.startsWith(debut)) || !synthese()) throw erreur;
          lecteur.arreter();
          if (!repliAnnonce) {
            repliAnnonce = true;
            env.toast(typo`${message} La voix de l’ordinateur la remplace.`, false, { duree: DUREE_REPLI });
          }
          pourOrdinateur = morceaux.slice(entendus.n).join(' ');
        }
      }
      if (g !== generation) return;
      if (pourOrdinateur !== null) {
        if (!synthese()) throw new Error(SANS_VOIX);
        await lireParOrdinateur(pourOrdinateur, g, env);
      }
      if (g !== generation) return;
      magasin.remplacer(suite ? { id, statut: 'arret', source: null, suite } : LECTURE_REPOS);
    } catch (erreur) {
      if (g !== generation) return;
      arreterLecture();
      env.toast(typographie(texteErreur(erreur)), true);
    }
  }

  function mettreEnPause() {
    const { statut, source } = magasin.lire();
    if (statut !== 'lecture' && statut !== 'chargement') return;
    if (source === 'systeme') synthese()?.pause();
    else lecteur.pause();
    changer({ statut: 'pause' });
  }

  function reprendre() {
    const { statut, source } = magasin.lire();
    if (statut !== 'pause') return;
    if (source === 'systeme') synthese()?.resume();
    else lecteur.reprendre();
    changer({ statut: 'lecture' });
  }

  return { lireAVoixHaute, mettreEnPause, reprendre, arreterLecture, capacites };
}

let moteurPage = null;
const moteur = () => {
  moteurPage ??= creerMoteurLecture();
  return moteurPage;
};

export const lireAVoixHaute = (...args) => moteur().lireAVoixHaute(...args);
export const mettreEnPause = () => moteur().mettreEnPause();
export const reprendre = () => moteur().reprendre();
export const arreterLecture = () => moteur().arreterLecture();
export const capacitesVoix = (p, etat) => moteur().capacites(p, etat);
