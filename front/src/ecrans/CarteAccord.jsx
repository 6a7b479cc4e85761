import { useRef, useState } from 'react';
import { texteErreur } from '../client.js';
import { useFocusRemplacant } from '../composants/focus.js';
import { Icone } from '../composants/Icone.jsx';
import { Logo } from '../composants/Logo.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { enregistrerReponse } from '../stores/depot.js';
import { heureCourte, typo, typographie } from '../texte/typographie.js';
import { autresChoix, commandeVisible, raisonAccord, resumeAccord } from './conversation.js';

const LIBELLES_BOUTONS = {
  session: 'Autoriser jusqu’à la fin de cette tâche',
  always: 'Toujours autoriser ce type de commande',
};

// One approval: the question while it waits, a one-line record once answered or expired.
export function CarteAccord({ accord, compacte = false }) {
  const { p, toast } = useKelo();
  const [occupe, setOccupe] = useState(false);
  const [plus, setPlus] = useState(false);
  const carte = useRef(null);
  // Answered, the card loses its buttons and becomes the record of the answer, which takes the focus.
  useFocusRemplacant(accord.statut, carte);

  if (accord.statut !== 'attente') {
    const r = resumeAccord(accord);
    return (
      <div className="accord resolu" role="group" aria-label="Accord" ref={carte}>
        <div className="tete">
          <span className={r.tuile ? `tuile petite ${r.tuile}` : 'tuile petite'}><Icone nom={r.icone} taille={16} /></span>
          <div className="corps">
            <p className="t-fort">{r.titre}</p>
            <p className="t-sub apercu">{typographie(`${heureCourte(accord.t)} · `)}{accord.commande != null ? commandeVisible(accord.commande) : typographie(accord.description)}</p>
          </div>
        </div>
      </div>
    );
  }

  const repondre = async (choix) => {
    setOccupe(true);
    try {
      await p.repondreAccord(accord.runId, choix, accord.requestId);
      enregistrerReponse(accord.id, choix);
    } catch (e) {
      toast(typo`Ma réponse n’est pas passée : ${texteErreur(e)}`, true);
    } finally {
      setOccupe(false);
    }
  };
  const autres = autresChoix(accord);

  return (
    <div className="accord" role="group" aria-label="Votre accord est attendu" ref={carte}>
      <div className="tete">
        <span className="symbole"><Logo cle="symbol-waiting" hauteur={18} /></span>
        <span className="t-fort c-humain">Votre accord est attendu</span>
        <span className="t-mono c-2">{heureCourte(accord.t)}</span>
      </div>
      <div className="corps-accord">
        {accord.commande ? (
          <>
            <p>{typo`Je veux exécuter cette commande :`}</p>
            <pre className="commande" role="region" aria-label="Commande" tabIndex={0}>{commandeVisible(accord.commande)}</pre>
            {accord.description && !compacte && (
              <p className="t-sub">{typo`Pourquoi je vous demande : ${raisonAccord(accord.description)}. Sans réponse de votre part, je ne l’exécute pas.`}</p>
            )}
          </>
        ) : (
          <p>{typographie(accord.description)}</p>
        )}
      </div>
      <div className="pied-accord">
        <div className="rangee-btn">
          <button type="button" className="btn secondaire" disabled={occupe} onClick={() => repondre('deny')}>Refuser</button>
          <button type="button" className="btn secondaire" disabled={occupe} onClick={() => repondre('once')}>Autoriser une fois</button>
          {autres.length > 0 && (
            <button type="button" className="btn texte petit plus" aria-expanded={plus} onClick={() => setPlus(!plus)}>
              {plus ? 'Moins de choix' : 'Autres choix'}
            </button>
          )}
        </div>
        {plus && autres.length > 0 && (
          <div className="rangee-btn">
            {autres.map((c) => (
              <button key={c} type="button" className="btn secondaire petit" disabled={occupe} onClick={() => repondre(c)}>
                {LIBELLES_BOUTONS[c]}
              </button>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
