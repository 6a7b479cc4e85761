import { useState } from 'react';
import { texteErreur } from '../client.js';
import { BoutonRapport } from '../composants/BoutonRapport.jsx';
import { useDialogue } from '../composants/focus.js';
import { Icone } from '../composants/Icone.jsx';
import { useKelo } from '../contexte/ContexteKelo.jsx';
import { typo, typographie } from '../texte/typographie.js';
import { Interrupteur, SectionVoix } from '../voix/Lecture.jsx';
import { EtapeModele } from './EtapeModele.jsx';
import { FormulaireServeur, LigneServeur } from './FormulaireServeur.jsx';
import { SectionMaj } from './MisesAJour.jsx';
import { ChoixModeAccords } from './PageAccords.jsx';
import { boutonsPasserelle, nomFournisseur, titreEtatPasserelle } from './reglages.js';

function Dialogue({ libelle, titre, texte, surFermer, children }) {
  const dialogue = useDialogue({ surEchap: surFermer });
  return (
    <div className="voile" onMouseDown={(e) => e.target === e.currentTarget && surFermer()}>
      <div className="dialogue" role="dialog" aria-modal="true" aria-label={libelle} ref={dialogue}>
        <div className="colonne">
          {titre && <h2 className="t-titre2">{titre}</h2>}
          {texte && <p className="t-sub">{typographie(texte)}</p>}
          {children}
          <div><button type="button" className="btn texte" onClick={surFermer}>Annuler</button></div>
        </div>
      </div>
    </div>
  );
}

function Section({ titre, children }) {
  return (
    <section className="section">
      <div className="tete-section"><h2 className="t-titre3">{titre}</h2></div>
      <div className="carte liste">{children}</div>
    </section>
  );
}

function Reglage({ icone, tuile = '', titre, second, selectionnable, children }) {
  return (
    <div className="reglage">
      {icone && <span className={`tuile ${tuile}`.trim()}><Icone nom={icone} /></span>}
      <div className="corps">
        <div className="titre">{titre}</div>
        {second && <div className={selectionnable ? 'second selectionnable' : 'second'}>{second}</div>}
      </div>
      {children && <div className="rangee-btn">{children}</div>}
    </div>
  );
}

function Bascule({ titre, texte, actif, surChanger }) {
  return (
    <div className="reglage cliquable" onClick={() => surChanger(!actif)}>
      <div className="corps">
        <div className="titre">{titre}</div>
        {texte && <div className="second">{typographie(texte)}</div>}
      </div>
      <Interrupteur actif={actif} libelle={titre} surChanger={surChanger} />
    </div>
  );
}

const THEMES = [['systeme', 'Système'], ['clair', 'Clair'], ['sombre', 'Sombre']];

// The "Réglages" page of the main window.
export function PageReglages() {
  const { p, etat, reglages, changerReglages, rafraichir, definirEtat, toast } = useKelo();
  const [action, setAction] = useState(false);
  const [dialogue, setDialogue] = useState(null);
  const local = etat.connexion?.mode === 'local';
  const passerelle = etat.passerelle ?? {};
  const statut = passerelle.statut;

  const actionPasserelle = async (commande, message) => {
    setAction(true);
    try {
      definirEtat(await commande());
      toast(message);
    } catch (e) {
      toast(typographie(texteErreur(e)), true);
    } finally {
      setAction(false);
    }
  };
  const changer = (champs) => {
    void changerReglages(champs);
  };
  const decider = async (automatique) => {
    try {
      await p.deciderRapportsAutomatiques(automatique);
      await rafraichir();
      toast(automatique ? 'Les rapports d’erreur partiront automatiquement.' : 'Plus aucun rapport ne partira automatiquement.');
    } catch (e) {
      toast(typographie(texteErreur(e)), true);
    }
  };
  const ouvrir = (quoi) => {
    void p.ouvrir(quoi);
  };

  let titreServeur = 'Connexion au serveur…';
  if (statut === 'prete') titreServeur = 'Kelo sur votre serveur';
  else if (statut === 'erreur') titreServeur = 'Le serveur ne répond pas';
  const boutons = boutonsPasserelle(passerelle);
  const modele = etat.modele;

  return (
    <>
      <header className="entete" data-kelo-glisser="">
        <h1 className="t-titre3">Réglages</h1>
      </header>
      <div className="page defile">
        <div className="page-interieur">
          <Section titre="Kelo">
            {local ? (
              <Reglage icone="laptop" titre="Kelo sur cet ordinateur" second={typo`Votre Kelo tourne sur un serveur ? L’application peut s’y connecter par SSH, sans ouvrir de port.`}>
                <button type="button" className="btn secondaire petit" onClick={() => setDialogue('serveur')}>Se connecter à un serveur</button>
              </Reglage>
            ) : (
              <>
                <Reglage
                  icone="server"
                  tuile={statut === 'erreur' ? 'erreur' : statut === 'prete' ? 'fait' : ''}
                  titre={titreServeur}
                  second={(
                    <>
                      <LigneServeur connexion={etat.connexion} />
                      {statut === 'erreur' && passerelle.message && <span className="selectionnable">{typographie(passerelle.message)}</span>}
                    </>
                  )}
                >
                  <button type="button" className="btn secondaire petit" disabled={action} onClick={() => actionPasserelle(() => p.reconnecterServeur(), 'Serveur reconnecté.')}>
                    Se reconnecter
                  </button>
                  <button type="button" className="btn secondaire petit" onClick={() => setDialogue('serveur')}>Changer</button>
                </Reglage>
                <Reglage icone="laptop" titre="Revenir à Kelo sur cet ordinateur" second={typo`Le serveur et sa clé sont oubliés ; vos conversations restent sur le serveur.`}>
                  <button type="button" className="btn secondaire petit" disabled={action} onClick={() => actionPasserelle(() => p.utiliserKeloLocal(), 'Kelo tourne de nouveau sur cet ordinateur.')}>
                    Revenir
                  </button>
                </Reglage>
              </>
            )}
          </Section>
          {local && (
            <>
              <Section titre="Modèle">
                <Reglage
                  icone="cpu"
                  titre={modele?.modele || 'Aucun modèle'}
                  second={modele?.modele
                    ? `${nomFournisseur(modele.fournisseur, modele.baseUrl)}${modele.cleRenseignee ? ' · clé enregistrée' : ''}`
                    : typo`Choisissez un service d’IA pour commencer.`}
                >
                  <button type="button" className="btn secondaire petit" onClick={() => setDialogue('modele')}>Changer</button>
                </Reglage>
              </Section>
              <ChoixModeAccords />
              <Section titre="Kelo en arrière-plan">
                <Reglage
                  icone="power"
                  tuile={statut === 'erreur' ? 'erreur' : statut === 'prete' || statut === 'externe' ? 'fait' : ''}
                  titre={titreEtatPasserelle(statut)}
                  selectionnable
                  second={typographie(passerelle.message || `Service local de Kelo sur le port ${passerelle.port ?? ''}, accessible depuis cet ordinateur uniquement.`)}
                >
                  {boutons.rapport && (
                    <BoutonRapport etape="passerelle" message={`Kelo ne démarre pas : ${passerelle.message || 'erreur de la passerelle'}`} />
                  )}
                  {boutons.demarrer && (
                    <button type="button" className="btn principal petit" disabled={action} onClick={() => actionPasserelle(() => p.demarrerPasserelle(), 'Kelo est démarré.')}>Démarrer</button>
                  )}
                  {boutons.controler && (
                    <>
                      <button type="button" className="btn secondaire petit" disabled={action} onClick={() => actionPasserelle(() => p.redemarrerPasserelle(), 'Kelo a redémarré.')}>Redémarrer</button>
                      <button type="button" className="btn secondaire petit" disabled={action} onClick={() => actionPasserelle(() => p.arreterPasserelle(), 'Kelo est arrêté.')}>Arrêter</button>
                    </>
                  )}
                </Reglage>
                <Bascule
                  titre="Garder Kelo actif après la fermeture"
                  texte="Vos tâches et vos messageries continuent quand la fenêtre est fermée."
                  actif={reglages.garderActif}
                  surChanger={(v) => changer({ garderActif: v })}
                />
              </Section>
            </>
          )}
          <SectionMaj />
          <Section titre="Apparence">
            <div className="reglage">
              <div className="corps"><div className="titre">Thème</div></div>
              <div className="segmente" role="group" aria-label="Thème">
                {THEMES.map(([valeur, libelle]) => (
                  <button key={valeur} type="button" aria-pressed={reglages.theme === valeur} onClick={() => changer({ theme: valeur })}>{libelle}</button>
                ))}
              </div>
            </div>
            <Bascule titre="Réduire les animations" texte="La Lentille reste immobile ; les changements se font en fondu." actif={reglages.reduireAnimations} surChanger={(v) => changer({ reduireAnimations: v })} />
            <Bascule titre="Notifications" texte="Vous prévenir quand votre accord est attendu et que la fenêtre est en arrière-plan." actif={reglages.notifications} surChanger={(v) => changer({ notifications: v })} />
          </Section>
          <SectionVoix />
          <Section titre="Vos données">
            <Reglage icone="folder" titre="Dossier de Kelo" second={etat.keloHome} selectionnable>
              <button type="button" className="btn secondaire petit" onClick={() => ouvrir('donnees')}>Ouvrir</button>
            </Reglage>
            <Reglage icone="scroll-text" titre="Journaux techniques" second="Utiles si quelque chose ne marche pas.">
              <button type="button" className="btn secondaire petit" onClick={() => ouvrir('journaux')}>Ouvrir</button>
            </Reglage>
          </Section>
          <Section titre="Aide">
            <div className="reglage cliquable" onClick={() => decider(etat.rapportsAutomatiques !== true)}>
              <span className="tuile"><Icone nom="shield-check" /></span>
              <div className="corps">
                <div className="titre">Rapports d’erreur automatiques</div>
                <div className="second">{typo`En cas d’erreur seulement : système, étape, message et journal nettoyé. Jamais vos conversations ni vos fichiers.`}</div>
              </div>
              <Interrupteur actif={etat.rapportsAutomatiques === true} libelle="Envoyer automatiquement les rapports d’erreur" surChanger={decider} />
            </div>
            <Reglage icone="circle-help" titre="Signaler un problème" second="Un rapport que vous relisez, envoyé quand vous cliquez.">
              <BoutonRapport etape="autre" message="" libelle="Signaler un problème" className="btn secondaire petit" />
            </Reglage>
          </Section>
          <p className="t-sub page-pied">
            {typographie(`Kelo Desktop ${etat.versionApp ?? '—'} · Kelo ${etat.versionKelo ?? '—'} · `)}
            <a href="https://kelo.app" onClick={(e) => { e.preventDefault(); ouvrir('site'); }}>kelo.app</a>
          </p>
        </div>
      </div>
      {dialogue === 'modele' && (
        <Dialogue libelle="Changer de modèle" surFermer={() => setDialogue(null)}>
          <EtapeModele
            surSuite={() => {
              setDialogue(null);
              rafraichir().catch(() => {});
              toast('Modèle enregistré. Kelo redémarre pour l’utiliser.');
            }}
          />
        </Dialogue>
      )}
      {dialogue === 'serveur' && (
        <Dialogue
          libelle="Kelo sur un serveur"
          titre="Kelo sur un serveur"
          texte="L’application se connecte à votre serveur par SSH et parle à Kelo par ce canal chiffré. Aucun port n’est ouvert sur le serveur."
          surFermer={() => setDialogue(null)}
        >
          <FormulaireServeur
            surConnecte={(nouvel) => {
              setDialogue(null);
              if (nouvel) definirEtat(nouvel);
              toast('Connecté à Kelo sur votre serveur.');
            }}
          />
        </Dialogue>
      )}
    </>
  );
}
