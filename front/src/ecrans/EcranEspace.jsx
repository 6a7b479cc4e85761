import { Icone } from '../composants/Icone.jsx';
import { typo, typographie } from '../texte/typographie.js';
import { textesEspace } from './installation.js';

const CONSEILS = [
  ['trash-2', 'Videz la Corbeille : clic droit sur la Corbeille du Bureau, puis Vider la Corbeille.'],
  ['download', 'Supprimez ce dont vous n’avez plus besoin dans Téléchargements.'],
  ['folder-open', 'Supprimez le cache de uv s’il existe : le dossier %LOCALAPPDATA%\\uv\\cache. Il se reconstitue au besoin.'],
  ['gauge', 'Paramètres › Système › Stockage › Fichiers temporaires libère aussi de la place.'],
];

// Explains a lack of disk space; `compact` inside a dialog.
export function EcranEspace({ espace, verification, surReessayer, surAnnuler, apresEchec, compact, enPlus }) {
  const { titre, paragraphe } = textesEspace(espace);
  return (
    <div className="colonne ecran-espace">
      {!compact && <span className="tuile grande vigilance"><Icone nom="database" taille={28} /></span>}
      {compact
        ? <h2 className="t-titre2">{typographie(titre)}</h2>
        : <h1 className="t-titre1">{typographie(titre)}</h1>}
      <p className={compact ? 't-sub' : 't-lead'}>{typographie(paragraphe)}</p>
      <div className="conseils-espace">
        <p className="t-fort">Pour libérer de la place</p>
        <ul className="liste">
          {CONSEILS.map(([icone, texte]) => (
            <li key={icone} className="ligne">
              <span className="tuile petite"><Icone nom={icone} taille={16} /></span>
              <span className="corps">{typographie(texte)}</span>
            </li>
          ))}
        </ul>
      </div>
      <p className="t-sub">
        {apresEchec
          ? typo`L’installation s’est arrêtée proprement : rien n’est resté installé à moitié. Libérez de la place, puis réessayez.`
          : typo`Rien n’a été installé. Libérez de la place, puis réessayez : je revérifie avant de commencer.`}
      </p>
      {enPlus}
      <div className={surAnnuler ? 'rangee-btn egale actions-etape' : 'rangee-btn actions-etape'}>
        {surAnnuler && (
          <button type="button" className="btn secondaire" disabled={verification} onClick={surAnnuler}>Plus tard</button>
        )}
        {/* eslint-disable-next-line jsx-a11y/no-autofocus */}
        <button type="button" className={compact ? 'btn principal' : 'btn principal grand'} autoFocus disabled={verification} onClick={surReessayer}>
          {verification ? 'Vérification…' : 'Réessayer'}
        </button>
      </div>
    </div>
  );
}
