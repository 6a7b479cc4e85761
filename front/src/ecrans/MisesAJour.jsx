import { useEffect, useRef, useState } from 'react';
import { texteErreur } from '../client.js';
import { useDialogue } from '../composants/focus.js';
import { Icone } from '../composants/Icone.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { depot } from '../stores/depot.js';
import {
  APRES_TACHE, banniereApp, banniereKelo, ecarter, etatMaj, fermerDialogueKelo, installerMajApp, ligneMajApp, ligneMajKelo,
  ouvrirDialogueKelo, tacheActive, verifierMaj,
} from '../stores/etatMaj.js';
import { useMagasin } from '../stores/useMagasin.js';
import { typo, typographie } from '../texte/typographie.js';
import { TexteRiche } from '../markdown/TexteRiche.jsx';
import { EcranEspace } from './EcranEspace.jsx';
import { ajouterLigne } from './installation.js';
import { BandeauEchec, BarreProgression, OffreRapport, useSuiviInstallation } from './SuiviInstallation.jsx';
import { Interrupteur } from '../voix/Lecture.jsx';

export const PAGE_TELECHARGEMENT = 'https://kelo.app/telecharger';
export const PREMIERE_VERIFICATION = 8000;
export const INTERVALLE_VERIFICATION = 86400000;

const useOccupe = () => useMagasin(depot, (d) => tacheActive(d.taches));

// While `majAuto` is on: a check 8 seconds after the main window opened, then every day.
export function useVerificationAuto() {
  const { p, etat, reglages } = useKelo();
  const etatRef = useRef(etat);
  etatRef.current = etat;
  useEffect(() => {
    if (!reglages.majAuto) return undefined;
    const verifier = () => verifierMaj(p, etatRef.current).catch(() => {});
    const premier = setTimeout(verifier, PREMIERE_VERIFICATION);
    const suivants = setInterval(verifier, INTERVALLE_VERIFICATION);
    return () => {
      clearTimeout(premier);
      clearInterval(suivants);
    };
  }, [p, reglages.majAuto]);
}

function Notes({ texte, p }) {
  return (
    <div className="notes-maj defile selectionnable" role="region" aria-label="Nouveautés" tabIndex={0}>
      <TexteRiche texte={texte} surLien={(adresse) => p.ouvrir('lien', adresse).catch(() => {})} />
    </div>
  );
}

// The banner at the top of the main area: the application's update, else the agent's.
export function BandeauMaj() {
  const { p, etat, toast } = useKelo();
  const maj = useMagasin(etatMaj);
  const occupe = useOccupe();
  const [notes, setNotes] = useState(false);
  // While the notes are unfolded the banner hangs over the page; its holder keeps the folded height.
  const [place, setPlace] = useState(null);
  const support = useRef(null);
  const bandeau = useRef(null);
  const basculerNotes = () => {
    if (!notes && support.current && bandeau.current) {
      setPlace(bandeau.current.getBoundingClientRect().bottom - support.current.getBoundingClientRect().top);
    }
    setNotes((n) => !n);
  };
  const app = banniereApp(maj, etat);
  const kelo = app ? null : banniereKelo(maj);
  const dialogue = maj.dialogueKelo && maj.kelo?.disponible && !maj.kelo?.distant;

  if (app) {
    const deplie = notes && Boolean(maj.app.notes);
    return (
      <div className="place-maj" ref={support} style={deplie && place !== null ? { height: place } : undefined}>
        <div className={deplie ? 'bandeau bandeau-maj deplie' : 'bandeau bandeau-maj'} role="status" ref={bandeau}>
          <Icone nom={app.icone} />
          <div className="corps">
            <span className="t-fort">{typographie(app.texte)}</span>
            {app.barre && (
              <BarreProgression
                indeterminee={app.barre.indeterminee}
                largeur={app.barre.largeur}
                max={100}
                valeur={app.barre.pourcent ?? undefined}
                libelle="Mise à jour de Kelo Desktop"
              />
            )}
            {deplie && <Notes texte={maj.app.notes} p={p} />}
            <div className="rangee-btn">
              {app.nouveautes && (
                <button type="button" className="btn texte petit" aria-expanded={deplie} onClick={basculerNotes}>
                  {notes ? 'Masquer les nouveautés' : 'Nouveautés'}
                </button>
              )}
              {app.telecharger && (
                <button type="button" className="btn principal petit" onClick={() => p.ouvrir('lien', PAGE_TELECHARGEMENT).catch(() => {})}>Télécharger</button>
              )}
              {app.installer && (
                <button
                  type="button"
                  className="btn principal petit"
                  disabled={maj.enCours || occupe}
                  title={occupe ? APRES_TACHE : undefined}
                  onClick={() => installerMajApp(p, etat, occupe, toast)}
                >
                  {typographie(app.installer)}
                </button>
              )}
              {app.redemarrer && (
                <button
                  type="button"
                  className="btn principal petit"
                  disabled={occupe}
                  title={occupe ? APRES_TACHE : undefined}
                  onClick={() => p.redemarrerApp().catch((e) => toast(typographie(texteErreur(e)), true))}
                >
                  Redémarrer pour terminer
                </button>
              )}
              {app.plusTard && <button type="button" className="btn texte petit" onClick={() => ecarter('app', app.version, false)}>Plus tard</button>}
            </div>
          </div>
        </div>
      </div>
    );
  }
  if (!kelo) return dialogue ? <DialogueMajKelo version={maj.kelo.disponible} /> : null;
  return (
    <>
      <div className="bandeau bandeau-maj" role="status">
        <Icone nom={kelo.icone} />
        <div className="corps">
          <span className="t-fort">{typographie(kelo.texte)}</span>
          <div className="rangee-btn">
            {!kelo.distant && (
              <button type="button" className="btn principal petit" disabled={occupe} title={occupe ? APRES_TACHE : undefined} onClick={ouvrirDialogueKelo}>
                Mettre à jour
              </button>
            )}
            {kelo.distant
              ? <button type="button" className="btn texte petit" onClick={() => ecarter('kelo', kelo.version, true)}>Compris</button>
              : <button type="button" className="btn texte petit" onClick={() => ecarter('kelo', kelo.version, false)}>Plus tard</button>}
          </div>
        </div>
      </div>
      {dialogue && <DialogueMajKelo version={maj.kelo.disponible} />}
    </>
  );
}

// The agent update, followed step by step in a dialog.
export function DialogueMajKelo({ version }) {
  const { p, rafraichir, definirEtat, toast } = useKelo();
  const [phase, setPhase] = useState('debut');
  const [lignes, setLignes] = useState([]);
  const [echec, setEchec] = useState(null);
  const reussiRef = useRef(false);
  const { espace, verification, espaceSuffisant } = useSuiviInstallation(p, (e) => {
    if (typeof e.ligne === 'string' && e.ligne !== '') setLignes((l) => ajouterLigne(l, e.ligne, 200));
    if (!e.fini) return;
    if (e.reussi) {
      reussiRef.current = true;
      setPhase('fini');
      toast('Kelo est à jour.');
      return;
    }
    setEchec({ message: e.message, rapport: e.rapportInstalleur ?? null });
    setPhase('echec');
  });

  const fermer = async () => {
    fermerDialogueKelo();
    let frais = null;
    try {
      frais = await rafraichir();
    } catch {
      frais = null;
    }
    if (frais) verifierMaj(p, frais).catch(() => {});
    if (reussiRef.current) {
      try {
        definirEtat(await p.demarrerPasserelle());
      } catch (e) {
        toast(typographie(texteErreur(e)), true);
      }
    }
  };

  const lancer = async () => {
    if (!(await espaceSuffisant())) return;
    setPhase('encours');
    try {
      await p.installerKelo(version ?? null);
    } catch (e) {
      setEchec({ message: texteErreur(e), rapport: null });
      setPhase('echec');
    }
  };

  // Escape closes as "Plus tard" or "Fermer" would; while the update runs there is neither.
  const dialogue = useDialogue({ surEchap: () => phase !== 'encours' && fermer() });
  const offre = <OffreRapport rapport={echec?.rapport} etape="mise-a-jour" message={`La mise à jour de Kelo n’a pas abouti : ${echec?.message ?? ''}`} />;
  let contenu;
  if (espace && phase !== 'encours') {
    contenu = (
      <EcranEspace
        compact
        espace={espace}
        verification={verification}
        surReessayer={lancer}
        surAnnuler={fermer}
        apresEchec={phase === 'echec'}
        enPlus={phase === 'echec' ? offre : null}
      />
    );
  } else {
    const message = echec?.message || 'La mise à jour n’a pas abouti.';
    contenu = (
      <div className="colonne">
        <h2 className="t-titre2">{phase === 'fini' ? 'Kelo est à jour.' : `Mettre à jour Kelo${version ? ` vers la version ${version}` : ''}`}</h2>
        {phase === 'debut' && (
          <p className="t-sub">{typo`Vos conversations, votre mémoire et vos réglages sont conservés. La version actuelle reste disponible pour un retour arrière.`}</p>
        )}
        {(phase === 'encours' || phase === 'fini') && (
          <BarreProgression indeterminee={phase === 'encours'} largeur={100} max={100} valeur={100} libelle="Mise à jour de Kelo" />
        )}
        {lignes.length > 0 && (
          <pre className="console defile" role="region" aria-label="Détail de la mise à jour" tabIndex={0}>{lignes.slice(-12).join('\n')}</pre>
        )}
        {phase === 'echec' && (
          <BandeauEchec alerte message={message}>{offre}</BandeauEchec>
        )}
        <div className="rangee-btn egale">
          {phase === 'debut' && (
            <>
              <button type="button" className="btn secondaire" onClick={fermer}>Plus tard</button>
              <button type="button" className="btn principal" disabled={verification} onClick={lancer}>{verification ? 'Vérification…' : 'Mettre à jour'}</button>
            </>
          )}
          {phase === 'encours' && <button type="button" className="btn secondaire" onClick={() => p.annulerInstallation().catch(() => {})}>Annuler</button>}
          {(phase === 'fini' || phase === 'echec') && <button type="button" className="btn principal" onClick={fermer}>Fermer</button>}
        </div>
      </div>
    );
  }
  return (
    <div className="voile">
      <div className="dialogue" role="dialog" aria-modal="true" aria-label="Mettre à jour Kelo" ref={dialogue}>{contenu}</div>
    </div>
  );
}

// The "Mises à jour" section of the settings page.
export function SectionMaj() {
  const { p, etat, reglages, changerReglages, toast } = useKelo();
  const maj = useMagasin(etatMaj);
  const occupe = useOccupe();
  const premiere = useRef(false);
  useEffect(() => {
    if (premiere.current) return;
    premiere.current = true;
    if (!etatMaj.lire().app && !etatMaj.lire().kelo && reglages.majAuto) verifierMaj(p, etat).catch(() => {});
  }, [p, etat, reglages.majAuto]);

  const app = ligneMajApp(maj, etat);
  const kelo = ligneMajKelo(maj, etat);
  const verifier = () => verifierMaj(p, etat).catch(() => {});
  let boutonApp;
  if (app.bouton.action === 'installer') {
    boutonApp = (
      <button type="button" className="btn principal petit" disabled={maj.enCours || occupe} title={occupe ? APRES_TACHE : undefined} onClick={() => installerMajApp(p, etat, occupe, toast)}>
        {app.bouton.libelle}
      </button>
    );
  } else if (app.bouton.action === 'telecharger') {
    boutonApp = <button type="button" className="btn principal petit" onClick={() => p.ouvrir('lien', PAGE_TELECHARGEMENT).catch(() => {})}>Télécharger</button>;
  } else if (app.bouton.action === 'redemarrer') {
    boutonApp = <button type="button" className="btn principal petit" disabled={occupe} onClick={() => p.redemarrerApp().catch((e) => toast(typographie(texteErreur(e)), true))}>Redémarrer</button>;
  } else {
    boutonApp = <button type="button" className="btn secondaire petit" disabled={maj.verification || maj.enCours} onClick={verifier}>Vérifier</button>;
  }
  return (
    <section className="section">
      <div className="tete-section"><h2 className="t-titre3">Mises à jour</h2></div>
      <div className="carte liste">
        <div className="reglage">
          <span className={app.installee ? 'tuile fait' : 'tuile'}><Icone nom="laptop" /></span>
          <div className="corps">
            <div className="titre">{`Kelo Desktop ${etat.versionApp ?? ''}`}</div>
            <div className="second selectionnable">{typographie(app.texte)}</div>
          </div>
          {boutonApp}
        </div>
        <div className="reglage">
          <span className="tuile"><Icone nom={kelo.serveur ? 'server' : 'refresh-cw'} /></span>
          <div className="corps">
            <div className="titre">{kelo.titre}</div>
            {kelo.texte && <div className="second selectionnable">{typographie(kelo.texte)}</div>}
          </div>
          {kelo.bouton === 'mettre-a-jour' ? (
            <button type="button" className="btn principal petit" disabled={occupe} title={occupe ? APRES_TACHE : undefined} onClick={ouvrirDialogueKelo}>Mettre à jour</button>
          ) : (
            <button type="button" className="btn secondaire petit" disabled={maj.verification} onClick={verifier}>Vérifier</button>
          )}
        </div>
        <div className="reglage cliquable" onClick={() => changerReglages({ majAuto: !reglages.majAuto })}>
          <div className="corps">
            <div className="titre">Vérifier les mises à jour automatiquement</div>
            <div className="second">{typo`Au lancement, puis une fois par jour. Rien n’est installé sans votre accord.`}</div>
          </div>
          <Interrupteur actif={reglages.majAuto} libelle="Vérifier les mises à jour automatiquement" surChanger={(v) => changerReglages({ majAuto: v })} />
        </div>
      </div>
    </section>
  );
}
