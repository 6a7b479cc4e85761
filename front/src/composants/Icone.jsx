import { icones } from './icones.js';

export function epaisseurTrait(taille) {
  if (taille <= 16) return 2;
  if (taille <= 20) return 1.9;
  return 1.75;
}

// A Lucide line icon by name; an unknown name draws an empty icon of the same size.
export function Icone({ nom, taille = 20, className, titre }) {
  const accessibilite = titre ? { role: 'img', 'aria-label': titre } : { 'aria-hidden': 'true' };
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      width={taille}
      height={taille}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeLinecap="round"
      strokeLinejoin="round"
      strokeWidth={epaisseurTrait(taille)}
      className={className ? `n-i ${className}` : 'n-i'}
      focusable="false"
      {...accessibilite}
      dangerouslySetInnerHTML={{ __html: Object.hasOwn(icones, nom) ? icones[nom] : '' }}
    />
  );
}
