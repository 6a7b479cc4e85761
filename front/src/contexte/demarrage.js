import { completerReglages } from './reglages.js';
import { appliquerEvenement, definirPuitsJournal, fusionnerDeltas, remplacerJournal } from '../stores/depot.js';
import { regrouperParImage } from '../stores/parImage.js';

export const LIMITE_JOURNAL_DEMARRAGE = 1500;

// The start of the page: the client, the three first loads together, then the two events
// (run events applied a frame at a time).
// `surEtat` receives every snapshot sent after the start; `arret.annule` stops a start
// whose page went away. Resolves to what the page context needs, or rejects when
// the client, `etat_kelo` or a subscription fails.
export async function demarrer({ obtenirClient, surEtat, arret = { annule: false } }) {
  const client = await obtenirClient();
  const fins = [];
  const finir = () => fins.splice(0).forEach((fin) => fin());
  let pret = false;
  let recu = null;

  try {
    // Listening before asking: a snapshot sent while `etat_kelo` runs is newer than
    // its answer and must not be overwritten by it.
    fins.push(await client.surEtat((instantane) => {
      if (pret) surEtat(instantane);
      else recu = instantane;
    }));
    if (arret.annule) throw arret;

    const [etat, reglages, journal] = await Promise.all([
      client.etat(),
      client.reglages().catch(() => ({})),
      client.journal(LIMITE_JOURNAL_DEMARRAGE).catch(() => []),
    ]);
    if (arret.annule) throw arret;

    remplacerJournal(journal);
    definirPuitsJournal((entree) => {
      Promise.resolve()
        .then(() => client.ajouterJournal(entree))
        .catch(() => {});
    });
    const evenements = regrouperParImage(appliquerEvenement, { fusionner: fusionnerDeltas });
    fins.push(await client.surEvenement(evenements.recevoir));
    fins.push(evenements.vider);
    if (arret.annule) throw arret;

    pret = true;
    return { client, etat: recu ?? etat, reglages: completerReglages(reglages), finir };
  } catch (erreur) {
    finir();
    throw erreur;
  }
}
