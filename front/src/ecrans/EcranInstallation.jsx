import { useEffect, useRef, useState } from 'react';
import { texteErreur } from '../client.js';
import { useFocusRemplacant } from '../composants/focus.js';
import { Icone } from '../composants/Icone.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { pluriel, typo, typographie } from '../texte/typographie.js';
import { EcranEspace } from './EcranEspace.jsx';
import { CLE_MODE_ACCORDS, ETAPES_INSTALL, INSTALLATION_INITIALE, appliquerProgression, nombreFaites } from './installation.js';
import { BandeauEchec, BarreProgression, OffreRapport, useSuiviInstallation } from './SuiviInstallation.jsx';

export const DELAI_SUITE = 700;

function lireModeEnAttente() {
  try {
    return globalThis.sessionStorage?.getItem(CLE_MODE_ACCORDS) ?? null;
  } catch {
    return null;
  }
}

// What the mark and its colour say, for a reader who sees neither.
const ETATS_ETAPE = { attente: 'étape à venir', 'en-cours': 'étape en cours', faite: 'étape terminée', echec: 'étape en échec' };

function MarqueEtape({ marque }) {
  if (marque === 'faite') return <Icone nom="check" taille={16} />;
  if (marque === 'echec') return <Icone nom="x" taille={16} />;
  if (marque === 'en-cours') return <span className="anneau tourne" aria-hidden="true" />;
  return <span className="rond-attente" aria-hidden="true" />;
}

// Installs or repairs the agent on this computer, after a disk-space check.
export function EcranInstallation({ surSuite }) {
  const { p, etat, rafraichir, toast } = useKelo();
  const [suivi, setSuivi] = useState(INSTALLATION_INITIALE);
  const [consoleOuverte, setConsoleOuverte] = useState(false);
  const { espace, verification, espaceSuffisant } = useSuiviInstallation(p, (evenement) => {
    setSuivi((s) => appliquerProgression(s, evenement));
  });
  const apresSucces = useRef(false);
  const annulerRef = useRef(null);
  const principalRef = useRef(null);
  const consoleRef = useRef(null);
  const surSuiteRef = useRef(surSuite);
  surSuiteRef.current = surSuite;
  // The context's functions change with every snapshot, and the refresh below brings one:
  // the steps after a success must not depend on them, or the first snapshot stops them.
  const contexteRef = useRef({ rafraichir, toast });
  contexteRef.current = { rafraichir, toast };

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
    if (!(await espaceSuffisant())) return;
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
  // "Annuler" takes the main button's place while the installation runs, and gives it back.
  useFocusRemplacant(enCours ? 'encours' : `${reussi}`, () => (enCours ? annulerRef.current : principalRef.current));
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
              <span className="libelle" aria-hidden="true">{typographie(e.libelle)}</span>
              {/* One text per step, label and state together: a change is read with its step. */}
              <span className="sr-only">{typographie(`${e.libelle} : ${ETATS_ETAPE[marque]}`)}</span>
            </li>
          );
        })}
      </ol>
      {(enCours || reussi) && (
        <BarreProgression
          indeterminee={enCours && faites === 0}
          largeur={Math.max(6, (faites / 5) * 100)}
          max={5}
          valeur={faites}
          libelle="Installation de Kelo"
          texteValeur={`${pluriel(faites, 'étape terminée', 'étapes terminées')} sur 5`}
        />
      )}
      {echec && (
        <BandeauEchec alerte titre={typo`Je suis désolé : l’installation n’a pas abouti.`} message={echec}>
          <div>{offre}</div>
        </BandeauEchec>
      )}
      {suivi.console.length > 0 && (
        <>
          <div>
            <button type="button" className="btn texte petit" aria-expanded={consoleOuverte} onClick={() => setConsoleOuverte((o) => !o)}>
              {consoleOuverte ? 'Masquer le détail' : 'Voir le détail'}
            </button>
          </div>
          {/* Focusable, so the keyboard can scroll it. */}
          {consoleOuverte && (
            <pre className="console defile" ref={consoleRef} role="region" aria-label="Détail de l’installation" tabIndex={0}>{suivi.console.join('\n')}</pre>
          )}
        </>
      )}
      {!enCours && !reussi && (
        <div className="rangee-btn actions-etape">
          {/* eslint-disable-next-line jsx-a11y/no-autofocus */}
          <button type="button" className="btn principal grand" autoFocus ref={principalRef} disabled={verification} onClick={demarrer}>{libelle}</button>
        </div>
      )}
      {enCours && (
        <div className="rangee-btn actions-etape">
          <button type="button" className="btn secondaire grand" ref={annulerRef} onClick={() => p.annulerInstallation().catch(() => {})}>Annuler</button>
        </div>
      )}
    </div>
  );
}
