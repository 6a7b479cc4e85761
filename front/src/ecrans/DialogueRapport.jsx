import { useEffect, useRef, useState } from 'react';
import { texteErreur } from '../client.js';
import { useDialogue } from '../composants/focus.js';
import { Icone } from '../composants/Icone.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { typo } from '../texte/typographie.js';
import { LIMITE_CONTACT, LIMITE_DESCRIPTION, libelleEtape, peutEnvoyer, rapportAEnvoyer } from './rapport.js';

const NOTICE_NETTOYAGE = 'Des informations personnelles ont été retirées de la description. Relisez-la, puis envoyez.';

// Shows the report exactly as it will leave; nothing is sent without the user's click.
export function DialogueRapport({ etape = 'autre', message = '', installeur = false, surFermer }) {
  const { p } = useKelo();
  const [prepare, setPrepare] = useState(null);
  const [description, setDescription] = useState(message ?? '');
  const [contact, setContact] = useState('');
  const [exact, setExact] = useState(false);
  const [phase, setPhase] = useState('pret');
  const [erreur, setErreur] = useState(null);
  const [notice, setNotice] = useState(null);
  const [reference, setReference] = useState(null);
  const descriptionRef = useRef(description);
  descriptionRef.current = description;
  const fermerRef = useRef(null);

  useEffect(() => {
    let vivant = true;
    (async () => {
      let rapport = installeur ? await p.rapportInstalleur() : null;
      if (!rapport) rapport = await p.preparerRapport(etape, message ?? '');
      return rapport;
    })()
      .then((rapport) => {
        if (!vivant) return;
        setPrepare(rapport);
        setDescription(rapport.message ?? '');
      })
      .catch((e) => vivant && setErreur(texteErreur(e)));
    return () => {
      vivant = false;
    };
  }, [p, etape, message, installeur]);

  useEffect(() => {
    if (phase === 'envoye') fermerRef.current?.focus();
  }, [phase]);

  // The description becomes the cleaned text unless the user changed it meanwhile.
  const nettoyer = async () => {
    const avant = descriptionRef.current;
    const propre = await p.nettoyerTexte(avant);
    if (descriptionRef.current === avant) {
      descriptionRef.current = propre;
      setDescription(propre);
    }
    return { avant, propre };
  };

  const envoyer = async () => {
    if (!peutEnvoyer(prepare, description, phase)) return;
    setPhase('encours');
    setErreur(null);
    setNotice(null);
    try {
      const { avant, propre } = await nettoyer();
      if (propre !== avant) {
        setNotice(typo`${NOTICE_NETTOYAGE}`);
        setPhase('pret');
        return;
      }
      const reponse = await p.envoyerRapport(rapportAEnvoyer(prepare, propre, contact));
      setReference(reponse?.id ?? '');
      setPhase('envoye');
    } catch (e) {
      setErreur(texteErreur(e));
      setPhase('pret');
    }
  };

  const fermer = () => {
    if (phase !== 'encours') surFermer?.();
  };
  const dialogue = useDialogue({ surEchap: fermer });
  const record = rapportAEnvoyer(prepare, description, contact);

  return (
    <div className="voile" onMouseDown={(e) => e.target === e.currentTarget && fermer()}>
      <div className="dialogue dialogue-rapport" role="dialog" aria-modal="true" aria-label="Envoyer un rapport" ref={dialogue}>
        {phase === 'envoye' ? (
          <div className="colonne apercu-rapport">
            <span className="tuile grande fait"><Icone nom="check" taille={28} /></span>
            <h2 className="t-titre2">Merci, le rapport est envoyé.</h2>
            <p className="t-sub">{typo`Nous le lirons pour corriger le problème. Gardez cette référence si vous nous écrivez :`}</p>
            <p className="t-mono selectionnable reference-rapport">{reference}</p>
            <div className="rangee-btn">
              <button type="button" className="btn principal" ref={fermerRef} onClick={() => surFermer?.()}>Fermer</button>
            </div>
          </div>
        ) : (
          <div className="colonne apercu-rapport">
            <div>
              <h2 className="t-titre2">Envoyer un rapport</h2>
              <p className="t-sub">{typo`Ce rapport aide à corriger le problème. Rien n’est envoyé sans votre clic : voici exactement ce qui partira.`}</p>
            </div>
            <div className="champ">
              <label htmlFor="rapport-description">Ce qui s’est passé</label>
              <textarea
                id="rapport-description"
                className="saisie zone-rapport"
                rows={4}
                maxLength={LIMITE_DESCRIPTION}
                placeholder={typo`Décrivez en quelques mots ce que vous faisiez et ce qui s’est passé.`}
                value={description}
                onChange={(e) => setDescription(e.target.value)}
                onBlur={() => nettoyer().catch(() => {})}
              />
              <span className="aide">{typo`Chemins personnels, clés et adresses e-mail en sont retirés.`}</span>
            </div>
            <div className="champ">
              <label htmlFor="rapport-contact">Contact (facultatif)</label>
              <input
                id="rapport-contact"
                className="saisie"
                type="text"
                autoComplete="email"
                maxLength={LIMITE_CONTACT}
                placeholder="adresse e-mail ou numéro"
                value={contact}
                onChange={(e) => setContact(e.target.value)}
              />
              <span className="aide">{typo`Seulement si vous acceptez qu’on vous réponde.`}</span>
            </div>
            <div className="carte rembourree colonne">
              <h3 className="t-titre3">Ce qui sera envoyé</h3>
              {!prepare && !erreur && <p className="t-sub">Préparation…</p>}
              {prepare && (
                <>
                  <dl className="donnees-rapport">
                    <dt>Étape</dt>
                    <dd>{libelleEtape(etape)}</dd>
                    <dt>Application</dt>
                    <dd>{prepare.systeme?.detail}</dd>
                    <dt>Système</dt>
                    <dd>{`${prepare.systeme?.version ?? ''} (${prepare.systeme?.arch ?? ''})`}</dd>
                  </dl>
                  {String(prepare.journal ?? '').trim() !== '' ? (
                    <>
                      <p className="t-sub">{typo`Fin du journal technique. Chemins personnels, clés et adresses e-mail en sont retirés.`}</p>
                      <pre className="console journal-rapport defile selectionnable" role="region" aria-label="Journal technique joint" tabIndex={0}>{prepare.journal}</pre>
                    </>
                  ) : (
                    <p className="t-sub">Aucun journal technique joint.</p>
                  )}
                  <div>
                    <button type="button" className="btn texte petit" onClick={() => setExact((x) => !x)}>
                      {exact ? 'Masquer le contenu exact' : 'Voir le contenu exact'}
                    </button>
                  </div>
                  {exact && (
                    <pre className="console defile selectionnable" role="region" aria-label="Contenu exact du rapport" tabIndex={0}>{JSON.stringify(record, null, 2)}</pre>
                  )}
                </>
              )}
            </div>
            {notice && (
              <div className="bandeau vigilance" role="status">
                <Icone nom="info" />
                <div className="corps">{notice}</div>
              </div>
            )}
            {erreur && (
              <div className="bandeau erreur" role="alert">
                <Icone nom="circle-alert" />
                <div className="corps selectionnable">{erreur}</div>
              </div>
            )}
            <div className="rangee-btn egale pied-dialogue">
              <button type="button" className="btn secondaire" disabled={phase === 'encours'} onClick={fermer}>Annuler</button>
              <button type="button" className="btn principal" disabled={!peutEnvoyer(prepare, description, phase)} onClick={envoyer}>
                {phase === 'encours' ? 'Envoi…' : 'Envoyer le rapport'}
              </button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
