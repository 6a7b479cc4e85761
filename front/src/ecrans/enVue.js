import { useLayoutEffect, useRef } from 'react';

// Scrolls the nearest scrolling areas just enough for `element` to show whole; at once when
// motion is reduced. The element's scroll margins (class "en-vue") keep room for what follows it.
export function amenerEnVue(element, reduire) {
  if (!element || typeof element.scrollIntoView !== 'function') return false;
  element.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: reduire ? 'auto' : 'smooth' });
  return true;
}

// A ref whose element is brought into view each time `cle` takes a new value other than
// null, undefined or false: a result, an obstacle or a banner that has just appeared.
export function useAmenerEnVue(cle, reduire) {
  const ref = useRef(null);
  const reduireRef = useRef(reduire);
  reduireRef.current = reduire;
  useLayoutEffect(() => {
    if (cle === null || cle === undefined || cle === false) return;
    amenerEnVue(ref.current, reduireRef.current);
  }, [cle]);
  return ref;
}
