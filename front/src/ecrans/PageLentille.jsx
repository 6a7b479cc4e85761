import { useState } from 'react';
import { Icone } from '../composants/Icone.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { texteEtatTache } from '../stores/depot.js';
import { useDepot } from '../stores/useMagasin.js';
import { typo, typographie } from '../texte/typographie.js';
import { TUILES_AGENT, dernieresEntrees, estActive, etatCoeur, lueurTache, pastilleAgent } from './fenetre.js';
import { EntreeJournal } from './PageJournal.jsx';
import { VueLentille } from './VueLentille.jsx';

function Pastille({ state }) {
  const p = pastilleAgent(state);
  let marque;
  if (p.marque === 'check') marque = <Icone nom="check" taille={14} />;
  else if (p.marque === 'x') marque = <Icone nom="x" taille={14} />;
  else marque = <span className={p.marque} aria-hidden="true" />;
  return <span className={`pastille ${p.style}`}>{marque}{p.texte}</span>;
}

function Ligne({ titre, icone, state, second }) {
  const tuile = TUILES_AGENT[state];
  return (
    <div className="ligne avec-tuile">
      <span className={tuile ? `tuile ${tuile}` : 'tuile'}><Icone nom={icone} /></span>
      <div className="corps">
        <p className="titre">{typographie(titre)}</p>
        {second && <p className="second">{typographie(second)}</p>}
      </div>
      <Pastille state={state} />
    </div>
  );
}

// The live picture of the last run started here.
export function PageLentille({ surPage }) {
  const { reduire, sombre } = useKelo();
  const tache = useDepot((d) => (d.derniere ? d.taches[d.derniere] : null)) ?? null;
  const journal = useDepot((d) => d.journal);
  const [vue, setVue] = useState('graphe');
  const active = estActive(tache);
  const agents = (tache?.noeuds ?? []).filter((n) => n.kind === 'agent');
  const etatTexte = tache ? texteEtatTache(tache) : 'prêt';
  const lueur = lueurTache(tache);
  const entrees = dernieresEntrees(journal, tache?.runId ?? null);

  return (
    <>
      <header className="entete" data-kelo-glisser="">
        <h1 className="t-titre3">Lentille</h1>
        <div className="segmente" role="group" aria-label="Affichage">
          <button type="button" aria-pressed={vue === 'graphe'} onClick={() => setVue('graphe')}>Graphe</button>
          <button type="button" aria-pressed={vue === 'liste'} onClick={() => setVue('liste')}>Liste</button>
        </div>
      </header>
      <div className="page defile">
        <div className="page-interieur large">
          {vue === 'graphe' ? (
            <VueLentille
              variante="hero"
              hauteur={460}
              noeuds={tache?.noeuds}
              phase={tache?.phase ?? 'rest'}
              etiquettes={active ? 'all' : 'auto'}
              reduireAnimations={reduire}
              sombre={sombre}
              statut={<><span className={lueur ? `vif-lueur ${lueur}` : 'vif-lueur'} /> {typographie(etatTexte)}</>}
              description={tache ? typo`La Lentille : ${etatTexte}. ${agents.length} agents.` : 'La Lentille : Kelo est prêt.'}
            />
          ) : (
            <div className="liste vue-liste carte">
              <Ligne
                titre="Kelo"
                icone="network"
                state={etatCoeur(tache)}
                second={tache ? texteEtatTache(tache) : 'Comprend, planifie, coordonne, rend compte.'}
              />
              {agents.map((n) => (
                <Ligne key={n.id} titre={n.label || n.id} icone={n.icon || 'wrench'} state={n.state || 'idle'} second={n.caption} />
              ))}
              {agents.length === 0 && (
                <p className="t-sub ligne">{typo`Aucun agent mobilisé pour l’instant. Ils apparaissent ici dès que Kelo s’en sert.`}</p>
              )}
            </div>
          )}
          {tache?.statut === 'attente' && (
            <div className="bandeau humain section">
              <Icone nom="hand" />
              <div className="corps">
                <p className="t-fort">Votre accord est attendu.</p>
                <p className="t-sub">Kelo attend votre réponse pour continuer.</p>
              </div>
              <button type="button" className="btn principal petit" onClick={() => surPage('accords')}>Répondre</button>
            </div>
          )}
          <section className="section">
            <div className="tete-section">
              <h2 className="t-titre3">{tache ? 'Dernière tâche' : 'Activité récente'}</h2>
              <button type="button" className="btn texte petit" onClick={() => surPage('journal')}>Tout le journal</button>
            </div>
            {entrees.length === 0 ? (
              <p className="t-sub">{typo`Rien pour l’instant. Demandez quelque chose à Kelo : la Lentille s’animera.`}</p>
            ) : (
              <div className="journal">{entrees.map((e, i) => <EntreeJournal key={`${e.t}-${i}`} entree={e} />)}</div>
            )}
          </section>
        </div>
      </div>
    </>
  );
}
