import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { texteErreur } from '../client.js';
import { focaliser, focusPerdu, useFocusRemplacant } from '../composants/focus.js';
import { Icone } from '../composants/Icone.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { dateCourte, typo, typographie } from '../texte/typographie.js';
import { passerellePrete } from './fenetre.js';
import {
  creerRechercheDifferee, decouperChemin, itemsMenu, listeAffichee, nouveauTitre, placerMenu, resultatsAffiches,
  titreConversation,
} from './listeConversations.js';

const ITEMS = {
  renommer: { libelle: 'Renommer', icone: 'pencil' },
  epingler: { libelle: 'Épingler', icone: 'pin' },
  desepingler: { libelle: 'Ne plus épingler', icone: 'pin-off' },
  archiver: { libelle: 'Archiver', icone: 'archive' },
  desarchiver: { libelle: 'Désarchiver', icone: 'archive-restore' },
  markdown: { libelle: 'Exporter en Markdown', icone: 'file-down' },
  json: { libelle: 'Exporter en JSON', icone: 'file-down' },
  supprimer: { libelle: 'Supprimer…', icone: 'trash-2', danger: true },
};

function Renommage({ conversation, surFin }) {
  const champ = useRef(null);
  const fini = useRef(false);
  useEffect(() => {
    champ.current?.focus();
    champ.current?.select();
  }, []);
  const finir = (valider) => {
    if (fini.current) return;
    fini.current = true;
    surFin(valider ? champ.current.value : null);
  };
  return (
    <input
      ref={champ}
      className="saisie renommage"
      aria-label="Nouveau titre de la conversation"
      maxLength={100}
      defaultValue={titreConversation(conversation)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') finir(true);
        if (e.key === 'Escape') finir(false);
      }}
      onBlur={() => finir(true)}
    />
  );
}

// Arrow keys, Home and End move among the items; Tab closes the menu like Escape.
function surToucheMenu(e, racine, surFermer) {
  const items = [...racine.querySelectorAll('[role="menuitem"]')];
  const i = items.indexOf(e.target.ownerDocument.activeElement);
  let suivant = null;
  if (e.key === 'ArrowDown') suivant = items[(i + 1) % items.length];
  else if (e.key === 'ArrowUp') suivant = items[(i - 1 + items.length) % items.length];
  else if (e.key === 'Home') suivant = items[0];
  else if (e.key === 'End') suivant = items.at(-1);
  else if (e.key === 'Tab') {
    e.preventDefault();
    surFermer();
    return;
  }
  if (!suivant) return;
  e.preventDefault();
  suivant.focus();
}

function Menu({ menu, vue, conversation, surChoix, surFermer }) {
  const racine = useRef(null);
  // Closed while it holds the focus (Escape, an item chosen, the window resized), the menu gives
  // it back to its button; the button is the opener of whatever the item opens.
  useLayoutEffect(() => {
    const element = racine.current;
    return () => {
      const actif = element.ownerDocument.activeElement;
      if (element.contains(actif) || focusPerdu(element.ownerDocument)) focaliser(menu.bouton);
    };
  }, [menu.bouton]);
  useEffect(() => {
    racine.current?.querySelector('button')?.focus();
    const dehors = (e) => {
      if (racine.current?.contains(e.target) || e.target.closest?.('.menu-conv-btn')) return;
      surFermer();
    };
    const touche = (e) => {
      if (e.key === 'Escape') surFermer();
    };
    document.addEventListener('mousedown', dehors);
    document.addEventListener('keydown', touche);
    window.addEventListener('resize', surFermer);
    return () => {
      document.removeEventListener('mousedown', dehors);
      document.removeEventListener('keydown', touche);
      window.removeEventListener('resize', surFermer);
    };
  }, [surFermer]);
  return (
    <div
      ref={racine}
      className="menu-conv"
      role="menu"
      aria-label={typo`Actions pour « ${titreConversation(conversation)} »`}
      style={{ position: 'fixed', top: menu.top, left: menu.left }}
      onKeyDown={(e) => surToucheMenu(e, racine.current, surFermer)}
    >
      {itemsMenu(vue, conversation).map((cle) => (
        <button key={cle} type="button" role="menuitem" tabIndex={-1} className={ITEMS[cle].danger ? 'danger' : undefined} onClick={() => surChoix(cle)}>
          <Icone nom={ITEMS[cle].icone} taille={16} />
          {ITEMS[cle].libelle}
        </button>
      ))}
    </div>
  );
}

// The side bar's list of conversations, their search, their archives and their actions.
export function ListeConversations({ conversations, ouverte, masquees, revision, surOuvrir, surRafraichir, surSupprimer }) {
  const { p, etat, toast } = useKelo();
  const prete = passerellePrete(etat);
  const [vue, setVue] = useState('recentes');
  const [archivees, setArchivees] = useState(null);
  const [capacites, setCapacites] = useState(null);
  const [recherche, setRecherche] = useState('');
  const [resultats, setResultats] = useState([]);
  const [menu, setMenu] = useState(null);
  const [edition, setEdition] = useState(null);
  const [occupee, setOccupee] = useState(null);
  const vueRef = useRef(vue);
  vueRef.current = vue;
  const chargement = useRef(0);

  const mode = etat?.connexion?.mode;
  const libelle = etat?.connexion?.libelle;
  useEffect(() => {
    if (!prete) return undefined;
    let actif = true;
    p.capacitesConversations()
      .then((c) => actif && setCapacites(c))
      .catch(() => actif && setCapacites(null));
    return () => {
      actif = false;
    };
  }, [prete, mode, libelle, p]);

  // Only the latest load may fill the list: an answer that comes back after a newer load is dropped.
  const chargerArchivees = () => {
    chargement.current += 1;
    const n = chargement.current;
    return p.listerArchivees()
      .then((liste) => n === chargement.current && setArchivees(Array.isArray(liste) ? liste : []))
      .catch((e) => {
        if (n !== chargement.current) return;
        setArchivees([]);
        toast(typographie(texteErreur(e)), true);
      });
  };

  useEffect(() => {
    if (vue === 'archivees' && prete) chargerArchivees();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [vue, prete, revision]);

  const differee = useMemo(() => creerRechercheDifferee({
    chercher: (texte, archives) => p.rechercherConversations(texte, archives),
    surResultats: setResultats,
  }), [p]);
  useEffect(() => () => differee.arreter(), [differee]);
  const capable = Boolean(capacites?.recherche);
  useEffect(() => {
    differee.demander(recherche, vue === 'archivees', capable);
  }, [differee, recherche, vue, capable]);

  const changerVue = (v) => {
    setVue(v);
    setRecherche('');
    setMenu(null);
  };

  // Another action may have started meanwhile: only this conversation stops being busy.
  const liberer = (id) => setOccupee((o) => (o === id ? null : o));

  const modifierConversation = async (conversation, changements, message, action) => {
    setMenu(null);
    setOccupee(conversation.id);
    try {
      await p.modifierConversation(conversation.id, changements);
      await surRafraichir();
      if (vueRef.current === 'archivees' || 'archivee' in changements) await chargerArchivees();
      if (message) toast(typographie(message), false, action ? { action } : {});
    } catch (e) {
      toast(typographie(texteErreur(e)), true);
    } finally {
      liberer(conversation.id);
    }
  };

  const exporter = async (conversation, format) => {
    setMenu(null);
    setOccupee(conversation.id);
    try {
      const chemin = await p.exporterConversation(conversation.id, format);
      const { dossier, fichier } = decouperChemin(chemin);
      toast(typo`Exportée dans « ${dossier} » : ${fichier}`, false, {
        action: {
          libelle: 'Afficher',
          faire: () => p.ouvrir('fichier', chemin).catch((e) => toast(typographie(texteErreur(e)), true)),
        },
      });
    } catch (e) {
      toast(typographie(texteErreur(e)), true);
    } finally {
      liberer(conversation.id);
    }
  };

  const choisir = (cle, c) => {
    switch (cle) {
      case 'renommer':
        setMenu(null);
        setEdition(c.id);
        break;
      case 'epingler':
        modifierConversation(c, { epinglee: true }, 'Conversation épinglée : elle reste en tête.');
        break;
      case 'desepingler':
        modifierConversation(c, { epinglee: false }, null);
        break;
      case 'archiver': {
        const epinglee = Boolean(c.epinglee);
        const retour = epinglee ? { archivee: false, epinglee: true } : { archivee: false };
        modifierConversation(c, epinglee ? { archivee: true, epinglee: false } : { archivee: true }, 'Conversation archivée.', {
          libelle: 'Annuler',
          faire: () => modifierConversation(c, retour, null),
        });
        break;
      }
      case 'desarchiver':
        modifierConversation(c, { archivee: false }, 'Conversation désarchivée.');
        break;
      case 'markdown':
      case 'json':
        exporter(c, cle);
        break;
      default:
        setMenu(null);
        surSupprimer(c);
    }
  };

  // Once the title is no longer edited, its row's button takes the field's place.
  const editee = useRef(null);
  if (edition !== null) editee.current = edition;
  const liste = useRef(null);
  useFocusRemplacant(edition, () => [...(liste.current?.querySelectorAll('.conv-ligne') ?? [])]
    .find((l) => l.dataset.conversation === editee.current)?.querySelector('.conv-item'));

  const finirRenommage = (c, saisi) => {
    setEdition(null);
    const titre = saisi === null ? null : nouveauTitre(saisi, titreConversation(c));
    if (titre !== null) modifierConversation(c, { titre }, 'Conversation renommée.');
  };

  const recentes = conversations;
  const affichees = listeAffichee({ recentes, archivees, vue, masquees, recherche });
  const hits = resultatsAffiches(resultats, affichees, recentes, vue, masquees);
  const fermerMenu = useMemo(() => () => setMenu(null), []);
  const conversationMenu = menu ? [...recentes, ...(archivees ?? [])].find((c) => c.id === menu.id) : null;

  let vide = null;
  if (affichees.length === 0) {
    if (recherche.trim() !== '') vide = 'Aucune conversation ne correspond.';
    else if (vue === 'archivees') vide = archivees === null ? 'Chargement…' : 'Aucune conversation archivée.';
    else vide = 'Aucune conversation pour l’instant.';
  }

  return (
    <>
      <div className="entete-liste">
        {vue === 'recentes' ? (
          <p className="surtitre section-nav">Récentes</p>
        ) : (
          <button type="button" className="btn texte petit retour-liste" onClick={() => changerVue('recentes')}>
            <Icone nom="chevron-left" taille={16} /> Archivées
          </button>
        )}
      </div>
      <div className="recherche-conv">
        <Icone nom="search" taille={16} />
        <input
          className="saisie"
          type="search"
          aria-label="Chercher une conversation"
          placeholder={vue === 'archivees' ? 'Chercher dans les archivées' : 'Chercher une conversation'}
          value={recherche}
          onChange={(e) => setRecherche(e.target.value)}
        />
      </div>
      <div className="conversations defile" ref={liste} onScroll={() => setMenu(null)}>
        {affichees.map((c) => {
          const titre = titreConversation(c);
          return (
            <div key={c.id} className="conv-ligne" data-conversation={c.id}>
              {edition === c.id ? (
                <Renommage conversation={c} surFin={(saisi) => finirRenommage(c, saisi)} />
              ) : (
                <button
                  type="button"
                  className="conv-item"
                  aria-current={ouverte === c.id ? 'true' : undefined}
                  disabled={occupee === c.id}
                  onClick={() => surOuvrir(c.id)}
                >
                  <span className="titre">
                    {c.epinglee && <span className="epingle" title="Épinglée"><Icone nom="pin" taille={14} /></span>}
                    {typographie(titre)}
                  </span>
                  <span className="quand">{c.derniere ? dateCourte(c.derniere * 1000) : ''}</span>
                </button>
              )}
              <button
                type="button"
                className="icone-btn menu-conv-btn"
                aria-label={typo`Actions pour « ${titre} »`}
                title="Actions"
                aria-haspopup="menu"
                aria-expanded={menu?.id === c.id}
                onClick={(e) => {
                  if (menu?.id === c.id) {
                    setMenu(null);
                    return;
                  }
                  const place = placerMenu(e.currentTarget.getBoundingClientRect(), window.innerHeight, vue);
                  setMenu({ id: c.id, ...place, bouton: e.currentTarget });
                }}
              >
                {occupee === c.id ? <span className="anneau tourne" aria-hidden="true" /> : <Icone nom="ellipsis" taille={16} />}
              </button>
            </div>
          );
        })}
        {vide && <p className="t-sub vide-liste">{typographie(vide)}</p>}
        {hits.length > 0 && (
          <>
            <p className="surtitre section-nav">Dans les messages</p>
            {hits.map((r) => (
              <button key={`${r.sessionId}-${r.extrait}`} type="button" className="conv-item resultat" onClick={() => surOuvrir(r.sessionId)}>
                <span className="titre">{typographie(r.titre || 'Conversation')}</span>
                <span className="extrait">{typographie(r.extrait ?? '')}</span>
              </button>
            ))}
          </>
        )}
        {vue === 'archivees' && capacites && capacites.archivees === false && (
          <p className="t-sub note-archivees">{typo`Ce Kelo ne liste pas lui-même ses archives : seules celles archivées depuis cette application apparaissent ici.`}</p>
        )}
      </div>
      {vue === 'recentes' && (
        <button type="button" className="nav-item lien-archivees" onClick={() => changerVue('archivees')}>
          <Icone nom="archive" /> Archivées
        </button>
      )}
      {/* Keyed by row: a menu opened straight from another one is new and takes the focus. */}
      {menu && conversationMenu && (
        <Menu key={menu.id} menu={menu} vue={vue} conversation={conversationMenu} surChoix={(cle) => choisir(cle, conversationMenu)} surFermer={fermerMenu} />
      )}
    </>
  );
}
