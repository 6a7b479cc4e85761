import { memo, useState } from 'react';
import { Icone } from '../composants/Icone.jsx';
import { familleOutil } from '../stores/outils.js';
import { heureCourte, texteDuree, typographie } from '../texte/typographie.js';
import { dureeItem, resumeGroupe } from './conversation.js';
import { BoutonLire } from './emplacements.jsx';

export function LigneActivite({ item }) {
  const icone = item.genre === 'assistant' ? 'users' : familleOutil(item.outil).icon;
  const duree = dureeItem(item);
  const fini = item.fin !== undefined;
  return (
    <div className="activite">
      <span className={item.erreur ? 'tuile petite erreur' : 'tuile petite'}><Icone nom={icone} taille={16} /></span>
      <div className="corps" title={item.resume || item.apercu || undefined}>
        <span className="t-fort">{typographie(item.nom)}</span>
        {item.apercu && <span className="apercu t-mono"> {item.apercu}</span>}
      </div>
      {fini ? (
        <span className="t-mono c-2">{duree !== null ? texteDuree(duree) : heureCourte(item.debut)}</span>
      ) : (
        <span className="anneau tourne c-kelo" role="img" aria-label="en cours" />
      )}
      {fini && item.sortie && <BoutonLire texte={item.sortie} genre="sortie" id={item.id} />}
      {fini && (item.erreur
        ? <Icone nom="x" taille={16} className="c-erreur" />
        : <Icone nom="check" taille={16} className="c-fait" />)}
    </div>
  );
}

export const GroupeActivites = memo(function GroupeActivites({ element }) {
  const [ouvert, setOuvert] = useState(false);
  if (element.items.length === 0) return null;
  const r = resumeGroupe(element.items);
  const visible = r.enCours || ouvert;
  return (
    <div className="activites">
      <button type="button" className="activites-entete" aria-expanded={visible} onClick={() => setOuvert(!ouvert)}>
        {r.enCours ? <span className="anneau tourne c-kelo" aria-hidden="true" /> : <Icone nom={r.icone} taille={16} />}
        <span className="corps">{typographie(r.texte)}</span>
        {!r.enCours && <Icone nom={ouvert ? 'chevron-up' : 'chevron-down'} taille={16} />}
      </button>
      {visible && element.items.map((item) => <LigneActivite key={item.id} item={item} />)}
    </div>
  );
});
