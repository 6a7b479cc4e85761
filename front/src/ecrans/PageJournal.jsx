import { useState } from 'react';
import { Icone } from '../composants/Icone.jsx';
import { useDepot } from '../stores/useMagasin.js';
import { heureCourte, typo, typographie } from '../texte/typographie.js';
import { FILTRES_JOURNAL, iconeJournal, joursJournal, tuileJournal } from './pages.js';

// The journal file takes any JSON value and gives it back: only records with a time are
// entries, and their texts are read as texts.
const estEntree = (e) => e !== null && typeof e === 'object' && Number.isFinite(e.t);
const enTexte = (v) => (typeof v === 'string' || typeof v === 'number' ? String(v) : '');

export function EntreeJournal({ entree }) {
  if (!estEntree(entree)) return null;
  const tuile = tuileJournal(entree.etat);
  const mono = entree.type === 'outil' || entree.type === 'accord';
  const detail = enTexte(entree.detail);
  return (
    <div className="entree">
      <span className="t-mono c-2 heure">{heureCourte(entree.t)}</span>
      <span className={tuile ? `tuile petite ${tuile}` : 'tuile petite'}><Icone nom={iconeJournal(entree.type)} taille={16} /></span>
      <div className="corps">
        <p className={entree.etat === 'attente' ? 'c-humain' : undefined}>{typographie(enTexte(entree.titre))}</p>
        {detail && <p className={mono ? 'detail selectionnable t-mono' : 'detail selectionnable t-sub'}>{detail}</p>}
      </div>
    </div>
  );
}

export function PageJournal() {
  const journal = useDepot((d) => d.journal);
  const [filtre, setFiltre] = useState('tout');
  const jours = joursJournal(journal.filter(estEntree), filtre);
  return (
    <>
      <header className="entete" data-kelo-glisser=""><h1 className="t-titre3">Journal</h1></header>
      <div className="page defile">
        <div className="page-interieur">
          <div className="puces" role="group" aria-label="Filtrer le journal">
            {FILTRES_JOURNAL.map((f) => (
              <button key={f.id} type="button" className="puce" aria-pressed={filtre === f.id} onClick={() => setFiltre(f.id)}>{f.libelle}</button>
            ))}
          </div>
          {jours.length === 0 ? (
            <p className="t-sub section">{typo`Rien à afficher pour l’instant : chaque action de Kelo et chacune de vos décisions s’inscriront ici.`}</p>
          ) : (
            <div className="journal section">
              {jours.map((j, i) => (
                <section key={`${j.jour}-${i}`} className="journal-jour">
                  <h2 className="surtitre">{j.jour}</h2>
                  {j.entrees.map((e, k) => <EntreeJournal key={k} entree={e} />)}
                </section>
              ))}
            </div>
          )}
        </div>
      </div>
    </>
  );
}
