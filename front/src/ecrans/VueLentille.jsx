import { useEffect, useRef } from 'react';
import { icones } from '../composants/icones.js';
import { KeloGraph } from '../graphe/KeloGraph.js';
import { contoursIcone } from '../graphe/contours.js';

export const ICONES_GRAPHE = [
  'square-terminal', 'globe', 'file-text', 'database', 'book-open', 'mail', 'image', 'users', 'code',
  'calendar-clock', 'wrench', 'search', 'monitor', 'folder', 'hand-helping',
];

let iconesEnregistrees = false;

// Once for the whole page: the graph draws its nodes with the outlines of the page's icons.
export function enregistrerIconesGraphe(graphe = KeloGraph) {
  if (iconesEnregistrees) return;
  iconesEnregistrees = true;
  for (const nom of ICONES_GRAPHE) graphe.registerIcon(nom, contoursIcone(icones[nom]));
}

const COEUR = [{ id: 'kelo', kind: 'core', label: 'Kelo', icon: null, state: 'idle', caption: '' }];
const avecCoeur = (noeuds) => (Array.isArray(noeuds) && noeuds.length > 0 ? noeuds : COEUR);
// Without a flag of its own the graph follows the system's reduced-motion preference as it changes.
const drapeauReduit = (reduire) => (typeof reduire === 'boolean' ? reduire : undefined);

// A frame around one instance of the animated mark, with its status line and overlays.
export function VueLentille({
  noeuds, phase = 'rest', variante = 'hero', reduireAnimations, sombre, etiquettes = 'auto', hauteur, statut,
  dessus, actions, marge, description = 'La Lentille : ce que fait Kelo en ce moment', surClic,
}) {
  const hote = useRef(null);
  const graphe = useRef(null);
  const derniers = useRef({});

  useEffect(() => {
    enregistrerIconesGraphe();
    const options = {
      variant: variante,
      theme: sombre ? 'dark' : 'lens',
      labels: etiquettes,
      background: false,
      status: false,
      chevron: variante === 'bar',
      inset: marge ?? null,
      nodes: avecCoeur(noeuds),
      phase,
    };
    if (typeof reduireAnimations === 'boolean') options.reducedMotion = reduireAnimations;
    const instance = KeloGraph.create(hote.current, options);
    // The frame names the picture: the canvas's own label would make it a second image inside it.
    hote.current.querySelector('canvas')?.setAttribute('aria-hidden', 'true');
    graphe.current = instance;
    derniers.current = { noeuds, phase, reduireAnimations, sombre, etiquettes, marge };
    return () => {
      instance.destroy();
      graphe.current = null;
    };
    // Re-created only when the variant changes; other changes go to the same instance below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [variante]);

  useEffect(() => {
    const g = graphe.current;
    const d = derniers.current;
    if (!g) return;
    if (d.noeuds !== noeuds) g.setNodes(avecCoeur(noeuds));
    if (d.phase !== phase) g.setPhase(phase);
    if (d.reduireAnimations !== reduireAnimations) g.setReducedMotion(drapeauReduit(reduireAnimations));
    if (d.sombre !== sombre) g.setTheme(sombre ? 'dark' : 'lens');
    if (d.etiquettes !== etiquettes || JSON.stringify(d.marge) !== JSON.stringify(marge)) {
      g.setOptions({ labels: etiquettes, inset: marge ?? null });
    }
    derniers.current = { noeuds, phase, reduireAnimations, sombre, etiquettes, marge };
  }, [noeuds, phase, reduireAnimations, sombre, etiquettes, marge]);

  const bouton = surClic
    ? {
      role: 'button',
      tabIndex: 0,
      'aria-label': description,
      onClick: surClic,
      onKeyDown: (e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          surClic();
        }
      },
    }
    : {};
  return (
    <div className={variante === 'bar' ? 'barre-activite' : 'lentille'} style={hauteur ? { height: hauteur } : undefined} {...bouton}>
      {/* A frame that is a button already carries the description as its name. */}
      <div className="graphe" ref={hote} role={surClic ? undefined : 'img'} aria-label={surClic ? undefined : description} />
      {statut && <div className="etat-lentille">{statut}</div>}
      {actions && <div className="actions-lentille">{actions}</div>}
      {dessus && <div className="dessus">{dessus}</div>}
    </div>
  );
}
