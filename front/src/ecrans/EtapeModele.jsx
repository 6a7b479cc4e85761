import { useState } from 'react';
import { texteErreur } from '../client.js';
import { arretRadio, surToucheRadio } from '../composants/focus.js';
import { Icone } from '../composants/Icone.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { typo, typographie } from '../texte/typographie.js';
import { useAmenerEnVue } from './enVue.js';
import { CARTES, boutonModele, choisirModele, configModele, identiteCarte } from './modele.js';

// Which AI service the agent thinks with: key check, model list, save.
export function EtapeModele({ surSuite }) {
  const { p, rafraichir, toast, reduire } = useKelo();
  const [carte, setCarte] = useState(CARTES[0]);
  const [cle, setCle] = useState('');
  const [enClair, setEnClair] = useState(false);
  const [adresse, setAdresse] = useState(CARTES[0].baseUrl);
  const [modele, setModele] = useState(CARTES[0].suggestions[0] ?? '');
  const [modeles, setModeles] = useState([]);
  const [resultat, setResultat] = useState(null);
  const [occupe, setOccupe] = useState(false);
  // Each result appears under the fields, often below what is in view.
  const resultatRef = useAmenerEnVue(resultat, reduire);

  const choisir = (c) => {
    setCarte(c);
    setAdresse(c.baseUrl ?? '');
    setResultat(null);
    setModeles([]);
    setModele(c.suggestions[0] ?? '');
  };

  const verifier = async () => {
    setOccupe(true);
    setResultat(null);
    try {
      const r = await p.verifierModele(configModele(carte, { modele, adresse, cle }));
      setResultat({ ok: Boolean(r?.ok), message: r?.message ?? '' });
      if (r?.ok && Array.isArray(r.modeles) && r.modeles.length > 0) {
        setModeles(r.modeles);
        const tape = modele.trim();
        if (tape === '' || !r.modeles.includes(tape)) setModele(choisirModele(carte, r.modeles));
      }
    } catch (e) {
      setResultat({ ok: false, message: texteErreur(e) });
    } finally {
      setOccupe(false);
    }
  };

  const enregistrer = async () => {
    if (modele.trim() === '') {
      setResultat({ ok: false, message: 'Choisissez un modèle dans la liste.' });
      return;
    }
    setOccupe(true);
    try {
      await p.enregistrerModele(configModele(carte, { modele, adresse, cle }));
      await rafraichir();
      surSuite?.();
    } catch (e) {
      toast(texteErreur(e), true);
    } finally {
      setOccupe(false);
    }
  };

  const verifie = resultat?.ok === true;
  const bouton = boutonModele(carte, { adresse, cle, verifie, occupe });
  const afficherCle = carte.cleRequise || carte.baseUrlModifiable;

  return (
    <div className="colonne etape-modele">
      <h1 className="t-titre1">Avec quel service d’IA dois-je réfléchir ?</h1>
      <p className="t-lead">{typo`Votre clé reste sur cet ordinateur, dans le dossier de Kelo. Vous payez le service directement : je n’ajoute aucun frais.`}</p>
      <div className="fournisseurs choix" role="radiogroup" aria-label="Service d’IA" onKeyDown={surToucheRadio}>
        {CARTES.map((c) => (
          <button
            key={identiteCarte(c)}
            type="button"
            role="radio"
            className="radio fournisseur"
            aria-checked={identiteCarte(c) === identiteCarte(carte)}
            tabIndex={arretRadio(identiteCarte(c) === identiteCarte(carte))}
            onClick={() => choisir(c)}
          >
            <span className="corps">
              <span className="nom t-fort">
                {c.nom}
                {c.recommande && <span className="pastille kelo">Conseillé</span>}
                {c.local && <Icone nom="laptop" taille={16} />}
              </span>
              <span className="desc t-sub">{typographie(c.description)}</span>
            </span>
          </button>
        ))}
      </div>
      {carte.baseUrlModifiable && (
        <div className="champ">
          <label htmlFor="modele-adresse">Adresse du service</label>
          <input
            id="modele-adresse"
            className="saisie mono"
            spellCheck={false}
            autoComplete="off"
            placeholder="http://127.0.0.1:11434/v1"
            value={adresse}
            onChange={(e) => {
              setAdresse(e.target.value);
              setResultat(null);
            }}
          />
        </div>
      )}
      {afficherCle && (
        <div className="champ">
          <label htmlFor="modele-cle">{carte.cleRequise ? 'Clé d’accès' : 'Clé d’accès (facultative)'}</label>
          <div className="saisie-groupe">
            <input
              id="modele-cle"
              className="saisie mono"
              type={enClair ? 'text' : 'password'}
              spellCheck={false}
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              placeholder={carte.prefixeCle ? `${carte.prefixeCle}…` : ''}
              aria-invalid={resultat && !resultat.ok ? 'true' : undefined}
              aria-describedby={resultat ? 'modele-resultat' : undefined}
              value={cle}
              onChange={(e) => {
                setCle(e.target.value);
                setResultat(null);
              }}
            />
            <button
              type="button"
              className="icone-btn"
              aria-label={enClair ? 'Masquer la clé' : 'Afficher la clé'}
              onClick={() => setEnClair((x) => !x)}
            >
              <Icone nom={enClair ? 'eye-off' : 'eye'} />
            </button>
          </div>
          {carte.lienCle && (
            <span className="aide">
              {typo`Pas encore de clé ? `}
              <a
                href={carte.lienCle}
                onClick={(e) => {
                  e.preventDefault();
                  p.ouvrir('lien', carte.lienCle).catch(() => {});
                }}
              >
                {`Créer une clé chez ${carte.nom}`}
              </a>
            </span>
          )}
        </div>
      )}
      <div className="champ">
        <label htmlFor="modele-modele">Modèle</label>
        {modeles.length > 0 ? (
          <select id="modele-modele" className="saisie mono" value={modele} onChange={(e) => setModele(e.target.value)}>
            {!modeles.includes(modele) && <option value={modele}>{modele}</option>}
            {modeles.map((m) => <option key={m} value={m}>{m}</option>)}
          </select>
        ) : (
          <input
            id="modele-modele"
            className="saisie mono"
            spellCheck={false}
            autoComplete="off"
            placeholder="Je propose la liste après vérification de la clé"
            value={modele}
            onChange={(e) => setModele(e.target.value)}
          />
        )}
      </div>
      {resultat && (
        <div className={resultat.ok ? 'bandeau en-vue' : 'bandeau erreur en-vue'} role="status" id="modele-resultat" ref={resultatRef}>
          <Icone nom={resultat.ok ? 'circle-check' : 'circle-alert'} />
          <div className="corps selectionnable">{resultat.message}</div>
        </div>
      )}
      <div className="rangee-btn actions-etape">
        {/* Busy, it keeps the focus it has: it only says so, where a disabled button would drop it. */}
        <button
          type="button"
          className="btn principal grand"
          disabled={bouton.desactive && !occupe}
          aria-disabled={occupe ? 'true' : undefined}
          onClick={() => {
            if (!occupe) (verifie ? enregistrer : verifier)();
          }}
        >
          {bouton.libelle}
        </button>
      </div>
    </div>
  );
}
