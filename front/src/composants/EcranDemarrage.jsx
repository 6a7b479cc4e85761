import { Logo } from './Logo.jsx';

// The splash: night gradient and the breathing mark; the whole screen moves the window.
export function EcranDemarrage() {
  return (
    <div className="demarrage" data-kelo-glisser="">
      <Logo cle="symbol" hauteur={60} className="marque-demarrage" />
    </div>
  );
}
