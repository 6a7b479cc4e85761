import { useState } from 'react';
import { texteErreur } from '../client.js';
import { BoutonRapport } from '../composants/BoutonRapport.jsx';
import { Icone } from '../composants/Icone.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { typographie } from '../texte/typographie.js';
import { bandeauPasserelle } from './fenetre.js';

// Tells that the agent's gateway is not running, and offers to start it or to reconnect.
// `ref` reaches the banner, so that a screen may bring it into view.
export function BandeauPasserelle({ ref }) {
  const { p, etat, definirEtat, toast } = useKelo();
  const [enCours, setEnCours] = useState(false);
  const b = bandeauPasserelle(etat, enCours);

  const lancer = async (appel) => {
    setEnCours(true);
    try {
      definirEtat(await appel());
    } catch (e) {
      toast(typographie(texteErreur(e)), true);
    } finally {
      setEnCours(false);
    }
  };

  return (
    <div className={`bandeau ${b.style}`} ref={ref}>
      <Icone nom={b.icone} />
      <div className="corps">
        <p className="t-fort">{typographie(b.titre)}</p>
        {b.message && <p className="t-sub selectionnable">{typographie(b.message)}</p>}
        {(b.bouton || b.rapport) && (
          <div className="rangee-btn">
            {b.bouton === 'demarrer' && (
              <button type="button" className="btn principal petit" disabled={enCours} onClick={() => lancer(() => p.demarrerPasserelle())}>
                {enCours ? 'Je démarre…' : 'Démarrer Kelo'}
              </button>
            )}
            {b.bouton === 'reconnecter' && (
              <button type="button" className="btn principal petit" onClick={() => lancer(() => p.reconnecterServeur())}>
                Se reconnecter
              </button>
            )}
            {b.rapport && <BoutonRapport etape="passerelle" message={typographie(b.rapport)} className="btn secondaire petit" />}
          </div>
        )}
      </div>
    </div>
  );
}
