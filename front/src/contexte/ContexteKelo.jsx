import { createContext, useContext, useEffect, useMemo, useRef, useState } from 'react';
import { obtenirClient as obtenirClientParDefaut, texteErreur } from '../client.js';
import { definirPuitsAccord } from '../stores/depot.js';
import { useMagasin } from '../stores/useMagasin.js';
import { typo } from '../texte/typographie.js';
import { creerPuitsAccord } from './accords.js';
import { installerCapture } from './capture.js';
import { demarrer } from './demarrage.js';
import { creerNotices } from './notices.js';
import {
  REGLAGES_PAR_DEFAUT, appliquerTheme, creerFileEcriture, estReduit, estSombre, lirePreferences, suivrePreferences,
} from './reglages.js';
import { EcranDemarrage } from '../composants/EcranDemarrage.jsx';
import { ZoneNotices } from '../composants/ZoneNotices.jsx';

export const ContexteKelo = createContext(null);

export function useKelo() {
  const contexte = useContext(ContexteKelo);
  if (!contexte) throw new Error('useKelo hors du fournisseur');
  return contexte;
}

const DUREE_ECHEC_DEMARRAGE = 7000;

// Holds the page context; shows the splash screen until the client and a first snapshot are there.
export function FournisseurKelo({ children, obtenirClient = obtenirClientParDefaut }) {
  const notices = useRef(null);
  if (!notices.current) notices.current = creerNotices();
  const { toast, fermer, tenir } = notices.current;
  const toasts = useMagasin(notices.current.magasin);

  const [client, setClient] = useState(null);
  const [etat, setEtat] = useState(null);
  const [reglages, setReglages] = useState(REGLAGES_PAR_DEFAUT);
  const reglagesRef = useRef(REGLAGES_PAR_DEFAUT);
  const ecrireRef = useRef(null);
  // Read at once, so the first drawing already has the system's appearance.
  const [systeme, setSysteme] = useState(lirePreferences);

  useEffect(() => suivrePreferences(setSysteme), []);

  useEffect(() => {
    const arret = { annule: false };
    let finir = () => {};
    demarrer({ obtenirClient, surEtat: setEtat, arret })
      .then((resultat) => {
        if (arret.annule) {
          resultat.finir();
          return;
        }
        finir = resultat.finir;
        reglagesRef.current = resultat.reglages;
        ecrireRef.current = creerFileEcriture((r) => resultat.client.ecrireReglages(r));
        setReglages(resultat.reglages);
        setEtat(resultat.etat);
        setClient(resultat.client);
      })
      .catch((erreur) => {
        if (arret.annule) return;
        console.error(erreur);
        toast(typo`Kelo Desktop n'a pas pu démarrer : ${texteErreur(erreur)}`, true, { duree: DUREE_ECHEC_DEMARRAGE });
      });
    return () => {
      arret.annule = true;
      finir();
    };
  }, [obtenirClient, toast]);

  useEffect(() => (client ? installerCapture(client) : undefined), [client]);

  useEffect(() => {
    if (!client) return undefined;
    definirPuitsAccord(creerPuitsAccord(client, reglages.notifications));
    return () => definirPuitsAccord(null);
  }, [client, reglages.notifications]);

  const sombre = estSombre(reglages.theme, systeme.sombre);
  const reduire = estReduit(reglages.reduireAnimations, systeme.reduire);
  useEffect(() => appliquerTheme(document.documentElement, sombre, reduire), [sombre, reduire]);

  const contexte = useMemo(() => {
    if (!client || !etat) return null;
    return {
      p: client,
      etat,
      reglages,
      rafraichir: async () => {
        const instantane = await client.etat();
        setEtat(instantane);
        return instantane;
      },
      definirEtat: setEtat,
      // Merged into the latest settings, not those of the last drawing, so quick changes add up.
      changerReglages: (champs) => {
        const suivants = { ...reglagesRef.current, ...champs };
        reglagesRef.current = suivants;
        setReglages(suivants);
        return ecrireRef.current(suivants);
      },
      toast,
      fermerToast: fermer,
      tenirToast: tenir,
      toasts,
      sombre,
      reduire,
    };
  }, [client, etat, reglages, toast, fermer, tenir, toasts, sombre, reduire]);

  if (!contexte) {
    return (
      <>
        <EcranDemarrage />
        <ZoneNotices toasts={toasts} fermer={fermer} tenir={tenir} />
      </>
    );
  }
  return <ContexteKelo.Provider value={contexte}>{children}</ContexteKelo.Provider>;
}
