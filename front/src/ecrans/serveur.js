// The server connection form's rules: what is sent, when the buttons work, the server line.

export const ouNull = (t) => (t === '' || t == null ? null : t);

export function paramsServeur(formulaire, surcharges = {}) {
  const { adresse, code, sansCode, motDePasse, phrase, obstacle, empreinte } = formulaire;
  return {
    adresse,
    code: sansCode ? null : code,
    motDePasse: ouNull(motDePasse),
    phrase: ouNull(phrase),
    clePhrase: obstacle?.type === 'phrase-de-passe' ? obstacle.cle : null,
    empreinteConfirmee: empreinte ?? null,
    ...surcharges,
  };
}

export const peutConnecter = ({ adresse, code, sansCode, occupe }) => !occupe && adresse.trim().includes('@') && (sansCode || code.trim() !== '');

export const peutConnecterDirect = ({ urlDirecte, cleDirecte, occupe }) => !occupe && urlDirecte.trim() !== '' && cleDirecte.length >= 16;

export const TROUSSEAU_ABSENT = 'Le trousseau du système est indisponible : la connexion vaut pour cette session.';

// The server line's text, and the credential-store sentence when it applies; null in local mode.
export function ligneServeur(connexion) {
  if (!connexion || connexion.mode === 'local') return null;
  let texte = connexion.nom || connexion.libelle || 'Serveur';
  if (connexion.versionServeur) texte += ` · Kelo ${connexion.versionServeur}`;
  if (connexion.mode === 'ssh') texte += ' · par SSH';
  return { texte, trousseau: connexion.trousseau === false ? TROUSSEAU_ABSENT : null };
}
