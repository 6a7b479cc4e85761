// Events from the shell. The shell calls window.__kelo_evenement(nom, charge) with
// the payload as JSON text, passed as an argument, never as code.

const ecouteurs = new Map();

function signalerPlusTard(erreur) {
  if (typeof globalThis.reportError === 'function') globalThis.reportError(erreur);
  else setTimeout(() => { throw erreur; });
}

function delivrer(nom, charge) {
  const rappels = ecouteurs.get(nom);
  if (!rappels || rappels.size === 0) return;
  const payload = typeof charge === 'string' ? JSON.parse(charge) : charge;
  // A copy, so a handler that unsubscribes does not disturb this delivery.
  for (const rappel of [...rappels]) {
    try {
      rappel({ event: nom, payload });
    } catch (erreur) {
      // The other handlers still get the event; the failure goes to the page's capture.
      signalerPlusTard(erreur);
    }
  }
}

if (typeof window !== 'undefined') window.__kelo_evenement = delivrer;

// Resolves to the function that ends this subscription.
export async function listen(nom, rappel) {
  let rappels = ecouteurs.get(nom);
  if (!rappels) {
    rappels = new Set();
    ecouteurs.set(nom, rappels);
  }
  const inscription = (evenement) => rappel(evenement);
  rappels.add(inscription);
  return () => {
    rappels.delete(inscription);
  };
}
