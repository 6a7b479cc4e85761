import { useState } from 'react';
import { texteErreur } from '../client.js';
import { arretRadio, surToucheRadio, useFocusRemplacant } from '../composants/focus.js';
import { Logo } from '../composants/Logo.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { choisirConversation } from '../stores/depot.js';
import { useDepot } from '../stores/useMagasin.js';
import { typo, typographie } from '../texte/typographie.js';
import { CarteAccord } from './CarteAccord.jsx';
import { MODES_ACCORDS, accordsEnAttente, choisirMode, modeCourant, reponsesRecentes, toastMode } from './pages.js';

// When the agent asks for approval; also shown on the settings page.
export function ChoixModeAccords() {
  const { p, etat, rafraichir, toast } = useKelo();
  const [confirmation, setConfirmation] = useState(false);
  const courant = modeCourant(etat);

  const choisir = async (mode) => {
    if (choisirMode(mode, confirmation) === 'confirmer') {
      setConfirmation(true);
      return;
    }
    setConfirmation(false);
    try {
      await p.ecrireModeAccords(mode);
      await rafraichir();
      toast(typographie(toastMode(mode)));
    } catch (e) {
      toast(typographie(texteErreur(e)), true);
    }
  };

  return (
    <section className="section">
      <div className="tete-section"><h2 className="t-titre3">Quand Kelo vous demande votre accord</h2></div>
      <div className="choix" role="radiogroup" aria-label="Quand demander votre accord" onKeyDown={surToucheRadio}>
        {MODES_ACCORDS.map((m, i) => (
          <button
            key={m.mode}
            type="button"
            role="radio"
            className="radio"
            aria-checked={courant === m.mode}
            tabIndex={arretRadio(courant === m.mode, i, !MODES_ACCORDS.some((x) => x.mode === courant))}
            onClick={() => choisir(m.mode)}
          >
            <span className="corps">
              <span className="t-fort">{typographie(m.titre)}</span>
              <span className="t-sub">{typographie(m.texte)}</span>
            </span>
          </button>
        ))}
      </div>
      {confirmation && (
        <div className="bandeau vigilance">
          <div className="corps">
            <p className="t-fort">Kelo pourra supprimer, envoyer ou installer sans vous demander.</p>
            <p className="t-sub">Je vous le déconseille sur votre ordinateur personnel.</p>
            <div className="rangee-btn">
              <button type="button" className="btn secondaire petit" onClick={() => setConfirmation(false)}>Annuler</button>
              <button type="button" className="btn secondaire petit" onClick={() => choisir('off')}>Confirmer</button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}

export function PageAccords({ surPage }) {
  const accords = useDepot((d) => d.accords);
  const attente = accordsEnAttente(accords);
  const recentes = reponsesRecentes(accords);
  // An answered approval leaves the waiting list: the next one, else the empty card, takes the focus.
  useFocusRemplacant(attente.length, () => document.querySelector('.page .accord-page .accord button, .page .vide-accords'));
  return (
    <>
      <header className="entete" data-kelo-glisser=""><h1 className="t-titre3">Accords</h1></header>
      <div className="page defile">
        <div className="page-interieur">
          {attente.length === 0 ? (
            <div className="carte rembourree vide-accords">
              <Logo cle="symbol-done" hauteur={28} />
              <p className="t-fort">Aucun accord en attente.</p>
              <p className="t-sub">{typo`Quand Kelo voudra faire une action sensible, sa demande apparaîtra ici et dans la conversation.`}</p>
            </div>
          ) : (
            <section className="section">
              <div className="tete-section">
                <h2 className="t-titre3 c-humain">{attente.length === 1 ? 'Votre accord est attendu' : `${attente.length} accords attendus`}</h2>
              </div>
              {attente.map((a) => (
                <div key={a.id} className="accord-page">
                  <CarteAccord accord={a} />
                  <button type="button" className="btn texte petit" onClick={() => {
                    choisirConversation(a.cle);
                    surPage('conversation');
                  }}
                  >
                    Voir la conversation
                  </button>
                </div>
              ))}
            </section>
          )}
          <ChoixModeAccords />
          {recentes.length > 0 && (
            <section className="section">
              <div className="tete-section"><h2 className="t-titre3">Réponses récentes</h2></div>
              {recentes.map((a) => <CarteAccord key={a.id} accord={a} compacte />)}
            </section>
          )}
        </div>
      </div>
    </>
  );
}
