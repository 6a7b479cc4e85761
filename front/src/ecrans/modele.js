// The provider cards of the model step, and the model chosen in advance from a list.

export const ADRESSE_LOCALE = 'http://127.0.0.1:11434/v1';
export const DOMAINE_MISTRAL = 'api.mistral.ai';

export const CARTES = [
  {
    id: 'openrouter', nom: 'OpenRouter', recommande: true, description: 'Une seule clé pour les principaux modèles du marché.',
    baseUrl: 'https://openrouter.ai/api/v1', baseUrlModifiable: false, cleRequise: true, prefixeCle: 'sk-or-',
    lienCle: 'https://openrouter.ai/keys', suggestions: [], prefere: ['anthropic/claude-sonnet', 'openai/gpt-5', 'google/gemini'],
  },
  {
    id: 'anthropic', nom: 'Anthropic', description: 'Les modèles Claude, directement.',
    baseUrl: 'https://api.anthropic.com', baseUrlModifiable: false, cleRequise: true, prefixeCle: 'sk-ant-',
    lienCle: 'https://console.anthropic.com/settings/keys', suggestions: [], prefere: ['claude-sonnet', 'claude-opus'],
  },
  {
    id: 'openai-api', nom: 'OpenAI', description: 'Les modèles GPT, directement.',
    baseUrl: 'https://api.openai.com/v1', baseUrlModifiable: false, cleRequise: true, prefixeCle: 'sk-',
    lienCle: 'https://platform.openai.com/api-keys', suggestions: [], prefere: ['gpt-5', 'gpt-4.1'],
  },
  {
    id: 'custom', nom: 'Mistral AI', description: 'Un acteur français, modèles hébergés en Europe.',
    baseUrl: `https://${DOMAINE_MISTRAL}/v1`, baseUrlModifiable: false, cleRequise: true,
    lienCle: 'https://console.mistral.ai/api-keys', suggestions: ['mistral-large-latest', 'mistral-medium-latest'],
    prefere: ['mistral-large', 'mistral-medium'],
  },
  {
    id: 'gemini', nom: 'Google Gemini', description: 'Les modèles Gemini de Google AI Studio.',
    baseUrl: 'https://generativelanguage.googleapis.com/v1beta', baseUrlModifiable: false, cleRequise: true,
    lienCle: 'https://aistudio.google.com/apikey', suggestions: [], prefere: ['gemini-2.5-pro', 'gemini-2.5-flash', 'gemini'],
  },
  {
    id: 'deepseek', nom: 'DeepSeek', description: 'Des modèles performants à bas coût.',
    baseUrl: 'https://api.deepseek.com/v1', baseUrlModifiable: false, cleRequise: true,
    lienCle: 'https://platform.deepseek.com/api_keys', suggestions: ['deepseek-chat'], prefere: ['deepseek-chat'],
  },
  {
    id: 'custom', nom: 'Sur cet ordinateur', local: true, description: 'Ollama ou LM Studio : rien ne sort de votre machine.',
    baseUrl: ADRESSE_LOCALE, baseUrlModifiable: true, cleRequise: false, lienCle: null, suggestions: [],
    prefere: ['qwen', 'llama', 'mistral', 'gemma'],
  },
  {
    id: 'custom', nom: 'Autre service compatible', description: 'Toute adresse compatible avec l’API d’OpenAI.',
    baseUrl: '', baseUrlModifiable: true, cleRequise: false, lienCle: null, suggestions: [], prefere: [],
  },
];

export const identiteCarte = (carte) => `${carte.id}:${carte.nom}`;

export function choisirModele(carte, modeles) {
  const liste = Array.isArray(modeles) ? modeles : [];
  for (const morceau of carte.prefere ?? []) {
    const trouve = liste.find((m) => String(m).toLowerCase().includes(morceau));
    if (trouve !== undefined) return trouve;
  }
  if (liste.length > 0) return liste[0];
  return carte.suggestions?.[0] ?? '';
}

const ouNull = (t) => {
  const r = String(t ?? '').trim();
  return r === '' ? null : r;
};

export function configModele(carte, { modele, adresse, cle }) {
  return { fournisseur: carte.id, modele: String(modele ?? '').trim(), baseUrl: ouNull(adresse), cle: ouNull(cle) };
}

export function boutonModele(carte, { adresse, cle, verifie, occupe }) {
  let libelle;
  if (occupe) libelle = verifie ? 'Enregistrement…' : 'Vérification…';
  else libelle = verifie ? 'Enregistrer et continuer' : 'Vérifier la clé';
  const desactive = occupe
    || (carte.cleRequise && String(cle ?? '').trim() === '')
    || (carte.baseUrlModifiable && String(adresse ?? '').trim() === '');
  return { libelle, desactive };
}
