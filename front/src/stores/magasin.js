import { useCallback, useRef, useSyncExternalStore } from 'react';

// A small store: one value, replaced whole on every change; subscribers are told after each change.
export function creerMagasin(initial) {
  let valeur = initial;
  const abonnes = new Set();
  const remplacer = (nouvelle) => {
    if (nouvelle === valeur) return;
    valeur = nouvelle;
    for (const abonne of [...abonnes]) abonne(valeur);
  };
  return {
    lire: () => valeur,
    abonner: (abonne) => {
      abonnes.add(abonne);
      return () => {
        abonnes.delete(abonne);
      };
    },
    remplacer,
    modifier: (fonction) => remplacer(fonction(valeur)),
  };
}

// Reads a part of a store; the component redraws only when that part changes.
export function useMagasin(magasin, selecteur = (v) => v) {
  const selecteurRef = useRef(selecteur);
  selecteurRef.current = selecteur;
  const lire = useCallback(() => selecteurRef.current(magasin.lire()), [magasin]);
  return useSyncExternalStore(magasin.abonner, lire, lire);
}
