import { Logo } from '../composants/Logo.jsx';

// Stand-in for the first-launch journey until its screens are built: it says so plainly
// and offers nothing that does not exist yet.
export function Parcours() {
  return (
    <div className="parcours nuit">
      <div className="barre-glisser" data-kelo-glisser="" />
      <div className="contenu-parcours">
        <div className="colonne">
          <Logo cle="wordmark" hauteur={40} />
          <p className="t-lead">Le parcours de premier lancement n’est pas encore disponible dans cette version.</p>
        </div>
      </div>
    </div>
  );
}
