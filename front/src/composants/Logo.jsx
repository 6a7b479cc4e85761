import { KeloLogo } from './KeloLogo.js';

const STYLE_SVG = 'height:100%;width:auto;display:block;overflow:visible';

export function Logo({ cle = 'symbol', hauteur, className, decoupe }) {
  const balisage = KeloLogo.html(cle, { h: hauteur }, { cut: decoupe, style: STYLE_SVG });
  return (
    <span
      className={className}
      style={{ display: 'inline-flex', height: hauteur }}
      dangerouslySetInnerHTML={{ __html: balisage }}
    />
  );
}
