import { useState } from 'react';
import { DialogueRapport } from '../ecrans/DialogueRapport.jsx';

// Placed next to a failure: opens the report dialog for that step.
export function BoutonRapport({ etape = 'autre', message = '', installeur = false, libelle = 'Envoyer un rapport', className = 'btn texte petit' }) {
  const [ouvert, setOuvert] = useState(false);
  return (
    <>
      <button type="button" className={className} onClick={() => setOuvert(true)}>{libelle}</button>
      {ouvert && <DialogueRapport etape={etape} message={message} installeur={installeur} surFermer={() => setOuvert(false)} />}
    </>
  );
}
