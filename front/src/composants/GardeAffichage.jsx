import { Component } from 'react';
import { ContexteKelo } from '../contexte/ContexteKelo.jsx';
import { typographie } from '../texte/typographie.js';
import { BoutonRapport } from './BoutonRapport.jsx';

// Replaces everything shown by a calm failure screen when drawing a screen fails,
// and files the failure through the automatic reports.
export class GardeAffichage extends Component {
  static contextType = ContexteKelo;

  constructor(props) {
    super(props);
    this.state = { erreur: null, enFile: false };
  }

  static getDerivedStateFromError(erreur) {
    return { erreur };
  }

  componentDidCatch(erreur, info) {
    const message = erreur instanceof Error ? erreur.message : String(erreur);
    const pile = `${(erreur && erreur.stack) || ''}\n${info?.componentStack || ''}`;
    const client = this.context?.p;
    if (!client) return;
    Promise.resolve()
      .then(() => client.signalerErreurInterface(message, pile))
      .then((enFile) => this.setState({ enFile: enFile === true }))
      .catch(() => {});
  }

  render() {
    const { erreur, enFile } = this.state;
    if (!erreur) return this.props.children;
    const message = erreur instanceof Error ? erreur.message : String(erreur);
    return (
      <div className="erreur-interface" role="alert">
        <div className="colonne-erreur">
          <h1 className="t-titre2">{typographie('Je suis désolé : l’affichage a rencontré une erreur.')}</h1>
          <p className="t-lead">
            {typographie(enFile
              ? 'Rechargez la fenêtre pour reprendre. Un rapport d’erreur va partir, comme vous l’avez accepté.'
              : 'Rechargez la fenêtre pour reprendre. Vous pouvez aussi envoyer un rapport : vous le relirez avant.')}
          </p>
          <div className="rangee-btn">
            <button type="button" className="btn principal" onClick={() => window.location.reload()}>
              Recharger
            </button>
            {!enFile && <BoutonRapport etape="autre" message={`Erreur de l’interface : ${message}`} className="btn secondaire" />}
          </div>
        </div>
      </div>
    );
  }
}
