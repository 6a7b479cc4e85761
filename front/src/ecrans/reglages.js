// Wording of the settings page.
import { DOMAINE_MISTRAL } from './modele.js';

const TITRES_PASSERELLE = {
  prete: 'En marche',
  externe: 'En marche (lancé hors de l’application)',
  demarrage: 'Démarrage…',
  erreur: 'Hors service',
};

export const titreEtatPasserelle = (statut) => TITRES_PASSERELLE[statut] ?? 'À l’arrêt';

const NOMS = {
  openrouter: 'OpenRouter',
  anthropic: 'Anthropic',
  'openai-api': 'OpenAI',
  gemini: 'Google Gemini',
  deepseek: 'DeepSeek',
  lmstudio: 'LM Studio',
};

export function nomFournisseur(fournisseur, baseUrl) {
  if (Object.hasOwn(NOMS, fournisseur)) return NOMS[fournisseur];
  const adresse = String(baseUrl ?? '');
  if (adresse.includes(DOMAINE_MISTRAL)) return 'Mistral AI';
  if (adresse.includes('127.0.0.1') || adresse.includes('localhost')) return 'Sur cet ordinateur';
  return adresse || fournisseur;
}

// Which gateway buttons the row offers.
export function boutonsPasserelle(passerelle) {
  const statut = passerelle?.statut;
  return {
    rapport: statut === 'erreur',
    demarrer: statut === 'arretee' || statut === 'erreur',
    controler: statut === 'prete' && Boolean(passerelle?.gereeParApp),
  };
}
