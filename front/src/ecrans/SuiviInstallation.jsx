// What the installation screen and the agent update dialog share while they follow an
// installation: its events, the disk-space check, the progress bar and the failure banner.
import { useEffect, useRef, useState } from 'react';
import { BoutonRapport } from '../composants/BoutonRapport.jsx';
import { Icone } from '../composants/Icone.jsx';
import { typo } from '../texte/typographie.js';
import { ESPACE_INCONNU, espacePourInstaller } from './installation.js';

// Follows the installation's events while the caller is mounted: `surEvenement` (the latest one
// given) sees each event; a failure for lack of space measures the disk, whose answer becomes
// `espace`. `espaceSuffisant()` measures it before a start and is false when it is short.
export function useSuiviInstallation(p, surEvenement) {
  const [espace, setEspace] = useState(null);
  const [verification, setVerification] = useState(false);
  const rappel = useRef(surEvenement);
  rappel.current = surEvenement;

  useEffect(() => {
    let fin = null;
    let vivant = true;
    p.surInstallation((evenement) => {
      if (!vivant) return;
      rappel.current(evenement);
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

  const espaceSuffisant = () => espacePourInstaller(p, { verification: setVerification, montrerEspace: setEspace });
  return { espace, verification, espaceSuffisant };
}

// `largeur` in percent; an indeterminate bar shows none and tells no value.
export function BarreProgression({ indeterminee, largeur, max, valeur, libelle, texteValeur }) {
  return (
    <div
      className={indeterminee ? 'progression indeterminee' : 'progression'}
      role="progressbar"
      aria-label={libelle}
      aria-valuemin={0}
      aria-valuemax={max}
      aria-valuenow={indeterminee ? undefined : valeur}
      aria-valuetext={indeterminee ? undefined : texteValeur}
    >
      <span style={indeterminee ? undefined : { width: `${largeur}%` }} />
    </div>
  );
}

// The failure's sentence under an optional `titre`, then `children` (the report offer).
export function BandeauEchec({ titre, message, alerte = false, children }) {
  return (
    <div className="bandeau erreur" role={alerte ? 'alert' : undefined}>
      <Icone nom="circle-alert" />
      <div className="corps">
        {titre && <span className="t-fort">{titre}</span>}
        <span className="selectionnable">{message}</span>
        {children}
      </div>
    </div>
  );
}

export function OffreRapport({ rapport, message, etape = 'installation' }) {
  if (rapport === 'automatique') {
    return <p className="t-sub">{typo`Un rapport part automatiquement, comme vous l’avez accepté. Merci.`}</p>;
  }
  return <BoutonRapport etape={etape} message={message} installeur={rapport === 'propose'} />;
}
