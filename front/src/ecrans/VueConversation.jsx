import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { texteErreur } from '../client.js';
import { useFocusRemplacant } from '../composants/focus.js';
import { Icone } from '../composants/Icone.jsx';
import { Logo } from '../composants/Logo.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { rendreTexteRiche } from '../markdown/TexteRiche.jsx';
import {
  ajouterErreur, ajouterMessageUtilisateur, chargerConversation, noeudsRepos, ouvrirTache, texteEtatTache,
} from '../stores/depot.js';
import { useDepot } from '../stores/useMagasin.js';
import { typo, typographie } from '../texte/typographie.js';
import { BandeauPasserelle } from './BandeauPasserelle.jsx';
import { CarteAccord } from './CarteAccord.jsx';
import { attenteVisible, filVide, peutEnvoyer, presDuBas, sessionPour, tacheDeConversation, texteSaisie } from './conversation.js';
import { useAmenerEnVue } from './enVue.js';
import { BoutonLire } from './emplacements.jsx';
import { SUGGESTIONS, estActive, estTemporaire, etatAccueil, lueurTache, passerellePrete } from './fenetre.js';
import { GroupeActivites } from './GroupeActivites.jsx';
import { VueLentille } from './VueLentille.jsx';

// A long thread is drawn from its end, a slice at a time as the user scrolls up.
export const TRANCHE = 15;
const MARGE_ACCUEIL = { bottom: 110 };

const MessageKelo = memo(function MessageKelo({ element, surLien }) {
  if (element.enCours && element.texte.trim() === '') return null;
  return (
    <div className="msg-kelo">
      <span className="avatar-kelo"><Logo cle="symbol-small" hauteur={13} /></span>
      <div className="contenu">
        {rendreTexteRiche(element.texte, surLien, element.enCours)}
        {!element.enCours && (
          <div className="actions-msg"><BoutonLire texte={element.texte} genre="reponse" id={element.id} /></div>
        )}
      </div>
    </div>
  );
});

const Element = memo(function Element({ element, accord, surLien }) {
  switch (element.type) {
    case 'moi': return <div className="msg-moi selectionnable">{element.texte}</div>;
    case 'kelo': return <MessageKelo element={element} surLien={surLien} />;
    case 'activites': return <GroupeActivites element={element} />;
    case 'accord': return accord ? <CarteAccord accord={accord} /> : null;
    case 'erreur':
      return (
        <div className="erreur-carte" role="alert">
          <Icone nom="circle-alert" taille={18} />
          <span className="selectionnable">{typographie(element.texte)}</span>
        </div>
      );
    case 'info': return <p className="t-sub">{typographie(element.texte)}</p>;
    default: return null;
  }
});

// The thread goes in boxes of TRANCHE elements, cut at fixed places from its start, so adding
// older ones above or text to the last answer redraws and lays out one or two boxes, not all the
// thousands of elements of a long thread. A box redraws only when one of its elements (or the
// approval one of them shows) changed.
const Tranche = memo(function Tranche({ elements, parId, surLien }) {
  return (
    <div className="tranche">
      {elements.map((el) => (
        <Element key={el.id} element={el} accord={el.type === 'accord' ? parId.get(el.accordId) : undefined} surLien={surLien} />
      ))}
    </div>
  );
}, (avant, apres) => avant.surLien === apres.surLien
  && avant.elements.length === apres.elements.length
  && avant.elements.every((el, i) => el === apres.elements[i]
    && (el.type !== 'accord' || avant.parId.get(el.accordId) === apres.parId.get(el.accordId))));

// The last `limite` elements of the thread, cut into boxes at multiples of TRANCHE.
export function tranchesVisibles(fil, limite) {
  const tranches = [];
  const debut = Math.max(0, fil.length - limite);
  for (let a = debut; a < fil.length; a = (Math.floor(a / TRANCHE) + 1) * TRANCHE) {
    const b = Math.min(fil.length, (Math.floor(a / TRANCHE) + 1) * TRANCHE);
    tranches.push({ cle: Math.floor(a / TRANCHE), elements: fil.slice(a, b) });
  }
  return tranches;
}

function Accueil({ surSuggestion }) {
  const { etat, reduire, sombre } = useKelo();
  const prete = passerellePrete(etat);
  const s = etatAccueil(etat);
  const noeuds = useMemo(noeudsRepos, []);
  // Under the lens and the chips the banner starts below the fold of a small window: it is
  // brought into view when it appears and whenever the gateway's state changes its content.
  const bandeauRef = useAmenerEnVue(prete ? null : (etat.passerelle?.statut ?? 'inconnu'), reduire);
  return (
    <div className="vide">
      <VueLentille
        variante="hero"
        hauteur={320}
        noeuds={noeuds}
        phase="rest"
        marge={MARGE_ACCUEIL}
        reduireAnimations={reduire}
        sombre={sombre}
        statut={<><span className={s.repos ? 'vif-lueur repos' : 'vif-lueur'} /> {s.texte}</>}
        dessus={(
          <>
            <p className="t-lead">Bonjour,</p>
            <p className="t-titre1">{typo`Que puis-je faire pour vous ?`}</p>
          </>
        )}
      />
      <div className="puces">
        {SUGGESTIONS.map((t) => (
          <button key={t} type="button" className="puce" disabled={!prete} onClick={() => surSuggestion(t)}>{typographie(t)}</button>
        ))}
      </div>
      {!prete && <BandeauPasserelle ref={bandeauRef} />}
    </div>
  );
}

function LentilleConversation({ tache, deplie, surDeplier }) {
  const { reduire, sombre } = useKelo();
  const etatTexte = typographie(texteEtatTache(tache));
  // Folding or unfolding replaces the control pressed: the focus goes to the one in its place.
  useFocusRemplacant(deplie, () => document.querySelector(
    deplie ? '.conversation .zone-lentille .actions-lentille button' : '.conversation > .barre-activite',
  ));
  if (!deplie) {
    return (
      <VueLentille
        variante="bar"
        noeuds={tache.noeuds}
        phase={tache.phase}
        reduireAnimations={reduire}
        sombre={sombre}
        description={`${etatTexte}. Déplier la Lentille`}
        surClic={() => surDeplier(true)}
      />
    );
  }
  const lueur = lueurTache(tache);
  return (
    <div className="zone-lentille">
      <VueLentille
        variante="hero"
        hauteur={300}
        noeuds={tache.noeuds}
        phase={tache.phase}
        reduireAnimations={reduire}
        sombre={sombre}
        description={`La Lentille : ${etatTexte}`}
        statut={<><span className={lueur ? `vif-lueur ${lueur}` : 'vif-lueur'} /> {etatTexte}</>}
        actions={(
          <button type="button" className="icone-btn" aria-label="Replier la Lentille" onClick={() => surDeplier(false)}>
            <Icone nom="chevron-up" />
          </button>
        )}
      />
    </div>
  );
}

// The page "conversation": the thread of the open conversation, the input box, the run's controls.
export function VueConversation({ surPage, titre, surSupprimer }) {
  const { p, etat, toast, reduire } = useKelo();
  const courant = useDepot((d) => d.courant);
  const fil = useDepot((d) => d.fils[d.courant]);
  const tache = useDepot((d) => tacheDeConversation(d.taches, d.courant));
  const accords = useDepot((d) => d.accords);
  const prete = passerellePrete(etat);
  const active = estActive(tache);
  const vide = filVide(fil);

  const [texte, setTexte] = useState('');
  const [deplie, setDeplie] = useState(false);
  const [limite, setLimite] = useState(TRANCHE);
  const zone = useRef(null);
  const fin = useRef(null);
  const saisie = useRef(null);
  const pres = useRef(true);
  const hauteurAvant = useRef(null);
  const envoi = useRef(false);
  const tentee = useRef(null);

  const surLien = useCallback((adresse) => {
    p.ouvrir('lien', adresse).catch((e) => toast(typographie(texteErreur(e)), true));
  }, [p, toast]);

  // History is read once per visit: a failed read is not retried until the conversation is
  // chosen again or the gateway comes back.
  useEffect(() => {
    if (!prete) tentee.current = null;
  }, [prete]);
  const absent = fil === undefined;
  // A request sent before the history came back would start a run in the thread, which the
  // history then no longer fills, and a thread in the store is not read again: the user would
  // see only the new exchange. Nothing is sent while the conversation is being read (the text
  // stays in the box).
  const [enLecture, setEnLecture] = useState(null);
  const lecture = absent && enLecture === courant;
  useEffect(() => {
    if (!prete || estTemporaire(courant) || !absent || tentee.current === courant) return;
    tentee.current = courant;
    setEnLecture(courant);
    p.messages(courant)
      .then((messages) => chargerConversation(courant, messages))
      .catch((e) => toast(typographie(texteErreur(e)), true))
      .finally(() => setEnLecture((cle) => (cle === courant ? null : cle)));
  }, [prete, courant, absent, p, toast]);
  useEffect(() => {
    if (tentee.current !== courant) tentee.current = null;
    setLimite(TRANCHE);
    pres.current = true;
  }, [courant]);

  const defilerFin = useCallback((doux) => {
    fin.current?.scrollIntoView?.({ block: 'end', behavior: doux && !reduire ? 'smooth' : 'auto' });
  }, [reduire]);

  useLayoutEffect(() => {
    const z = zone.current;
    if (z && hauteurAvant.current !== null) {
      z.scrollTop += z.scrollHeight - hauteurAvant.current;
      hauteurAvant.current = null;
    }
  }, [limite]);
  // Slices of short messages on a tall window may not fill the view, leaving nothing to scroll
  // up with: older ones are added until the thread is long enough to scroll.
  useLayoutEffect(() => {
    const z = zone.current;
    if (z && fil && limite < fil.length && hauteurAvant.current === null && z.scrollHeight - z.clientHeight < 400) {
      hauteurAvant.current = z.scrollHeight;
      setLimite((l) => l + TRANCHE);
    }
  }, [limite, fil]);

  // At most once a frame: a streamed answer changes the thread many times between two frames,
  // and each scroll asks for a layout of the whole thread. A thread just opened goes straight
  // to its end; one that grows while shown slides there (a slide started on opening would be
  // cut short by the user's first scroll and leave the view at the top of its last slice).
  const defilementPrevu = useRef(0);
  const montre = useRef(null);
  const sautPrevu = useRef(false);
  useEffect(() => {
    if (!pres.current) return;
    // An opening among the changes of a frame makes that frame's scroll a jump.
    sautPrevu.current ||= montre.current !== courant;
    montre.current = vide ? null : courant;
    if (defilementPrevu.current) return;
    defilementPrevu.current = requestAnimationFrame(() => {
      defilementPrevu.current = 0;
      const saut = sautPrevu.current;
      sautPrevu.current = false;
      defilerFin(!saut);
    });
  }, [fil, courant, vide, defilerFin]);
  useEffect(() => () => cancelAnimationFrame(defilementPrevu.current), []);

  const statut = tache?.statut;
  useEffect(() => {
    if (statut !== 'attente') return undefined;
    setDeplie(false);
    const minuteur = setTimeout(() => defilerFin(true), 60);
    return () => clearTimeout(minuteur);
  }, [statut, defilerFin]);

  useLayoutEffect(() => {
    const s = saisie.current;
    if (!s) return;
    s.style.height = 'auto';
    s.style.height = `${Math.min(220, s.scrollHeight)}px`;
  }, [texte]);

  const surDefilement = (e) => {
    const z = e.currentTarget;
    pres.current = presDuBas(z);
    if (fil && z.scrollTop < 400 && limite < fil.length && hauteurAvant.current === null) {
      hauteurAvant.current = z.scrollHeight;
      setLimite((l) => l + TRANCHE);
    }
  };

  const envoyerDemande = async () => {
    const demande = texte.trim();
    if (envoi.current || lecture || !peutEnvoyer(demande, tache, prete)) return;
    envoi.current = true;
    setTexte('');
    pres.current = true;
    const cle = ajouterMessageUtilisateur(demande);
    try {
      const r = await p.envoyer(sessionPour(cle), demande);
      ouvrirTache(cle, r.runId, r.sessionId);
    } catch (e) {
      ajouterErreur(cle, typo`Je n’ai pas pu transmettre votre demande : ${texteErreur(e)}`);
    } finally {
      envoi.current = false;
    }
  };

  const arreter = () => {
    if (!tache) return;
    p.arreterTache(tache.runId).catch((e) => toast(typographie(texteErreur(e)), true));
  };

  const parId = useMemo(() => new Map(accords.map((a) => [a.id, a])), [accords]);
  const tranches = vide ? [] : tranchesVisibles(fil, limite);

  return (
    <section className="conversation">
      <header className="entete" data-kelo-glisser="">
        <h1 className="t-titre3 titre-conversation">{vide ? 'Nouvelle conversation' : typographie(titre || 'Conversation')}</h1>
        {active && (
          <button type="button" className="btn secondaire petit" onClick={arreter}>
            <Icone nom="square" taille={16} />
            Arrêter
          </button>
        )}
        <button type="button" className="icone-btn" aria-label="Ouvrir la Lentille" title="Ouvrir la Lentille" onClick={() => surPage('lentille')}>
          <Icone nom="network" />
        </button>
        {!vide && !active && !estTemporaire(courant) && (
          <button type="button" className="icone-btn" aria-label="Supprimer la conversation" title="Supprimer la conversation" onClick={surSupprimer}>
            <Icone nom="trash-2" />
          </button>
        )}
      </header>
      {!vide && tache && <LentilleConversation tache={tache} deplie={deplie} surDeplier={setDeplie} />}
      <div className="fil defile" ref={zone} onScroll={surDefilement} aria-busy={lecture || undefined}>
        {vide ? (
          <Accueil surSuggestion={(t) => {
            setTexte(t);
            saisie.current?.focus();
          }}
          />
        ) : (
          <div className="fil-interieur">
            {tranches.map((t) => <Tranche key={t.cle} elements={t.elements} parId={parId} surLien={surLien} />)}
            {attenteVisible(fil, tache) && (
              <div className="msg-kelo attente-kelo">
                <span className="indicateur" aria-hidden="true"><span /><span /><span /></span>
                <span className="t-sub">{typographie(texteEtatTache(tache))}</span>
              </div>
            )}
            <div ref={fin} />
          </div>
        )}
      </div>
      <div className="compositeur">
        {!vide && !prete && <BandeauPasserelle />}
        <div className="cadre">
          <textarea
            ref={saisie}
            rows={1}
            aria-label="Votre demande"
            placeholder={texteSaisie(prete, active)}
            disabled={!prete}
            value={texte}
            onChange={(e) => setTexte(e.target.value)}
            onKeyDown={(e) => {
              // WebKit ends the composition before the Enter that confirms it, which then
              // reads as not composing but keeps the input method's key code.
              const composition = e.nativeEvent.isComposing || e.nativeEvent.keyCode === 229;
              if (e.key === 'Enter' && !e.shiftKey && !composition) {
                e.preventDefault();
                envoyerDemande();
              }
            }}
          />
          <div className="actions-saisie">
            {active ? (
              <button type="button" className="envoyer" aria-label="Arrêter la tâche" title="Arrêter la tâche" onClick={arreter}>
                <Icone nom="square" taille={16} />
              </button>
            ) : (
              <button type="button" className="envoyer" aria-label="Envoyer" title="Envoyer" disabled={texte.trim() === '' || !prete || lecture} onClick={envoyerDemande}>
                <Icone nom="arrow-up" />
              </button>
            )}
          </div>
        </div>
        <p className="note">Kelo vous demande votre accord avant toute action sensible.</p>
      </div>
    </section>
  );
}
