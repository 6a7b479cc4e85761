import { useEffect, useMemo, useRef, useState } from 'react';
import { texteErreur } from '../client.js';
import { arretRadio, surToucheRadio, useFocusRemplacant } from '../composants/focus.js';
import { Icone } from '../composants/Icone.jsx';
import { Logo } from '../composants/Logo.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { typo, typographie } from '../texte/typographie.js';
import { EcranInstallation } from './EcranInstallation.jsx';
import { EtapeModele } from './EtapeModele.jsx';
import { FormulaireServeur, LigneServeur } from './FormulaireServeur.jsx';
import { CLE_MODE_ACCORDS } from './installation.js';
import { chronologieBienvenue, etapeAffichee, etapesParcours, imageFinale, retourPermis } from './parcours.js';
import { VueLentille } from './VueLentille.jsx';

function Pagination({ total, courant, className = 'pagination' }) {
  return (
    <div className={className} role="img" aria-label={`Étape ${courant + 1} sur ${total}`}>
      {Array.from({ length: total }, (_, i) => <span key={i} className={i === courant ? 'on' : undefined} />)}
    </div>
  );
}

function Bienvenue({ surSuite, pagination }) {
  const { reduire } = useKelo();
  const [image, setImage] = useState(() => (reduire ? imageFinale() : chronologieBienvenue()[0]));
  const imageRef = useRef(image);
  imageRef.current = image;
  useEffect(() => {
    if (reduire) {
      setImage(imageFinale());
      return undefined;
    }
    // Counted from now, starting from the picture shown.
    const depuis = chronologieBienvenue().filter((im) => im.t > 0 && im.noeuds.length >= imageRef.current.noeuds.length);
    const minuteurs = depuis.map((im) => setTimeout(() => setImage(im), im.t));
    return () => minuteurs.forEach(clearTimeout);
  }, [reduire]);
  return (
    <main className="parcours nuit bienvenue" data-kelo-glisser="">
      <VueLentille
        noeuds={image.noeuds}
        phase={image.phase}
        variante="hero"
        etiquettes="all"
        marge={{ top: 20, left: 40, right: 40, bottom: 250 }}
        description="Le graphe de Kelo s’allume : le noyau et son équipe d’agents."
      />
      <div className="texte-bienvenue">
        <h1 className="t-display">Bonjour,<br />je suis Kelo.</h1>
        <p className="t-lead">{typo`Je prépare un plan, mon équipe s’en occupe. Vous gardez toujours la main.`}</p>
        {/* eslint-disable-next-line jsx-a11y/no-autofocus */}
        <button type="button" className="btn lin grand" autoFocus onClick={surSuite}>Faire connaissance</button>
      </div>
      {pagination}
    </main>
  );
}

function Engagement({ icone, humain, titre, texte }) {
  return (
    <li className="engagement">
      <span className={humain ? 'tuile humain' : 'tuile'}><Icone nom={icone} /></span>
      <span className="corps">
        <span className="t-fort">{titre}</span>
        <span className="t-sub">{typographie(texte)}</span>
      </span>
    </li>
  );
}

function Radio({ coche, titre, texte, surChoisir }) {
  return (
    <button type="button" role="radio" className="radio" aria-checked={coche} tabIndex={arretRadio(coche)} onClick={surChoisir}>
      <span className="corps">
        <span className="t-fort">{titre}</span>
        <span className="t-sub">{typographie(texte)}</span>
      </span>
    </button>
  );
}

function EtapeOu({ surChoix }) {
  const { etat } = useKelo();
  const distant = etat.connexion?.mode !== 'local';
  const [serveur, setServeur] = useState(distant);
  const [connecte, setConnecte] = useState(distant);
  return (
    <>
      <h1 className="t-titre1">{typo`Où tourne Kelo ?`}</h1>
      <p className="t-lead">{typo`Sur cet ordinateur, ou sur un serveur à vous qui reste allumé : vos tâches continuent quand l’ordinateur dort.`}</p>
      <div className="choix" role="radiogroup" aria-label="Où tourne Kelo" onKeyDown={surToucheRadio}>
        <Radio coche={!serveur} titre="Kelo sur cet ordinateur" texte="Je l’installe ici, dans votre dossier personnel. Le plus simple pour commencer." surChoisir={() => setServeur(false)} />
        <Radio coche={serveur} titre="Kelo sur un serveur" texte="Votre Kelo tourne déjà sur un serveur : je m’y connecte par SSH, sans ouvrir de port." surChoisir={() => setServeur(true)} />
      </div>
      {serveur && !connecte && (
        <div className="carte rembourree"><FormulaireServeur surConnecte={() => setConnecte(true)} /></div>
      )}
      {serveur && connecte && (
        <div className="bandeau">
          <Icone nom="circle-check" />
          <div className="corps">
            <span>Connecté à Kelo sur votre serveur.</span>
            <LigneServeur connexion={etat.connexion} />
          </div>
        </div>
      )}
      <div className="rangee-btn actions-etape">
        <button type="button" className="btn principal grand" disabled={serveur && !connecte} onClick={() => surChoix(serveur)}>Continuer</button>
      </div>
    </>
  );
}

function EtapeControle({ surSuite }) {
  const { p, etat, toast } = useKelo();
  const distant = etat.connexion?.mode !== 'local';
  const [mode, setMode] = useState(etat.modeAccords === 'smart' ? 'smart' : 'manual');
  const continuer = async () => {
    if (!distant) {
      if (etat.installe) {
        await p.ecrireModeAccords(mode).catch((e) => toast(texteErreur(e), true));
      } else {
        try {
          globalThis.sessionStorage?.setItem(CLE_MODE_ACCORDS, mode);
        } catch {
          // The agent then keeps its own default.
        }
      }
    }
    surSuite();
  };
  return (
    <>
      <h1 className="t-titre1">Vous gardez le contrôle</h1>
      <ul className="engagements">
        <Engagement icone="eye" titre="Je vous montre ce que je fais." texte="La Lentille et le journal suivent chaque étape, en direct." />
        <Engagement icone="hand" humain titre="Je vous demande votre accord avant toute action sensible." texte="Supprimer, envoyer, installer, exécuter une commande risquée : rien sans vous." />
        <Engagement icone="lock" titre="Tout reste sur votre ordinateur." texte="Conversations, mémoire et clés sont stockées chez vous." />
      </ul>
      {distant ? (
        <p className="t-sub">{typo`Sur votre serveur, Kelo applique son propre réglage d’accord (kelo config set approvals.mode).`}</p>
      ) : (
        <>
          <h2 className="t-titre3">Quand me demander votre accord ?</h2>
          <div className="choix" role="radiogroup" aria-label="Quand demander votre accord" onKeyDown={surToucheRadio}>
            <Radio coche={mode === 'manual'} titre="À chaque action sensible" texte="Recommandé. Je m’arrête et j’attends votre réponse." surChoisir={() => setMode('manual')} />
            <Radio coche={mode === 'smart'} titre="Seulement en cas de doute" texte="J’évalue le risque ; je ne vous sollicite que pour ce qui est vraiment risqué." surChoisir={() => setMode('smart')} />
          </div>
          <p className="t-sub">{typo`Vous pourrez changer d’avis dans Réglages › Accords.`}</p>
        </>
      )}
      <div className="rangee-btn actions-etape">
        <button type="button" className="btn principal grand" onClick={continuer}>Continuer</button>
      </div>
    </>
  );
}

function EtapeRapports({ surSuite }) {
  const { p, rafraichir, toast } = useKelo();
  const [occupe, setOccupe] = useState(false);
  const decider = async (automatique) => {
    setOccupe(true);
    try {
      await p.deciderRapportsAutomatiques(automatique);
      await rafraichir();
    } catch (e) {
      toast(texteErreur(e), true);
    }
    surSuite();
  };
  return (
    <>
      <h1 className="t-titre1">{typo`Envoyer automatiquement les rapports d’erreur pour aider à améliorer Kelo ?`}</h1>
      <p className="t-lead">{typo`Si quelque chose échoue (installation, plantage, service de Kelo qui s’arrête), un rapport part tout seul : le problème peut être corrigé sans que vous ayez à l’écrire.`}</p>
      <ul className="engagements">
        <Engagement icone="file-text" titre="Ce qui est envoyé" texte="Votre système, l’étape en cours, le message d’erreur et la fin du journal technique, nettoyée." />
        <Engagement icone="lock" titre="Ce qui ne l’est jamais" texte="Vos conversations, vos fichiers, vos clés, vos chemins personnels, vos adresses e-mail." />
      </ul>
      <p className="t-sub">{typo`Vous pourrez changer d’avis à tout moment dans Réglages › Aide.`}</p>
      <div className="rangee-btn egale actions-etape">
        {/* eslint-disable-next-line jsx-a11y/no-autofocus */}
        <button type="button" className="btn secondaire grand" autoFocus disabled={occupe} onClick={() => decider(false)}>Non</button>
        <button type="button" className="btn principal grand" disabled={occupe} onClick={() => decider(true)}>Oui, les envoyer</button>
      </div>
    </>
  );
}

function LigneResume({ icone, humain, titre, second }) {
  return (
    <li className="ligne">
      <span className={humain ? 'tuile humain' : 'tuile'}><Icone nom={icone} /></span>
      <span className="corps">
        <span className="titre">{titre}</span>
        <span className="second selectionnable">{second}</span>
      </span>
    </li>
  );
}

function EtapePret({ surTerminer }) {
  const { p, etat, definirEtat, toast } = useKelo();
  const [occupe, setOccupe] = useState(false);
  const local = etat.connexion?.mode === 'local';
  const commencer = async () => {
    setOccupe(true);
    try {
      const statut = etat.passerelle?.statut;
      if (statut !== 'prete' && statut !== 'externe') definirEtat(await p.demarrerPasserelle());
      await surTerminer();
    } catch (e) {
      toast(texteErreur(e), true);
      setOccupe(false);
    }
  };
  return (
    <>
      <span className="marque-pret" style={{ width: 72, height: 46 }}><Logo cle="symbol-done" hauteur={46} /></span>
      <h1 className="t-titre1">Tout est prêt.</h1>
      <p className="t-lead">{typo`Je démarre en arrière-plan dès que vous ouvrez l’application. Demandez-moi ce que vous voulez : je vous montre le plan avant d’agir.`}</p>
      <ul className="carte liste resume">
        {local
          ? <LigneResume icone="cpu" titre="Modèle" second={etat.modele?.modele || typo`À choisir dans les réglages`} />
          : <LigneResume icone="server" titre="Kelo sur votre serveur" second={<LigneServeur connexion={etat.connexion} />} />}
        <LigneResume icone="hand" humain titre="Accords" second={etat.modeAccords === 'smart' ? 'Seulement en cas de doute' : 'À chaque action sensible'} />
        <LigneResume icone="folder" titre="Vos données" second={etat.keloHome} />
      </ul>
      <div className="rangee-btn actions-etape">
        {/* eslint-disable-next-line jsx-a11y/no-autofocus */}
        <button type="button" className="btn principal grand" autoFocus disabled={occupe} onClick={commencer}>
          {occupe ? 'Je démarre…' : 'Commencer'}
        </button>
      </div>
    </>
  );
}

// The first-launch journey: one question per screen, until the agent is ready.
export function Parcours({ surFin }) {
  const { etat, reglages, changerReglages } = useKelo();
  const entree = useRef(null);
  if (!entree.current) {
    entree.current = {
      parcoursTermine: Boolean(reglages.parcoursTermine),
      questionRapports: etat.rapportsAutomatiques == null,
      installe: Boolean(etat.installe),
      configure: Boolean(etat.configure),
    };
  }
  const [serveur, setServeur] = useState(() => etat.connexion?.mode !== 'local');
  const [index, setIndex] = useState(0);
  const etapes = useMemo(() => etapesParcours({ ...entree.current, serveur }), [serveur]);
  const etape = etapeAffichee(etapes, index);
  const rang = Math.min(index, etapes.length - 1);
  const suivante = () => setIndex((i) => Math.min(i + 1, etapes.length - 1));
  const terminer = async () => {
    await changerReglages({ parcoursTermine: true });
    surFin?.();
  };
  // A new step whose screen names no control to focus gives the focus to its heading.
  useFocusRemplacant(`${etape}-${rang}`, () => document.querySelector('.parcours h1'));

  if (etape === 'bienvenue') {
    return <Bienvenue surSuite={suivante} pagination={<Pagination total={etapes.length} courant={rang} className="pagination pagination-bienvenue" />} />;
  }

  let contenu;
  if (etape === 'ou') {
    contenu = (
      <EtapeOu
        surChoix={(choixServeur) => {
          setServeur(choixServeur);
          // The next step in the list as rebuilt for that answer.
          setIndex(rang + 1);
        }}
      />
    );
  } else if (etape === 'controle') contenu = <EtapeControle surSuite={suivante} />;
  else if (etape === 'rapports') contenu = <EtapeRapports surSuite={suivante} />;
  else if (etape === 'installation') contenu = <EcranInstallation surSuite={suivante} />;
  else if (etape === 'modele') contenu = <EtapeModele surSuite={suivante} />;
  else contenu = <EtapePret surTerminer={terminer} />;

  return (
    <div className="parcours">
      <div className="barre-glisser" data-kelo-glisser="" />
      <main className="contenu-parcours defile">
        <div className="colonne" key={`${etape}-${rang}`}>{contenu}</div>
      </main>
      <footer className="pied-parcours">
        <Pagination total={etapes.length} courant={rang} />
        {retourPermis(etapes, index)
          ? <button type="button" className="btn texte" onClick={() => setIndex(rang - 1)}>Retour</button>
          : <span />}
      </footer>
    </div>
  );
}
