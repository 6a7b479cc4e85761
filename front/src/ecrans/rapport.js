// The problem report as it will leave, and when it may be sent.
export const LIBELLES_ETAPE = {
  installation: 'Installation de Kelo',
  'mise-a-jour': 'Mise à jour de Kelo',
  passerelle: 'Démarrage de Kelo',
  autre: 'Autre problème',
};

export const LIMITE_DESCRIPTION = 4000;
export const LIMITE_CONTACT = 200;

export const libelleEtape = (etape) => LIBELLES_ETAPE[etape] ?? LIBELLES_ETAPE.autre;

export function rapportAEnvoyer(prepare, description, contact) {
  if (!prepare) return null;
  const rapport = { ...prepare, consentement: true, message: description };
  const c = String(contact ?? '').trim();
  if (c === '') delete rapport.contact;
  else rapport.contact = c;
  return rapport;
}

const blanc = (t) => String(t ?? '').trim() === '';

export function peutEnvoyer(prepare, description, phase) {
  return Boolean(prepare) && phase !== 'encours' && (!blanc(description) || !blanc(prepare.journal));
}
