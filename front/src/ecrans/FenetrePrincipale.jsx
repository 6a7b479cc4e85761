import { useKelo } from '../contexte/ContexteKelo.jsx';
import { Logo } from '../composants/Logo.jsx';
import { typo } from '../texte/typographie.js';

// Stand-in for the main window until its screens are built: it shows only what the
// status snapshot says.
export function FenetrePrincipale() {
  const { etat } = useKelo();
  return (
    <div className="fenetre">
      <aside className="laterale">
        <div className="marque" data-kelo-glisser="">
          <Logo cle="wordmark" hauteur={22} />
        </div>
      </aside>
      <main className="principal">
        <header className="entete" data-kelo-glisser="" />
        <div className="page defile">
          <div className="page-interieur">
            <p className="surtitre">Kelo Desktop {etat.versionApp}</p>
            <p className="t-sub">{typo`Passerelle : ${etat.passerelle?.statut ?? 'inconnue'}`}</p>
          </div>
        </div>
      </main>
    </div>
  );
}
