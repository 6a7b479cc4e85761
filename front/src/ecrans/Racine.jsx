import { useState } from 'react';
import { useFocusRemplacant } from '../composants/focus.js';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { ZoneNotices } from '../composants/ZoneNotices.jsx';
import { choisirPremierEcran } from './choixEcran.js';
import { FenetrePrincipale } from './FenetrePrincipale.jsx';
import { Parcours } from './Parcours.jsx';

// Decides once, when the page context first exists; the journey's end gives way to the main window.
export function Racine() {
  const { reglages, etat, toasts, fermerToast, tenirToast } = useKelo();
  const [ecran, setEcran] = useState(() => choisirPremierEcran(reglages, etat));
  // The journey's last button leaves with it: the main window's message box takes the focus.
  useFocusRemplacant(ecran, () => document.querySelector('.compositeur textarea:not([disabled])'));
  return (
    <>
      {ecran === 'parcours' ? <Parcours surFin={() => setEcran('principale')} /> : <FenetrePrincipale />}
      <ZoneNotices toasts={toasts} fermer={fermerToast} tenir={tenirToast} />
    </>
  );
}
