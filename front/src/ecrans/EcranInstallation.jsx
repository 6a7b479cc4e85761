import { useEffect, useRef, useState } from 'react';
import { texteErreur } from '../client.js';
import { BoutonRapport } from '../composants/BoutonRapport.jsx';
import { Icone } from '../composants/Icone.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { typo, typographie } from '../texte/typographie.js';
import { EcranEspace } from './EcranEspace.jsx';
import {
  CLE_MODE_ACCORDS, ESPACE_INCONNU, ETAPES_INSTALL, INSTALLATION_INITIALE, appliquerProgression, espacePourInstaller,
  nombreFaites,
} from './installation.js';

export const DELAI_SUITE = 700;

function lireModeEnAttente() {
  try {
    return globalThis.sessionStorage?.getItem(CLE_MODE_ACCORDS) ?? null;
  } catch {
    return null;
  }
}

function MarqueEtape({ marque }) {
  if (marque === 'faite') return <Icone nom="check" taille={16} />;
  if (marque === 'echec') return <Icone nom="x" taille={16} />;
  if (marque === 'en-cours') return <span className="anneau tourne" aria-hidden="true" />;
  return <span className="rond-attente" aria-hidden="true" />;
}

export function OffreRapport({ rapport, message, etape = 'installation' }) {
  if (rapport === 'automatique') {
    return <p className="t-sub">{typo`Un rapport part automatiquement, comme vous l’avez accepté. Merci.`}</p>;
  }
  return <BoutonRapport etape={etape} message={message} installeur={rapport === 'propose'} />;
}

// Installs or repairs the agent on this computer, after a disk-space check.
export function EcranInstallation({ surSuite }) {
  const { p, etat, rafraichir, toast } = useKelo();
  const [suivi, setSuivi] = useState(INSTALLATION_INITIALE);
  const [consoleOuverte, setConsoleOuverte] = useState(false);
  const [espace, setEspace] = useState(null);
  const [verification, setVerification] = useState(false);
  const apresSucces = useRef(false);
  const consoleRef = useRef(null);
  const surSuiteRef = useRef(surSuite);
  surSuiteRef.current = surSuite;
  // The context's functions change with every snapshot, and the refresh below brings one:
  // the steps after a success must not depend on them, or the first snapshot stops them.
  const contexteRef = useRef({ rafraichir, toast });
  contexteRef.current = { rafraichir, toast };

  useEffect(() => {
    let fin = null;
    let vivant = true;
    p.surInstallation((evenement) => {
      if (!vivant) return;
      setSuivi((s) => appliquerProgression(s, evenement));
      if (evenement.fini && !evenement.reussi && evenement.espaceInsuffisant) {
        Promise.resolve()
          .then(() => p.verifierEspace())
          .catch(() => ESPACE_INCONNU)
          .then((e) => vivant && setEspace(e));
      }
    }).then((f) => {
      if (vivant) fin = f;
      else f();
    }).catch(() => {});
    return () => {
      vivant = false;
      fin?.();
    };
  }, [p]);

  useEffect(() => {
    if (!suivi.reussi || apresSucces.current) return undefined;
    apresSucces.current = true;
    let minuteur = null;
    let vivant = true;
    (async () => {
      let frais = null;
      try {
        frais = await contexteRef.current.rafraichir();
      } catch {
        // The toast still says what was installed, without a version.
      }
      const mode = lireModeEnAttente();
      if (mode && frais?.installe) await p.ecrireModeAccords(mode).catch(() => {});
      if (!vivant) return;
      contexteRef.current.toast(typo`Kelo ${frais?.versionKelo ?? ''} est installé.`);
      minuteur = setTimeout(() => surSuiteRef.current?.(), DELAI_SUITE);
    })();
    return () => {
      vivant = false;
      clearTimeout(minuteur);
    };
  }, [suivi.reussi, p]);

  useEffect(() => {
    if (consoleRef.current) consoleRef.current.scrollTop = consoleRef.current.scrollHeight;
  }, [suivi.console, consoleOuverte]);

  const demarrer = async () => {
    setSuivi((s) => ({ ...s, echec: null, rapport: null }));
    if (!(await espacePourInstaller(p, { verification: setVerification, montrerEspace: setEspace }))) return;
    setSuivi((s) => ({ ...s, console: [], marques: { preparation: 'en-cours' }, enCours: true }));
    try {
      await p.installerKelo(null);
    } catch (e) {
      setSuivi((s) => ({ ...s, enCours: false, echec: texteErreur(e) }));
    }
  };

  const { marques, enCours, reussi, echec, rapport } = suivi;
  const reparation = Boolean(etat.installationIncomplete) && !reussi;
  const messageRapport = `L’installation de Kelo n’a pas abouti : ${echec}`;
  const offre = echec ? <OffreRapport rapport={rapport} message={messageRapport} /> : null;

  if (espace && !enCours && !reussi) {
    return (
      <EcranEspace
        espace={espace}
        verification={verification}
        surReessayer={demarrer}
        apresEchec={Boolean(echec)}
        enPlus={offre}
      />
    );
  }

  const faites = nombreFaites(marques);
  let titre = 'J’installe Kelo sur votre ordinateur';
  if (reussi) titre = 'Kelo est installé.';
  else if (reparation) titre = 'Kelo est à réparer';
  let libelle = 'Installer Kelo';
  if (verification) libelle = 'Vérification…';
  else if (echec) libelle = 'Réessayer';
  else if (reparation) libelle = 'Réparer l’installation';

  return (
    <div className="colonne ecran-installation">
      <h1 className="t-titre1">{titre}</h1>
      <p className="t-lead">
        {reparation
          ? typo`Kelo est installé sur cet ordinateur, mais incomplet : ${etat.installationIncomplete}. Je le réinstalle, en quelques minutes ; vos conversations et vos réglages sont conservés.`
          : typo`Quelques minutes, une seule fois. Kelo s’installe dans votre dossier personnel, sans droits administrateur, et chaque téléchargement est vérifié.`}
      </p>
      <ol className="etapes-install" aria-live="polite">
        {ETAPES_INSTALL.map((e) => {
          const marque = marques[e.id] ?? 'attente';
          return (
            <li key={e.id} className={`etape-install ${marque}`}>
              <span className="marque-etape"><MarqueEtape marque={marque} /></span>
              <span className="libelle">{typographie(e.libelle)}</span>
            </li>
          );
        })}
      </ol>
      {(enCours || reussi) && (
        <div
          className={enCours && faites === 0 ? 'progression indeterminee' : 'progression'}
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={5}
          aria-valuenow={faites}
        >
          <span style={enCours && faites === 0 ? undefined : { width: `${Math.max(6, (faites / 5) * 100)}%` }} />
        </div>
      )}
      {echec && (
        <div className="bandeau erreur">
          <Icone nom="circle-alert" />
          <div className="corps">
            <span className="t-fort">{typo`Je suis désolé : l’installation n’a pas abouti.`}</span>
            <span className="selectionnable">{typographie(echec)}</span>
            <div>{offre}</div>
          </div>
        </div>
      )}
      {suivi.console.length > 0 && (
        <>
          <div>
            <button type="button" className="btn texte petit" aria-expanded={consoleOuverte} onClick={() => setConsoleOuverte((o) => !o)}>
              {consoleOuverte ? 'Masquer le détail' : 'Voir le détail'}
            </button>
          </div>
          {consoleOuverte && <pre className="console defile" ref={consoleRef}>{suivi.console.join('\n')}</pre>}
        </>
      )}
      {!enCours && !reussi && (
        <div className="rangee-btn">
          {/* eslint-disable-next-line jsx-a11y/no-autofocus */}
          <button type="button" className="btn principal grand" autoFocus disabled={verification} onClick={demarrer}>{libelle}</button>
        </div>
      )}
      {enCours && (
        <div className="rangee-btn">
          <button type="button" className="btn secondaire grand" onClick={() => p.annulerInstallation().catch(() => {})}>Annuler</button>
        </div>
      )}
    </div>
  );
}
