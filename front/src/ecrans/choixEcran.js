// The journey comes first until it is over, and again when the local agent is missing
// or has no model.
export function choisirPremierEcran(reglages, etat) {
  if (!reglages?.parcoursTermine) return 'parcours';
  const local = etat?.connexion?.mode === 'local';
  if (local && (!etat?.installe || !etat?.configure)) return 'parcours';
  return 'principale';
}
