import { useLayoutEffect, useRef } from 'react';
import { focaliser, focaliserRepli, focusPerdu } from './focus.js';
import { Icone } from './Icone.jsx';

// `tenir(numero, tenue)` holds a notice's time while it has the focus or the pointer.
export function ZoneNotices({ toasts, fermer, tenir }) {
  const zone = useRef(null);
  // What had the focus before it came into a notice: it gets it back once the notice is gone.
  const avant = useRef(null);
  const retour = useRef(undefined);
  const prises = useRef(new Map());

  const prendre = (numero, quoi, oui) => {
    const p = prises.current.get(numero) ?? { focus: false, pointeur: false };
    p[quoi] = oui;
    prises.current.set(numero, p);
    tenir?.(numero, p.focus || p.pointeur);
  };

  useLayoutEffect(() => {
    for (const n of prises.current.keys()) if (!toasts.some((t) => t.numero === n)) prises.current.delete(n);
    if (retour.current === undefined) return;
    const element = retour.current;
    retour.current = undefined;
    if (focusPerdu() && !focaliser(element)) focaliserRepli();
  }, [toasts]);

  return (
    <div
      className="toasts"
      role="status"
      aria-live="polite"
      ref={zone}
      onFocus={(e) => {
        if (e.relatedTarget && !zone.current.contains(e.relatedTarget)) avant.current = e.relatedTarget;
      }}
    >
      {toasts.map((notice) => (
        <div
          key={notice.numero}
          className={notice.erreur ? 'toast erreur' : 'toast'}
          onFocus={() => prendre(notice.numero, 'focus', true)}
          onBlur={(e) => {
            if (!e.currentTarget.contains(e.relatedTarget)) prendre(notice.numero, 'focus', false);
          }}
          onMouseEnter={() => prendre(notice.numero, 'pointeur', true)}
          onMouseLeave={() => prendre(notice.numero, 'pointeur', false)}
        >
          <Icone nom={notice.erreur ? 'circle-alert' : 'circle-check'} taille={18} />
          <span className="texte-toast">{notice.texte}</span>
          {notice.action && (
            <button
              type="button"
              className="action-toast"
              onClick={() => {
                retour.current = avant.current;
                fermer(notice.numero);
                notice.action.faire();
              }}
            >
              {notice.action.libelle}
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
