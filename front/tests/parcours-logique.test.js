import { describe, expect, it } from 'vitest';
import {
  ESPACE_INCONNU, INSTALLATION_INITIALE, appliquerProgression, formatGo, nombreFaites, textesEspace,
} from '../src/ecrans/installation.js';
import { CARTES, boutonModele, choisirModele, configModele } from '../src/ecrans/modele.js';
import { chronologieBienvenue, etapeAffichee, etapesParcours, retourPermis } from '../src/ecrans/parcours.js';
import { rapportAEnvoyer, peutEnvoyer } from '../src/ecrans/rapport.js';
import { ligneServeur, paramsServeur, peutConnecter, peutConnecterDirect } from '../src/ecrans/serveur.js';

const carte = (nom) => CARTES.find((c) => c.nom === nom);

describe('étapes du parcours', () => {
  it.each([
    ['tout neuf', { parcoursTermine: false, questionRapports: true, installe: false, configure: false, serveur: false },
      ['bienvenue', 'ou', 'controle', 'rapports', 'installation', 'modele', 'pret']],
    ['installé sans modèle, parcours fait', { parcoursTermine: true, questionRapports: false, installe: true, configure: false, serveur: false },
      ['modele', 'pret']],
    ['idem avec la question des rapports', { parcoursTermine: true, questionRapports: true, installe: true, configure: false, serveur: false },
      ['rapports', 'modele', 'pret']],
    ['serveur choisi', { parcoursTermine: false, questionRapports: false, installe: false, configure: false, serveur: true },
      ['bienvenue', 'ou', 'controle', 'pret']],
  ])('%s', (_nom, entree, attendu) => {
    expect(etapesParcours(entree)).toEqual(attendu);
  });

  it('borne l’index et interdit le retour depuis installation et pret', () => {
    const etapes = ['bienvenue', 'ou', 'installation', 'pret'];
    expect(etapeAffichee(etapes, 9)).toBe('pret');
    expect(retourPermis(etapes, 0)).toBe(false);
    expect(retourPermis(etapes, 1)).toBe(true);
    expect(retourPermis(etapes, 2)).toBe(false);
    expect(retourPermis(etapes, 3)).toBe(false);
  });

  it('allume le noyau puis les six agents, le plus récent en réflexion', () => {
    const images = chronologieBienvenue();
    expect(images.map((i) => i.t)).toEqual([0, 600, 900, 1320, 1740, 2160, 2580, 3000, 4440]);
    expect(images[0]).toMatchObject({ phase: 'understanding' });
    expect(images[0].noeuds).toHaveLength(1);
    expect(images[0].noeuds[0]).not.toHaveProperty('state');
    const troisieme = images[4].noeuds;
    expect(troisieme.map((n) => n.state)).toEqual([undefined, 'idle', 'idle', 'thinking']);
    expect(images.at(-1).phase).toBe('rest');
    expect(images.at(-1).noeuds.slice(1).every((n) => n.state === 'idle')).toBe(true);
    expect(images.at(-1).noeuds).toHaveLength(7);
  });
});

describe('formatGo', () => {
  it.each([
    [3000000000, '3,0 Go'], [2950000001, '3,0 Go'], [3000000001, '3,1 Go'], [1, '0,1 Go'], [0, '0,1 Go'],
    [1234500000000, '1\u202f234,5 Go'],
  ])('%d octets', (octets, attendu) => {
    expect(formatGo(octets)).toBe(attendu);
  });
});

describe('progression de l’installation', () => {
  const suite = (...evenements) => evenements.reduce(appliquerProgression, INSTALLATION_INITIALE);

  it('marque faites les étapes d’avant, même jamais annoncées', () => {
    const e = suite({ etape: 'dependances', statut: 'en-cours' });
    expect(e.marques).toEqual({ preparation: 'faite', telechargement: 'faite', outils: 'faite', dependances: 'en-cours' });
  });

  it('un échec pendant dependances la marque échouée, laisse commande en attente', () => {
    const e = suite(
      { etape: 'preparation', statut: 'en-cours' },
      { etape: 'dependances', statut: 'en-cours' },
      { etape: 'fin', statut: 'echec', fini: true, reussi: false, message: null, rapportInstalleur: 'propose' },
    );
    expect(e.marques).toEqual({ preparation: 'faite', telechargement: 'faite', outils: 'faite', dependances: 'echec' });
    expect(e.echec).toBe('L’installation n’a pas abouti.');
    expect(e.rapport).toBe('propose');
    expect(nombreFaites(e.marques)).toBe(3);
  });

  it('une réussite marque les cinq étapes; "info" ne marque rien', () => {
    const e = suite({ etape: 'outils', statut: 'info', ligne: 'x' }, { etape: 'fin', statut: 'faite', fini: true, reussi: true });
    expect(nombreFaites(e.marques)).toBe(5);
    expect(e.reussi).toBe(true);
  });

  it('garde au plus 401 lignes, les plus anciennes partent', () => {
    let e = INSTALLATION_INITIALE;
    for (let i = 0; i < 403; i += 1) e = appliquerProgression(e, { etape: 'outils', statut: 'info', ligne: `l${i}` });
    expect(e.console).toHaveLength(401);
    expect(e.console[0]).toBe('l2');
    expect(e.console.at(-1)).toBe('l402');
  });

  it.each([
    ['manque et deux volumes', { manque: 1, volumes: [{ requis: 3000000000, disponible: 2999999999, temporaire: false }, { requis: 500000000, disponible: 100000000, temporaire: true }] },
      'Il manque 0,1 Go sur votre disque pour installer Kelo',
      'Kelo a besoin d’environ 3,0 Go : son programme, son environnement Python et ses outils. Il en reste 3,0 Go sur le disque de votre dossier personnel. Les fichiers temporaires, sur un autre disque, demandent 0,5 Go ; il y en a 0,1 Go.'],
    ['disque rempli pendant l’installation, volume illisible', { manque: 0, volumes: [{ requis: 4000000000, temporaire: false }] },
      'Votre disque s’est rempli pendant l’installation',
      'Kelo a besoin d’environ 4,0 Go : son programme, son environnement Python et ses outils.'],
    ['mesure échouée', ESPACE_INCONNU, 'Votre disque s’est rempli pendant l’installation',
      'Kelo a besoin d’environ 3,0 Go : son programme, son environnement Python et ses outils.'],
  ])('textes de l’espace : %s', (_n, espace, titre, paragraphe) => {
    expect(textesEspace(espace)).toEqual({ titre, paragraphe });
  });
});

describe('cartes de fournisseurs et choix du modèle', () => {
  it.each([
    ['OpenRouter', ['x/openai/gpt-5-mini', 'anthropic/claude-sonnet-4.5'], 'anthropic/claude-sonnet-4.5'],
    ['OpenRouter', ['meta/llama', 'qwen/qwen3'], 'meta/llama'],
    ['Mistral AI', [], 'mistral-large-latest'],
    ['Autre service compatible', [], ''],
    ['Sur cet ordinateur', ['Gemma3:4b', 'LLAMA3'], 'LLAMA3'],
  ])('%s parmi %j', (nom, liste, attendu) => {
    expect(choisirModele(carte(nom), liste)).toBe(attendu);
  });

  it('envoie l’adresse même fixe, et null pour ce qui est vide', () => {
    expect(configModele(carte('OpenAI'), { modele: ' gpt-5 ', adresse: 'https://api.openai.com/v1', cle: '  ' }))
      .toEqual({ fournisseur: 'openai-api', modele: 'gpt-5', baseUrl: 'https://api.openai.com/v1', cle: null });
    expect(Object.keys(configModele(carte('OpenAI'), {}))).toEqual(['fournisseur', 'modele', 'baseUrl', 'cle']);
  });

  it.each([
    ['OpenRouter', { adresse: 'https://openrouter.ai/api/v1', cle: ' ' }, true],
    ['OpenRouter', { adresse: 'https://openrouter.ai/api/v1', cle: 'k' }, false],
    ['Sur cet ordinateur', { adresse: 'http://127.0.0.1:11434/v1', cle: '' }, false],
    ['Autre service compatible', { adresse: ' ', cle: 'k' }, true],
  ])('bouton désactivé : %s %j', (nom, saisie, attendu) => {
    expect(boutonModele(carte(nom), { ...saisie, verifie: false, occupe: false }).desactive).toBe(attendu);
  });

  it('cartes distinctes par identité', () => {
    expect(new Set(CARTES.map((c) => `${c.id}:${c.nom}`)).size).toBe(8);
    expect(CARTES.filter((c) => c.recommande).map((c) => c.nom)).toEqual(['OpenRouter']);
  });
});

describe('formulaire du serveur', () => {
  const base = { adresse: 'moi@h', code: 'c', sansCode: false, motDePasse: '', phrase: '', obstacle: null, empreinte: null };

  it('construit les paramètres dans l’ordre, sans code quand il n’y en a pas', () => {
    const p = paramsServeur({ ...base, sansCode: true, motDePasse: 'pw', obstacle: { type: 'phrase-de-passe', cle: '/k' } });
    expect(p).toEqual({ adresse: 'moi@h', code: null, motDePasse: 'pw', phrase: null, clePhrase: '/k', empreinteConfirmee: null });
    expect(Object.keys(p)).toEqual(['adresse', 'code', 'motDePasse', 'phrase', 'clePhrase', 'empreinteConfirmee']);
    expect(paramsServeur({ ...base, obstacle: { type: 'mot-de-passe' } }, { empreinteConfirmee: 'SHA256:x' }))
      .toMatchObject({ clePhrase: null, empreinteConfirmee: 'SHA256:x', code: 'c' });
  });

  it.each([
    [{ adresse: 'hote', code: 'c', sansCode: false }, false],
    [{ adresse: 'a@h', code: '  ', sansCode: false }, false],
    [{ adresse: 'a@h', code: '', sansCode: true }, true],
    [{ adresse: ' a@h ', code: 'c', sansCode: false, occupe: true }, false],
  ])('bouton SSH %j', (f, attendu) => {
    expect(peutConnecter(f)).toBe(attendu);
  });

  it('clé directe de 16 caractères au moins', () => {
    expect(peutConnecterDirect({ urlDirecte: 'http://10.0.0.1:8642', cleDirecte: 'a'.repeat(15) })).toBe(false);
    expect(peutConnecterDirect({ urlDirecte: 'http://10.0.0.1:8642', cleDirecte: 'a'.repeat(16) })).toBe(true);
    expect(peutConnecterDirect({ urlDirecte: ' ', cleDirecte: 'a'.repeat(16) })).toBe(false);
  });

  it.each([
    [{ mode: 'local' }, null],
    [{ mode: 'ssh', libelle: 'moi@h', nom: null, versionServeur: '0.3.0', trousseau: true }, 'moi@h · Kelo 0.3.0 · par SSH'],
    [{ mode: 'direct', libelle: 'http://10.0.0.1', nom: 'Boîte', versionServeur: null, trousseau: true }, 'Boîte'],
    [{ mode: 'direct', libelle: null, nom: null }, 'Serveur'],
  ])('ligne du serveur %j', (connexion, attendu) => {
    expect(ligneServeur(connexion)?.texte ?? null).toBe(attendu);
  });

  it('dit quand le trousseau manque', () => {
    expect(ligneServeur({ mode: 'ssh', libelle: 'a@h', trousseau: false }).trousseau).toMatch(/^Le trousseau du système est indisponible/);
    expect(ligneServeur({ mode: 'ssh', libelle: 'a@h', trousseau: true }).trousseau).toBeNull();
  });
});

describe('rapport à envoyer', () => {
  const prepare = { source: 'kelo-desktop', consentement: false, message: 'm', journal: '', contact: null };
  it('un contact blanc disparaît; sinon rogné', () => {
    expect(rapportAEnvoyer(prepare, 'd', '   ')).not.toHaveProperty('contact');
    expect(rapportAEnvoyer(prepare, 'd', ' a@b ')).toMatchObject({ consentement: true, message: 'd', contact: 'a@b' });
    expect(rapportAEnvoyer(null, 'd', '')).toBeNull();
  });
  it.each([
    [prepare, ' ', 'pret', false],
    [{ ...prepare, journal: 'ligne' }, '', 'pret', true],
    [prepare, 'd', 'encours', false],
    [null, 'd', 'pret', false],
  ])('envoi possible %#', (p, d, phase, attendu) => {
    expect(peutEnvoyer(p, d, phase)).toBe(attendu);
  });
});
