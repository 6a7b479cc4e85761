import { texteErreur } from '../client.js';

const LONGUEUR_MESSAGE = 300;

export function rapportErreurFenetre(evenement) {
  const erreur = evenement.error;
  const message = erreur && typeof erreur === 'object' && 'message' in erreur
    ? String(erreur.message)
    : String(erreur ?? evenement.message ?? '');
  const pile = erreur?.stack
    ? String(erreur.stack)
    : [evenement.filename, evenement.lineno, evenement.colno].join(':');
  return { message, pile };
}

export function rapportRejet(raison) {
  return {
    message: `Promesse rejetée : ${texteErreur(raison)}`,
    pile: raison && typeof raison === 'object' && raison.stack ? String(raison.stack) : null,
  };
}

function envoyer(client, { message, pile }) {
  if (/resizeobserver loop/i.test(message)) return;
  const court = [...message].slice(0, LONGUEUR_MESSAGE).join('');
  // What the report call answers, or how it fails, changes nothing for the page.
  Promise.resolve()
    .then(() => client.signalerErreurInterface(court, pile))
    .catch(() => {});
}

// Reports the page's uncaught failures; returns the function that stops.
export function installerCapture(client, fenetre = globalThis.window) {
  const surErreur = (evenement) => envoyer(client, rapportErreurFenetre(evenement));
  const surRejet = (evenement) => envoyer(client, rapportRejet(evenement.reason));
  fenetre.addEventListener('error', surErreur);
  fenetre.addEventListener('unhandledrejection', surRejet);
  return () => {
    fenetre.removeEventListener('error', surErreur);
    fenetre.removeEventListener('unhandledrejection', surRejet);
  };
}
