// The page's copy of the default settings, used until the stored ones arrive
// and for every key that the stored ones lack.
export const REGLAGES_PAR_DEFAUT = Object.freeze({
  theme: 'systeme',
  reduireAnimations: false,
  garderActif: false,
  notifications: true,
  parcoursTermine: false,
  voixSource: 'kelo',
  voixVitesse: 1,
  voixAuto: false,
  majAuto: true,
});

export function completerReglages(charges) {
  const objet = charges !== null && typeof charges === 'object' && !Array.isArray(charges) ? charges : {};
  return { ...REGLAGES_PAR_DEFAUT, ...objet };
}

// Each write waits for the one before it, so the back end stores the changes in the order made.
export function creerFileEcriture(ecrire) {
  let precedente = Promise.resolve();
  return (reglages) => {
    const ecriture = precedente.then(() => ecrire(reglages));
    precedente = ecriture.catch(() => {});
    return ecriture;
  };
}

export function estSombre(theme, systemeSombre) {
  return theme === 'sombre' || (theme === 'systeme' && systemeSombre);
}

export function estReduit(reduireAnimations, systemeReduit) {
  return Boolean(reduireAnimations) || Boolean(systemeReduit);
}

export function appliquerTheme(racine, sombre, reduire) {
  racine.setAttribute('data-theme', sombre ? 'dark' : 'light');
  racine.classList.toggle('rm', reduire);
}

export function lirePreferences(fenetre = globalThis.window) {
  if (!fenetre?.matchMedia) return { sombre: false, reduire: false };
  return {
    sombre: fenetre.matchMedia('(prefers-color-scheme: dark)').matches,
    reduire: fenetre.matchMedia('(prefers-reduced-motion: reduce)').matches,
  };
}

// Follows the system's dark appearance and reduced motion; returns the function that stops.
export function suivrePreferences(rappel, fenetre = globalThis.window) {
  if (!fenetre?.matchMedia) {
    rappel({ sombre: false, reduire: false });
    return () => {};
  }
  const sombre = fenetre.matchMedia('(prefers-color-scheme: dark)');
  const reduire = fenetre.matchMedia('(prefers-reduced-motion: reduce)');
  const signaler = () => rappel({ sombre: sombre.matches, reduire: reduire.matches });
  sombre.addEventListener('change', signaler);
  reduire.addEventListener('change', signaler);
  signaler();
  return () => {
    sombre.removeEventListener('change', signaler);
    reduire.removeEventListener('change', signaler);
  };
}
