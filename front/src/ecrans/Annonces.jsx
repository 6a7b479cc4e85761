import { useEffect, useState } from 'react';
import { depot } from '../stores/depot.js';
import { annoncesDepot } from './annonces.js';

// Two regions that only screen readers hear. Each message is a new element, so the same
// sentence said twice is read twice.
export function Annonces() {
  const [poli, setPoli] = useState({ n: 0, texte: '' });
  const [urgent, setUrgent] = useState({ n: 0, texte: '' });
  useEffect(() => {
    let avant = depot.lire();
    return depot.abonner((apres) => {
      const a = annoncesDepot(avant, apres);
      avant = apres;
      if (a.poli.length > 0) setPoli((p) => ({ n: p.n + 1, texte: a.poli.join(' ') }));
      if (a.urgent) setUrgent((u) => ({ n: u.n + 1, texte: a.urgent }));
    });
  }, []);
  return (
    <>
      <div className="sr-only" role="status" aria-live="polite">{poli.texte && <p key={poli.n}>{poli.texte}</p>}</div>
      <div className="sr-only" role="alert" aria-live="assertive">{urgent.texte && <p key={urgent.n}>{urgent.texte}</p>}</div>
    </>
  );
}
