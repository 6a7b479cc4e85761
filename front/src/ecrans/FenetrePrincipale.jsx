import { useCallback, useEffect, useRef, useState } from 'react';
import { texteErreur } from '../client.js';
import { useDialogue } from '../composants/focus.js';
import { Icone } from '../composants/Icone.jsx';
import { Logo } from '../composants/Logo.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { creerMinuteur } from '../contexte/notices.js';
import { choisirConversation, nouvelleConversation } from '../stores/depot.js';
import { useDepot } from '../stores/useMagasin.js';
import { typo, typographie } from '../texte/typographie.js';
import { BandeauMaj, ControleVoix, PageReglages, useAutomatismes } from './emplacements.jsx';
import {
  PAGES, auTravail, idOuverte, nombreAttente, nombreFinies, passerellePrete, pastilleKelo, piedLaterale, raccourci,
} from './fenetre.js';
import { Annonces } from './Annonces.jsx';
import { ListeConversations } from './ListeConversations.jsx';
import { titreConversation } from './listeConversations.js';
import { PageAccords } from './PageAccords.jsx';
import { PageJournal } from './PageJournal.jsx';
import { PageLentille } from './PageLentille.jsx';
import { VueConversation } from './VueConversation.jsx';

export const DELAI_SUPPRESSION = 8000;

function DialogueSuppression({ conversation, surAnnuler, surConfirmer }) {
  const annuler = useRef(null);
  const dialogue = useDialogue({ surEchap: surAnnuler, initial: annuler });
  return (
    <div className="voile" onMouseDown={(e) => e.target === e.currentTarget && surAnnuler()}>
      <div className="dialogue" role="dialog" aria-modal="true" aria-label="Supprimer la conversation" ref={dialogue}>
        <h2 className="t-titre2">{typo`Supprimer « ${titreConversation(conversation)} » ?`}</h2>
        <p className="t-sub">
          {typo`Les messages seront effacés de la mémoire de Kelo. Ce qu’il a déjà fait (fichiers, envois) n’est pas annulé. Vous pourrez annuler pendant quelques secondes.`}
        </p>
        <div className="rangee-btn egale">
          <button type="button" className="btn secondaire" ref={annuler} onClick={surAnnuler}>Annuler</button>
          <button type="button" className="btn danger" onClick={surConfirmer}>Supprimer</button>
        </div>
      </div>
    </div>
  );
}

export function FenetrePrincipale() {
  const { p, etat, definirEtat, toast } = useKelo();
  const [page, setPage] = useState('conversation');
  const [conversations, setConversations] = useState([]);
  const [confirmation, setConfirmation] = useState(null);
  const [masquees, setMasquees] = useState(() => new Set());
  const [revision, setRevision] = useState(0);
  const minuteurs = useRef(new Map());

  const attente = useDepot((d) => nombreAttente(d.accords));
  const travail = useDepot((d) => auTravail(d.taches));
  const finies = useDepot((d) => nombreFinies(d.taches));
  const ouverte = useDepot(idOuverte);
  const prete = passerellePrete(etat);

  useAutomatismes();

  // Started once, at opening; a later stop by the user is left alone.
  const demarre = useRef(false);
  useEffect(() => {
    if (demarre.current) return;
    demarre.current = true;
    if (etat.passerelle?.statut !== 'arretee') return;
    p.demarrerPasserelle()
      .then(definirEtat)
      .catch((e) => toast(typographie(texteErreur(e)), true));
  }, [p, etat, definirEtat, toast]);

  // Only the latest fetch may fill the list: an answer that comes back after a newer fetch is dropped.
  const demande = useRef(0);
  const rafraichirListe = useCallback(() => {
    demande.current += 1;
    const n = demande.current;
    return p.conversations()
      .then((liste) => {
        if (n === demande.current && Array.isArray(liste)) setConversations(liste);
      })
      .catch(() => {});
  }, [p]);
  useEffect(() => {
    if (prete) rafraichirListe();
  }, [prete, finies, rafraichirListe]);

  const nouvelle = useCallback(() => {
    nouvelleConversation();
    setPage('conversation');
  }, []);

  useEffect(() => {
    const touche = (e) => {
      const quoi = raccourci(e);
      if (!quoi) return;
      e.preventDefault();
      if (quoi === 'nouvelle') nouvelle();
      else setPage('reglages');
    };
    window.addEventListener('keydown', touche);
    return () => window.removeEventListener('keydown', touche);
  }, [nouvelle]);

  useEffect(() => () => {
    for (const m of minuteurs.current.values()) m.arreter();
  }, []);

  const montrer = (id) => setMasquees((s) => {
    const suite = new Set(s);
    suite.delete(id);
    return suite;
  });

  const supprimer = (conversation) => {
    setConfirmation(null);
    const { id } = conversation;
    setMasquees((s) => new Set(s).add(id));
    if (ouverte === id) nouvelle();
    // Asked again while pending: one timer still, so either toast's "Annuler" stops it.
    minuteurs.current.get(id)?.arreter();
    const minuteur = creerMinuteur(async () => {
      minuteurs.current.delete(id);
      try {
        await p.supprimerConversation(id);
        // Gone for the agent: out of the list even when the refresh fails.
        setConversations((liste) => liste.filter((c) => c.id !== id));
        await rafraichirListe();
      } catch (e) {
        toast(typographie(texteErreur(e)), true);
      } finally {
        montrer(id);
        setRevision((r) => r + 1);
      }
    }, DELAI_SUPPRESSION);
    minuteurs.current.set(id, minuteur);
    toast(typo`Conversation « ${titreConversation(conversation)} » supprimée.`, false, {
      duree: DELAI_SUPPRESSION,
      // While the user holds the notice, the deletion that its "Annuler" stops waits too.
      surTenue: (tenue) => {
        if (minuteurs.current.get(id) !== minuteur) return;
        if (tenue) minuteur.suspendre();
        else minuteur.reprendre();
      },
      action: {
        libelle: 'Annuler',
        faire: () => {
          minuteurs.current.get(id)?.arreter();
          minuteurs.current.delete(id);
          montrer(id);
        },
      },
    });
  };

  const entreeOuverte = conversations.find((c) => c.id === ouverte) ?? null;
  const pastille = pastilleKelo(etat, attente, travail);
  const pied = piedLaterale(etat);

  return (
    <div className="fenetre">
      <aside className="laterale" aria-label="Navigation">
        <div className="marque" data-kelo-glisser="">
          <Logo cle="wordmark" hauteur={22} className="mot" />
        </div>
        <div className="etat-kelo" title="État de Kelo" role="status">
          <span className={`pastille ${pastille.style}`}>
            <span className={pastille.marque} aria-hidden="true" />
            {typographie(pastille.texte)}
          </span>
        </div>
        <ControleVoix />
        <nav className="nav">
          <button type="button" className="nav-item" onClick={nouvelle}>
            <Icone nom="plus" />
            Nouvelle conversation
          </button>
          {PAGES.map((pg) => (
            <button
              key={pg.id}
              type="button"
              className="nav-item"
              aria-current={page === pg.id ? 'page' : undefined}
              onClick={() => setPage(pg.id)}
            >
              <Icone nom={pg.icone} />
              {pg.libelle}
              {pg.id === 'accords' && attente > 0 && (
                <span className="compte" aria-label={`${attente} en attente`}>{attente}</span>
              )}
            </button>
          ))}
        </nav>
        <ListeConversations
          conversations={conversations}
          ouverte={page === 'conversation' ? ouverte : null}
          masquees={masquees}
          revision={revision}
          surOuvrir={(id) => {
            choisirConversation(id);
            setPage('conversation');
          }}
          surRafraichir={rafraichirListe}
          surSupprimer={setConfirmation}
        />
        <div className="pied">
          {/* Named by its content, the visible lines first; the hidden parts say what it opens. */}
          <button type="button" className="nav-item pied-bouton" onClick={() => setPage('reglages')}>
            <span className="tuile petite"><Icone nom={pied.icone} taille={16} /></span>
            <span className="corps">
              <span className="t-fort">{typographie(pied.titre)}</span>
              <span className="sr-only">, </span>
              <span className="t-sub">{typographie(pied.second)}</span>
              <span className="sr-only">{typographie(' : ouvrir les réglages')}</span>
            </span>
          </button>
        </div>
      </aside>
      <Annonces />
      <main className="principal">
        <BandeauMaj />
        {page === 'conversation' && (
          <VueConversation
            surPage={setPage}
            titre={entreeOuverte?.titre ?? null}
            surSupprimer={() => setConfirmation(entreeOuverte ?? {
              id: ouverte, titre: null, apercu: null, debut: null, derniere: null, messages: null, source: null, epinglee: null, archivee: null,
            })}
          />
        )}
        {page === 'lentille' && <PageLentille surPage={setPage} />}
        {page === 'accords' && <PageAccords surPage={setPage} />}
        {page === 'journal' && <PageJournal />}
        {page === 'reglages' && <PageReglages surPage={setPage} />}
        {confirmation && (
          <DialogueSuppression
            conversation={confirmation}
            surAnnuler={() => setConfirmation(null)}
            surConfirmer={() => supprimer(confirmation)}
          />
        )}
      </main>
    </div>
  );
}
