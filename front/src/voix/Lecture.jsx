import { useEffect, useRef, useState } from 'react';
import { Icone } from '../composants/Icone.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { depot } from '../stores/depot.js';
import { etatLecture } from '../stores/etatLecture.js';
import { useMagasin } from '../stores/useMagasin.js';
import { typo, typographie } from '../texte/typographie.js';
import { arreterLecture, capacitesVoix, lireAVoixHaute, mettreEnPause, reprendre } from './lecture.js';
import { creerSuiviLecture, reponseALire } from './lectureAuto.js';
import { choisirVoix, nomVoix } from './texteVoix.js';

const useEnv = () => {
  const { p, reglages, etat, toast } = useKelo();
  return { p, reglages, etat, toast };
};

function BoutonsPauseArret({ statut, className = 'icone-btn bouton-lire actif' }) {
  return (
    <>
      {statut === 'pause' ? (
        <button type="button" className={className} aria-label="Reprendre la lecture" title="Reprendre" onClick={reprendre}>
          <Icone nom="play" taille={16} />
        </button>
      ) : (
        <button type="button" className={className} aria-label="Mettre la lecture en pause" title="Pause" onClick={mettreEnPause}>
          {statut === 'chargement' ? <span className="anneau tourne" aria-hidden="true" /> : <Icone nom="pause" taille={16} />}
        </button>
      )}
      <button type="button" className="icone-btn bouton-lire" aria-label="Arrêter la lecture" title="Arrêter" onClick={arreterLecture}>
        <Icone nom="square" taille={16} />
      </button>
    </>
  );
}

// The read-aloud control under an answer ("reponse") or a tool output ("sortie").
export function BoutonLecture({ id, texte, genre }) {
  const env = useEnv();
  const lecture = useMagasin(etatLecture);
  const lire = (t, g) => lireAVoixHaute(id, t, g, env);
  if (lecture.id === id && lecture.statut !== 'arret') {
    return <span className="boutons-lecture"><BoutonsPauseArret statut={lecture.statut} /></span>;
  }
  if (lecture.id === id && lecture.suite) {
    return (
      <span className="boutons-lecture">
        <button type="button" className="btn texte petit bouton-suite" onClick={() => lire(lecture.suite, 'suite')}>Lire la suite</button>
      </span>
    );
  }
  return (
    <span className="boutons-lecture">
      <button
        type="button"
        className="icone-btn bouton-lire"
        aria-label="Lire à voix haute"
        title="Lire à voix haute"
        onClick={() => lire(texte, genre)}
      >
        <Icone nom="volume-2" taille={16} />
      </button>
    </span>
  );
}

export function texteControle(lecture) {
  if (lecture.statut === 'chargement') return 'Préparation de la voix…';
  if (lecture.statut === 'pause') return 'Lecture en pause';
  return lecture.source === 'kelo' ? 'Voix de Kelo' : 'Voix de l’ordinateur';
}

// The side bar's control, while something is being read.
export function ControleLecture() {
  const lecture = useMagasin(etatLecture);
  if (lecture.statut === 'arret') return null;
  return (
    <div className="controle-lecture" role="status">
      <Icone nom="audio-lines" taille={16} />
      <span className="libelle">{typographie(texteControle(lecture))}</span>
      <BoutonsPauseArret statut={lecture.statut} className="icone-btn" />
    </div>
  );
}

// For the life of the main window: each run that completes is read when `voixAuto` is on.
export function useLectureAuto() {
  const env = useEnv();
  const envRef = useRef(env);
  envRef.current = env;
  useEffect(() => {
    const suivre = creerSuiviLecture(depot.lire().taches);
    return depot.abonner((valeur) => {
      for (const tache of suivre(valeur.taches)) {
        if (!envRef.current.reglages?.voixAuto) continue;
        const element = reponseALire(valeur, tache);
        if (element) lireAVoixHaute(element.id, element.texte, 'reponse', envRef.current);
      }
    });
  }, []);
}

export const DELAI_VOIX = 1500;

// The computer's voices, waited for when the engine has not listed them yet.
export function chercherVoixOrdinateur(synthese = globalThis.window?.speechSynthesis, minuterie = globalThis) {
  if (!synthese) return Promise.resolve({ moteur: false, voix: null, aucune: true });
  const resultat = () => {
    const voix = synthese.getVoices?.() ?? [];
    return { moteur: true, voix: choisirVoix(voix), aucune: voix.length === 0 };
  };
  if ((synthese.getVoices?.() ?? []).length > 0) return Promise.resolve(resultat());
  return new Promise((resolve) => {
    let fini = false;
    const finir = () => {
      if (fini) return;
      fini = true;
      synthese.removeEventListener?.('voiceschanged', finir);
      minuterie.clearTimeout(minuteur);
      resolve(resultat());
    };
    const minuteur = minuterie.setTimeout(finir, DELAI_VOIX);
    synthese.addEventListener?.('voiceschanged', finir);
  });
}

export function ligneVoixKelo(capacites, serveur) {
  if (!capacites) return 'Vérification…';
  if (!capacites.kelo) return 'Pas avec ce Kelo : il faut Kelo 0.2.3 ou plus récent.';
  const nom = capacites.fournisseur ? nomVoix(capacites.fournisseur) : 'la voix réglée dans Kelo';
  if (capacites.disponible) return `${nom}${serveur ? ', sur votre serveur' : ''}.`;
  return `${nom} n’est pas prête : la voix de l’ordinateur la remplace.`;
}

export function ligneVoixOrdinateur(recherche) {
  if (!recherche) return 'recherche…';
  if (!recherche.moteur) return 'aucune voix sur cet ordinateur.';
  if (!recherche.voix) return 'pas de voix française ; la voix par défaut lit en français.';
  return `${recherche.voix.name} (${recherche.voix.lang}).`;
}

export const texteVitesse = (v) => `${Number(v ?? 1).toFixed(1).replace('.', ',')} ×`;

const ESSAI = 'Bonjour, je suis Kelo. Voici la voix qui vous lira mes réponses.';

function Interrupteur({ actif, libelle, surChanger }) {
  return (
    <button
      type="button"
      role="switch"
      className="interrupteur"
      aria-checked={actif ? 'true' : 'false'}
      aria-label={libelle}
      onClick={(e) => {
        e.stopPropagation();
        surChanger(!actif);
      }}
    />
  );
}

// The "Voix" section of the settings page.
export function SectionVoix() {
  const env = useEnv();
  const { changerReglages } = useKelo();
  const { p, etat, reglages } = env;
  const [capacites, setCapacites] = useState(null);
  const [recherche, setRecherche] = useState(null);
  const serveur = etat.connexion?.mode !== 'local';

  useEffect(() => {
    let vivant = true;
    capacitesVoix(p, etat).then((c) => vivant && setCapacites(c));
    return () => {
      vivant = false;
    };
  }, [p, etat]);
  useEffect(() => {
    let vivant = true;
    chercherVoixOrdinateur().then((r) => vivant && setRecherche(r));
    return () => {
      vivant = false;
    };
  }, []);

  const changer = (champs) => {
    changerReglages(champs).catch((e) => {
      throw e;
    });
  };
  const keloLit = reglages.voixSource === 'kelo' && capacites?.kelo && capacites?.disponible;

  return (
    <section className="section">
      <div className="tete-section"><h2 className="t-titre3">Voix</h2></div>
      <div className="carte liste">
        <div className="reglage">
          <span className="tuile"><Icone nom="volume-2" /></span>
          <div className="corps">
            <div className="titre">{keloLit ? 'Lecture avec la voix de Kelo' : 'Lecture avec la voix de l’ordinateur'}</div>
            <div className="second">{typo`Voix de Kelo : ${ligneVoixKelo(capacites, serveur)}`}</div>
            <div className="second">{typo`Voix de l’ordinateur : ${ligneVoixOrdinateur(recherche)}`}</div>
          </div>
          <div className="segmente" role="group" aria-label="Voix utilisée">
            <button type="button" aria-pressed={reglages.voixSource === 'kelo'} onClick={() => changer({ voixSource: 'kelo' })}>Kelo</button>
            <button type="button" aria-pressed={reglages.voixSource === 'systeme'} onClick={() => changer({ voixSource: 'systeme' })}>Ordinateur</button>
          </div>
        </div>
        <div className="reglage">
          <div className="corps">
            <div className="titre">Vitesse de lecture</div>
            <div className="second t-num">{typographie(texteVitesse(reglages.voixVitesse))}</div>
          </div>
          <input
            type="range"
            className="curseur"
            aria-label="Vitesse de lecture"
            min="0.7"
            max="1.6"
            step="0.1"
            value={reglages.voixVitesse ?? 1}
            onChange={(e) => changer({ voixVitesse: Math.round(Number(e.target.value) * 10) / 10 })}
          />
        </div>
        <div className="reglage cliquable" onClick={() => changer({ voixAuto: !reglages.voixAuto })}>
          <div className="corps">
            <div className="titre">Lire les nouvelles réponses à voix haute</div>
            <div className="second">
              {typo`Dès que Kelo a fini de répondre. Le haut-parleur de chaque réponse et de chaque sortie du terminal marche toujours.`}
            </div>
          </div>
          <Interrupteur actif={reglages.voixAuto} libelle="Lire les nouvelles réponses à voix haute" surChanger={(v) => changer({ voixAuto: v })} />
        </div>
        <div className="reglage">
          <span className="tuile"><Icone nom="circle-help" /></span>
          <div className="corps">
            <div className="titre">{typo`Choisir la voix de Kelo (ElevenLabs…)`}</div>
            <div className="second">
              {typo`Là où tourne Kelo : `}
              <span className="t-mono selectionnable">kelo config set tts.provider elevenlabs</span>
              {typo`, puis ELEVENLABS_API_KEY dans le fichier .env de Kelo. L’application ne demande ni ne garde cette clé.`}
            </div>
          </div>
          <button type="button" className="btn secondaire petit" onClick={() => lireAVoixHaute('essai-voix', ESSAI, 'reponse', env)}>
            Essayer
          </button>
        </div>
      </div>
    </section>
  );
}

export { Interrupteur };
