import { useRef, useState } from 'react';
import { texteErreur } from '../client.js';
import { useFocusRemplacant } from '../composants/focus.js';
import { Icone } from '../composants/Icone.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { typo, typographie } from '../texte/typographie.js';
import { useAmenerEnVue } from './enVue.js';
import { ligneServeur, paramsServeur, peutConnecter, peutConnecterDirect } from './serveur.js';

// The linked server in one paragraph; nothing in local mode.
export function LigneServeur({ connexion }) {
  const ligne = ligneServeur(connexion);
  if (!ligne) return null;
  return (
    <p className="t-sub ligne-serveur">
      {typographie(ligne.texte)}
      {ligne.trousseau && (
        <>
          <br />
          {typographie(ligne.trousseau)}
        </>
      )}
    </p>
  );
}

// Links the application to the agent on a server: over SSH, or directly to its API.
// A password or pass-phrase field asked for by the connection, with its help line, which
// reads as an error once the server has refused what was typed.
// `essai` counts the answers received: a refusal is read out again at each new one.
function ChampSecret({ ref, id, libelle, valeur, changer, surTouche, refuse, essai, aideSelectionnable = false, children }) {
  const classes = ['aide', refuse && 'erreur', aideSelectionnable && 'selectionnable'].filter(Boolean).join(' ');
  return (
    <div className="champ en-vue" ref={ref}>
      <label htmlFor={id}>{libelle}</label>
      {/* eslint-disable-next-line jsx-a11y/no-autofocus */}
      <input
        id={id}
        className="saisie"
        type="password"
        autoFocus
        autoComplete="off"
        aria-invalid={refuse ? 'true' : undefined}
        aria-describedby={`${id}-aide`}
        value={valeur}
        onChange={(e) => changer(e.target.value)}
        onKeyDown={surTouche}
      />
      <span key={refuse ? `refus-${essai}` : 'aide'} id={`${id}-aide`} className={classes} role={refuse ? 'alert' : undefined}>{children}</span>
    </div>
  );
}

export function FormulaireServeur({ surConnecte }) {
  const { p, etat, reduire } = useKelo();
  const connexion = etat.connexion ?? {};
  const [adresse, setAdresse] = useState(connexion.mode === 'ssh' ? (connexion.libelle ?? '') : '');
  const [code, setCode] = useState('');
  const [sansCode, setSansCode] = useState(false);
  const [obstacle, setObstacle] = useState(null);
  const [essai, setEssai] = useState(0);
  const [motDePasse, setMotDePasse] = useState('');
  const [phrase, setPhrase] = useState('');
  const [empreinte, setEmpreinte] = useState(null);
  const [occupe, setOccupe] = useState(false);
  const [erreur, setErreur] = useState(null);
  const [urlDirecte, setUrlDirecte] = useState(connexion.mode === 'direct' ? (connexion.libelle ?? '') : '');
  const [cleDirecte, setCleDirecte] = useState('');
  // An obstacle or an error shows below the fields, often out of view: each new one is brought there.
  const codeRef = useRef(null);
  const avecCodeRef = useRef(null);
  // The control that takes the place of the one just pressed: the banner's button, or the code field.
  useFocusRemplacant(sansCode, () => (sansCode ? avecCodeRef.current : codeRef.current));
  const obstacleRef = useAmenerEnVue(obstacle, reduire);
  const erreurRef = useAmenerEnVue(erreur, reduire);

  const connecter = async (surcharges = {}) => {
    setOccupe(true);
    setErreur(null);
    try {
      const r = await p.connecterServeur(paramsServeur({ adresse, code, sansCode, motDePasse, phrase, obstacle, empreinte }, surcharges));
      if (r?.etape === 'connecte') {
        setObstacle(null);
        surConnecte?.(r.etat);
      } else if (r?.etape === 'obstacle') {
        setObstacle(r.obstacle);
        setEssai((n) => n + 1);
      }
    } catch (e) {
      setErreur(texteErreur(e));
    } finally {
      setOccupe(false);
    }
  };

  const connecterDirect = async () => {
    setOccupe(true);
    setErreur(null);
    try {
      const r = await p.connecterServeurDirect(urlDirecte, cleDirecte);
      if (r?.etape === 'connecte') surConnecte?.(r.etat);
    } catch (e) {
      setErreur(texteErreur(e));
    } finally {
      setOccupe(false);
    }
  };

  const confirmer = () => {
    const e = obstacle.empreinte;
    setEmpreinte(e);
    setObstacle(null);
    connecter({ empreinteConfirmee: e });
  };

  const entree = (valeur) => (e) => {
    if (e.key === 'Enter' && valeur !== '') {
      e.preventDefault();
      connecter();
    }
  };

  return (
    <div className="colonne formulaire-serveur">
      <div className="champ">
        <label htmlFor="serveur-adresse">Adresse SSH du serveur</label>
        <input
          id="serveur-adresse"
          className="saisie"
          spellCheck={false}
          autoComplete="off"
          autoCapitalize="off"
          disabled={occupe}
          placeholder="vous@mon-serveur.example"
          aria-describedby="serveur-adresse-aide"
          value={adresse}
          onChange={(e) => {
            setAdresse(e.target.value);
            // A password typed for one server is never offered to another.
            setMotDePasse('');
          }}
        />
        <span className="aide" id="serveur-adresse-aide">{typo`Celle de votre connexion SSH habituelle. Votre clé SSH sert d’abord ; sinon, le mot de passe vous sera demandé.`}</span>
      </div>
      {sansCode ? (
        <div className="bandeau">
          <Icone nom="terminal" />
          <div className="corps">
            <span>{typo`D’accord : je lancerai « kelo appairer » sur le serveur moi-même, par la connexion SSH.`}</span>
            <div>
              <button type="button" className="btn texte petit" ref={avecCodeRef} onClick={() => setSansCode(false)}>J’ai un code, finalement</button>
            </div>
          </div>
        </div>
      ) : (
        <div className="champ">
          <label htmlFor="serveur-code">Code d’appairage</label>
          <textarea
            id="serveur-code"
            ref={codeRef}
            className="saisie mono zone-code"
            rows={2}
            spellCheck={false}
            disabled={occupe}
            placeholder="kelo-appairage:…"
            aria-describedby="serveur-code-aide"
            value={code}
            onChange={(e) => setCode(e.target.value)}
          />
          <span className="aide">
            <span id="serveur-code-aide">{typo`Sur le serveur, tapez « kelo appairer », puis collez le code ici. `}</span>
            <button type="button" className="btn texte petit" onClick={() => setSansCode(true)}>Je n’ai pas de code</button>
          </span>
        </div>
      )}
      {obstacle?.type === 'empreinte-a-confirmer' && (
        <div className="bandeau vigilance en-vue" role="alert" ref={obstacleRef}>
          <Icone nom="shield-check" />
          <div className="corps">
            <span className="t-fort">Première connexion à ce serveur.</span>
            <span>{typo`Son empreinte est :`}</span>
            <span className="empreinte selectionnable">{obstacle.empreinte}</span>
            <span>{typo`Pour la vérifier, sur le serveur : ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub. Si vous avez un doute, n’allez pas plus loin.`}</span>
            <div className="rangee-btn">
              <button type="button" className="btn secondaire petit" onClick={() => setObstacle(null)}>Annuler</button>
              <button type="button" className="btn principal petit" onClick={confirmer}>C’est bien mon serveur</button>
            </div>
          </div>
        </div>
      )}
      {obstacle?.type === 'mot-de-passe' && (
        <ChampSecret
          ref={obstacleRef}
          id="serveur-mdp"
          libelle={`Mot de passe de ${adresse}`}
          valeur={motDePasse}
          changer={setMotDePasse}
          surTouche={entree(motDePasse)}
          refuse={obstacle.refuse}
          essai={essai}
        >
          {obstacle.refuse
            ? typo`Mot de passe refusé : vérifiez-le.`
            : typo`Aucune de vos clés SSH n’est acceptée par ce serveur. Le mot de passe est gardé dans le trousseau de votre système.`}
        </ChampSecret>
      )}
      {obstacle?.type === 'phrase-de-passe' && (
        <ChampSecret
          ref={obstacleRef}
          id="serveur-phrase"
          libelle="Phrase de passe de votre clé SSH"
          valeur={phrase}
          changer={setPhrase}
          surTouche={entree(phrase)}
          refuse={obstacle.refusee}
          essai={essai}
          aideSelectionnable
        >
          {obstacle.refusee ? typo`Phrase de passe refusée : vérifiez-la.` : obstacle.cle}
        </ChampSecret>
      )}
      {erreur && (
        <div className="bandeau erreur en-vue" role="alert" ref={erreurRef}>
          <Icone nom="circle-alert" />
          <div className="corps selectionnable">{erreur}</div>
        </div>
      )}
      {obstacle?.type !== 'empreinte-a-confirmer' && (
        <div className="rangee-btn">
          <button type="button" className="btn principal" disabled={!peutConnecter({ adresse, code, sansCode, occupe })} onClick={() => connecter()}>
            {occupe ? 'Connexion…' : 'Se connecter'}
          </button>
        </div>
      )}
      <details className="options-avancees">
        <summary>Option avancée : adresse directe (VPN, Tailscale)</summary>
        <div className="colonne">
          <p className="t-sub">{typo`Si l’API de Kelo est joignable sur votre réseau privé. En http, seulement vers une adresse privée : la clé y circule en clair.`}</p>
          <div className="champ">
            <label htmlFor="serveur-url">Adresse de l’API</label>
            <input
              id="serveur-url"
              className="saisie"
              spellCheck={false}
              autoComplete="off"
              placeholder="http://10.0.0.1:8642"
              value={urlDirecte}
              onChange={(e) => setUrlDirecte(e.target.value)}
            />
          </div>
          <div className="champ">
            <label htmlFor="serveur-cle">Clé de l’API</label>
            <input
              id="serveur-cle"
              className="saisie"
              type="password"
              autoComplete="off"
              value={cleDirecte}
              onChange={(e) => setCleDirecte(e.target.value)}
            />
          </div>
          <div className="rangee-btn">
            <button
              type="button"
              className="btn secondaire"
              disabled={!peutConnecterDirect({ urlDirecte, cleDirecte, occupe })}
              onClick={connecterDirect}
            >
              Se connecter à cette adresse
            </button>
          </div>
        </div>
      </details>
    </div>
  );
}
