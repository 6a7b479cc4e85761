import { useCallback, useRef, useSyncExternalStore } from 'react';
import { depot } from './depot.js';

// Reads a part of a store; the component redraws only when that part changes.
// The selector must return a part of the store (or a primitive), not a new object each time.
export function useMagasin(magasin, selecteur = (v) => v) {
  const selecteurRef = useRef(selecteur);
  selecteurRef.current = selecteur;
  const lire = useCallback(() => selecteurRef.current(magasin.lire()), [magasin]);
  return useSyncExternalStore(magasin.abonner, lire, lire);
}

export function useDepot(selecteur) {
  return useMagasin(depot, selecteur);
}
