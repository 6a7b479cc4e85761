// A failure goes to the page's capture without stopping the batch.
function signalerPlusTard(erreur) {
  if (typeof globalThis.reportError === 'function') globalThis.reportError(erreur);
  else setTimeout(() => { throw erreur; });
}

// Run events come one at a time, hundreds a second while an answer streams, and each change of
// the store redraws the thread: those of one frame are applied together, so the page draws once
// a frame however many came. The timer takes over where frames stop (a hidden window), so an
// approval request is never held back for long. Order is kept; a failing event does not stop
// the others. `fusionner` may first merge the events of a frame (same order, same effect).
export function regrouperParImage(appliquer, { attenteMax = 100, fusionner = (lot) => lot } = {}) {
  let file = [];
  let image = 0;
  let minuteur = 0;
  const vider = () => {
    cancelAnimationFrame(image);
    clearTimeout(minuteur);
    image = 0;
    minuteur = 0;
    const lot = fusionner(file);
    file = [];
    for (const evenement of lot) {
      try {
        appliquer(evenement);
      } catch (erreur) {
        signalerPlusTard(erreur);
      }
    }
  };
  const recevoir = (evenement) => {
    file.push(evenement);
    if (file.length > 1) return;
    image = requestAnimationFrame(vider);
    minuteur = setTimeout(vider, attenteMax);
  };
  return { recevoir, vider };
}
