import { readFileSync } from 'node:fs';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BoutonRapport } from '../src/composants/BoutonRapport.jsx';
import { ZoneNotices } from '../src/composants/ZoneNotices.jsx';
import { creerNotices } from '../src/contexte/notices.js';
import { CarteAccord } from '../src/ecrans/CarteAccord.jsx';
import { EtapeModele } from '../src/ecrans/EtapeModele.jsx';
import { Parcours } from '../src/ecrans/Parcours.jsx';
import { EcranEspace } from '../src/ecrans/EcranEspace.jsx';
import { EcranInstallation } from '../src/ecrans/EcranInstallation.jsx';
import { FenetrePrincipale } from '../src/ecrans/FenetrePrincipale.jsx';
import { annoncesDepot } from '../src/ecrans/annonces.js';
import { ChoixModeAccords } from '../src/ecrans/PageAccords.jsx';
import { PageReglages } from '../src/ecrans/PageReglages.jsx';
import { Racine } from '../src/ecrans/Racine.jsx';
import { FormulaireServeur } from '../src/ecrans/FormulaireServeur.jsx';
import { ListeConversations } from '../src/ecrans/ListeConversations.jsx';
import { VueConversation } from '../src/ecrans/VueConversation.jsx';
import { appliquerEvenement, reinitialiserDepot } from '../src/stores/depot.js';
import { reinitialiserMaj } from '../src/stores/etatMaj.js';
import { monter } from './aides/fenetre.jsx';

vi.mock('../src/graphe/KeloGraph.js', () => import('./aides/kelograph-factice.js'));

const attendre = () => act(async () => {});

beforeEach(() => reinitialiserDepot());
afterEach(() => {
  cleanup();
  reinitialiserMaj();
  vi.useRealTimers();
  document.head.querySelectorAll('style[data-essai]').forEach((s) => s.remove());
});

// The page's own rules, in the order the page loads them. jsdom applies matching rules in the
// order they come, without weighing selectors: enough for a rule that a later one undoes.
function poserFeuilles() {
  for (const nom of ['base', 'classes']) {
    const style = document.createElement('style');
    style.dataset.essai = '';
    style.textContent = readFileSync(`src/styles/${nom}.css`, 'utf8');
    document.head.append(style);
  }
}

describe('the focus shows', () => {
  it('on the conversation search field', () => {
    poserFeuilles();
    const { container } = monter(<ListeConversations conversations={[]} ouverte={null} masquees={new Set()} revision={0} surOuvrir={vi.fn()} surRafraichir={vi.fn()} surSupprimer={vi.fn()} />);
    // Found without the role queries, whose visibility checks fill jsdom's style cache, which a
    // change of focus does not empty.
    const champ = container.querySelector('input[aria-label="Chercher une conversation"]');
    champ.focus();
    expect(getComputedStyle(champ).boxShadow).toBe('inset 0 0 0 2px var(--focus)');
  });

  it('around the message box, whose text area draws no ring itself', async () => {
    poserFeuilles();
    const { container } = monter(<VueConversation surPage={vi.fn()} titre={null} surSupprimer={vi.fn()} />);
    await attendre();
    const cadre = container.querySelector('.compositeur .cadre');
    container.querySelector('textarea[aria-label="Votre demande"]').focus();
    expect([getComputedStyle(cadre).outline, getComputedStyle(cadre).outlineOffset]).toEqual(['2px solid var(--focus)', '2px']);
  });
});

// A colour token's light and dark values, read from the page's tokens.
function couleurJeton(nom) {
  const jetons = Object.fromEntries([...readFileSync('src/styles/jetons.css', 'utf8').matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
  const resoudre = (valeur, sombre) => {
    const choix = /^light-dark\((.+?),\s*(.+)\)$/.exec(valeur);
    if (choix) return resoudre(choix[sombre ? 2 : 1].trim(), sombre);
    const renvoi = /^var\((--[\w-]+)\)$/.exec(valeur);
    return renvoi ? resoudre(jetons[renvoi[1]], sombre) : valeur;
  };
  return { clair: resoudre(jetons[nom], false), sombre: resoudre(jetons[nom], true) };
}

function contraste(a, b) {
  const lum = (hex) => {
    const [r, g, bl] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
      .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((m, n) => n - m);
  return (x + 0.05) / (y + 0.05);
}

describe('the installation screen', () => {
  const client = { surInstallation: vi.fn(async () => () => {}), verifierEspace: vi.fn(async () => ({ suffisant: true })), installerKelo: vi.fn(async () => null) };

  it('writes its waiting steps at a legible contrast, light and dark', () => {
    poserFeuilles();
    const { container } = monter(<EcranInstallation surSuite={vi.fn()} />, { client });
    const attente = container.querySelectorAll('.etape-install.attente');
    expect(attente).toHaveLength(5);
    const jeton = /^var\((--[\w-]+)\)$/.exec(getComputedStyle(attente[0]).color)[1];
    const texte = couleurJeton(jeton);
    const fond = couleurJeton('--bg');
    expect(contraste(texte.clair, fond.clair)).toBeGreaterThanOrEqual(4.5);
    expect(contraste(texte.sombre, fond.sombre)).toBeGreaterThanOrEqual(4.5);
  });

  it('says in words where each step stands, and the failure as an alert', async () => {
    const ecouteur = {};
    const suivi = { ...client, surInstallation: vi.fn(async (f) => { ecouteur.f = f; return () => {}; }) };
    const { container } = monter(<EcranInstallation surSuite={vi.fn()} />, { client: suivi });
    await attendre();
    const region = container.querySelector('.etapes-install');
    expect(region.getAttribute('aria-live')).toBe('polite');
    const lus = () => [...region.querySelectorAll('.sr-only')].map((e) => e.textContent);
    expect(lus()[0]).toBe('Préparation\u00a0: étape à venir');
    fireEvent.click(screen.getByRole('button', { name: 'Installer Kelo' }));
    await attendre();
    act(() => ecouteur.f({ etape: 'dependances', statut: 'en-cours', ligne: null, fini: false }));
    act(() => ecouteur.f({ etape: 'fin', statut: 'echec', ligne: null, fini: true, reussi: false, message: 'Réseau coupé' }));
    expect(lus()).toEqual([
      'Préparation\u00a0: étape terminée',
      'Téléchargement de Kelo et vérification de son empreinte\u00a0: étape terminée',
      'Outils d’installation\u00a0: étape terminée',
      'Python et composants de Kelo\u00a0: étape en échec',
      'Commande kelo\u00a0: étape à venir',
    ]);
    // The visible labels are not read a second time.
    expect([...region.querySelectorAll('.libelle')].every((e) => e.getAttribute('aria-hidden') === 'true')).toBe(true);
    const alerte = screen.getByRole('alert');
    expect(alerte.textContent).toContain('Je suis désolé\u00a0: l’installation n’a pas abouti.Réseau coupé');
  });

  it('names its progress bar and tells how many steps are done', async () => {
    const ecouteur = {};
    const suivi = { ...client, surInstallation: vi.fn(async (f) => { ecouteur.f = f; return () => {}; }) };
    monter(<EcranInstallation surSuite={vi.fn()} />, { client: suivi });
    await attendre();
    fireEvent.click(screen.getByRole('button', { name: 'Installer Kelo' }));
    await attendre();
    const barre = () => screen.getByRole('progressbar', { name: 'Installation de Kelo' });
    // Nothing done yet: a sliding band, whose value is unknown.
    expect(barre().hasAttribute('aria-valuenow')).toBe(false);
    act(() => ecouteur.f({ etape: 'outils', statut: 'en-cours', ligne: null, fini: false }));
    expect([barre().getAttribute('aria-valuenow'), barre().getAttribute('aria-valuetext')]).toEqual(['2', '2 étapes terminées sur 5']);
  });
});

describe('the server form', () => {
  it('reads out each refusal of the password, the same sentence again included', async () => {
    const refus = { etape: 'obstacle', obstacle: { type: 'mot-de-passe', refuse: true } };
    const connecterServeur = vi.fn()
      .mockResolvedValueOnce({ etape: 'obstacle', obstacle: { type: 'mot-de-passe', refuse: false } })
      .mockResolvedValue(refus);
    monter(<FormulaireServeur surConnecte={vi.fn()} />, { client: { connecterServeur } });
    fireEvent.change(screen.getByLabelText('Adresse SSH du serveur'), { target: { value: 'moi@hote' } });
    fireEvent.click(screen.getByRole('button', { name: 'Je n’ai pas de code' }));
    fireEvent.click(screen.getByRole('button', { name: 'Se connecter' }));
    await attendre();
    expect(screen.queryByRole('alert')).toBeNull();
    const champ = screen.getByLabelText('Mot de passe de moi@hote');
    fireEvent.change(champ, { target: { value: 'faux' } });
    fireEvent.keyDown(champ, { key: 'Enter' });
    await attendre();
    const premiere = screen.getByRole('alert');
    expect(premiere.textContent).toBe('Mot de passe refusé\u00a0: vérifiez-le.');
    expect(champ.getAttribute('aria-invalid')).toBe('true');
    expect(champ.getAttribute('aria-describedby')).toBe(premiere.id);
    fireEvent.keyDown(champ, { key: 'Enter' });
    await attendre();
    // A new alert, which a screen reader reads again; the old one is gone.
    expect(screen.getByRole('alert')).not.toBe(premiere);
    expect(premiere.isConnected).toBe(false);
  });
});

// A click as a pointer makes it: the pressed control takes the focus first, which jsdom leaves out.
function cliquer(element) {
  element.focus();
  fireEvent.click(element);
}
const actif = () => document.activeElement;
const nomActif = () => actif().getAttribute('aria-label') ?? actif().textContent;
const FINE = '\u202f';
const REGLAGES_CLIENT = {
  verifierMajApp: vi.fn(async () => ({ disponible: null, mode: 'aucune', message: null })),
  verifierMiseAJour: vi.fn(async () => null),
  capacitesVoix: vi.fn(async () => ({ kelo: false })),
  preparerRapport: vi.fn(async () => ({ message: '', journal: 'fin du journal', systeme: { detail: 'x', version: 'y', arch: 'z' } })),
};
const LOCAL = { connexion: { mode: 'local' }, passerelle: { statut: 'prete', port: 8642 }, modele: null, modeAccords: 'manual', rapportsAutomatiques: null };

describe.each([
  {
    nom: 'Supprimer la conversation',
    ouvrir: async () => {
      monter(<FenetrePrincipale />, { client: { conversations: vi.fn(async () => [{ id: 's1', titre: 'Vacances', derniere: 1 }]) } });
      await attendre();
      const bouton = screen.getByRole('button', { name: `Actions pour «${FINE}Vacances${FINE}»` });
      cliquer(bouton);
      cliquer(screen.getByRole('menuitem', { name: 'Supprimer…' }));
      return bouton;
    },
    premier: 'Annuler',
  },
  {
    nom: 'Envoyer un rapport',
    ouvrir: async () => {
      monter(<BoutonRapport etape="autre" />, { client: REGLAGES_CLIENT });
      cliquer(screen.getByRole('button', { name: 'Envoyer un rapport' }));
      await attendre();
      return screen.getByRole('button', { name: 'Envoyer un rapport' });
    },
    premier: 'Ce qui s’est passé',
  },
  {
    nom: 'Changer de modèle',
    ouvrir: async () => {
      monter(<PageReglages />, { client: REGLAGES_CLIENT, etat: LOCAL });
      await attendre();
      const bouton = screen.getAllByRole('button', { name: 'Changer' })[0];
      cliquer(bouton);
      return bouton;
    },
    premier: 'OpenRouter',
  },
  {
    nom: 'Kelo sur un serveur',
    ouvrir: async () => {
      monter(<PageReglages />, { client: REGLAGES_CLIENT, etat: LOCAL });
      await attendre();
      const bouton = screen.getByRole('button', { name: 'Se connecter à un serveur' });
      cliquer(bouton);
      return bouton;
    },
    premier: 'Adresse SSH du serveur',
  },
])('the dialog "$nom"', ({ nom, ouvrir, premier }) => {
  it('takes the focus, keeps Tab inside, closes on Escape and gives the focus back to its opener', async () => {
    const ouvreur = await ouvrir();
    const dialogue = screen.getByRole('dialog', { name: nom });
    expect(dialogue.contains(actif())).toBe(true);
    const etiquette = actif().labels?.[0]?.textContent;
    expect(etiquette ?? nomActif()).toMatch(premier);
    const controles = [...dialogue.querySelectorAll('button:not([disabled]), input:not([disabled]), textarea, select, summary, [tabindex="0"]')];
    controles.at(-1).focus();
    fireEvent.keyDown(actif(), { key: 'Tab' });
    expect(actif()).toBe(controles[0]);
    fireEvent.keyDown(actif(), { key: 'Tab', shiftKey: true });
    expect(actif()).toBe(controles.at(-1));
    fireEvent.keyDown(actif(), { key: 'Escape' });
    await attendre();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(actif()).toBe(ouvreur);
  });
});

describe('the focus goes to what takes the place of the control that had it', () => {
  it('a new step of the journey without a control named to focus: its heading', async () => {
    monter(<Parcours surFin={vi.fn()} />, { etat: { ...LOCAL, installe: true, configure: true } });
    expect(nomActif()).toBe('Faire connaissance');
    cliquer(actif());
    expect(actif().tagName).toBe('H1');
    expect(actif().textContent).toBe('Où tourne Kelo\u202f?');
    cliquer(screen.getByRole('button', { name: 'Continuer' }));
    expect(actif().textContent).toBe('Vous gardez le contrôle');
    cliquer(screen.getByRole('button', { name: 'Continuer' }));
    await attendre();
    // The reports step names its own: "Non".
    expect(nomActif()).toBe('Non');
  });

  it('the end of the journey: the main window\'s message box', async () => {
    const etat = { connexion: { mode: 'ssh', libelle: 'moi@h' }, passerelle: { statut: 'prete' }, rapportsAutomatiques: false, modeAccords: 'manual' };
    monter(<Racine />, { etat });
    for (const nom of ['Faire connaissance', 'Continuer', 'Continuer', 'Commencer']) {
      cliquer(screen.getByRole('button', { name: nom }));
      await attendre();
    }
    expect(actif()).toBe(screen.getByLabelText('Votre demande'));
  });

  it('"Je n’ai pas de code" and back', () => {
    monter(<FormulaireServeur surConnecte={vi.fn()} />);
    cliquer(screen.getByRole('button', { name: 'Je n’ai pas de code' }));
    expect(nomActif()).toBe('J’ai un code, finalement');
    cliquer(actif());
    expect(actif()).toBe(screen.getByLabelText('Code d’appairage'));
  });

  it('"Installer Kelo" gives way to "Annuler", which gives way to "Réessayer"', async () => {
    const ecouteur = {};
    const client = {
      surInstallation: vi.fn(async (f) => { ecouteur.f = f; return () => {}; }),
      verifierEspace: vi.fn(async () => ({ suffisant: true })),
      installerKelo: vi.fn(async () => null),
    };
    monter(<EcranInstallation surSuite={vi.fn()} />, { client });
    await attendre();
    cliquer(screen.getByRole('button', { name: 'Installer Kelo' }));
    await attendre();
    expect(nomActif()).toBe('Annuler');
    act(() => ecouteur.f({ etape: 'fin', statut: 'echec', ligne: null, fini: true, reussi: false, message: 'non' }));
    expect(nomActif()).toBe('Réessayer');
  });

  it('"Vérifier la clé" keeps it while it checks', async () => {
    let repondre;
    const verifierModele = vi.fn(() => new Promise((ok) => { repondre = ok; }));
    monter(<EtapeModele surSuite={vi.fn()} />, { client: { verifierModele } });
    fireEvent.change(screen.getByLabelText('Clé d’accès'), { target: { value: 'cle' } });
    cliquer(screen.getByRole('button', { name: 'Vérifier la clé' }));
    expect(nomActif()).toBe('Vérification…');
    expect([actif().disabled, actif().getAttribute('aria-disabled')]).toEqual([false, 'true']);
    fireEvent.click(actif());
    expect(verifierModele).toHaveBeenCalledTimes(1);
    await act(async () => repondre({ ok: true, message: 'Bonne clé.', modeles: ['m'] }));
    expect(nomActif()).toBe('Enregistrer et continuer');
  });

  it('folding and unfolding the Lentille', async () => {
    monter(<VueConversation surPage={vi.fn()} titre="Fil" surSupprimer={vi.fn()} />);
    fireEvent.change(screen.getByLabelText('Votre demande'), { target: { value: 'x' } });
    fireEvent.keyDown(screen.getByLabelText('Votre demande'), { key: 'Enter' });
    await attendre();
    cliquer(screen.getByRole('button', { name: /Déplier la Lentille$/ }));
    expect(nomActif()).toBe('Replier la Lentille');
    cliquer(actif());
    expect(nomActif()).toMatch(/Déplier la Lentille$/);
  });

  it('answering an approval: the card, now the record of the answer', () => {
    const accord = { id: 'a1', runId: 'r1', requestId: null, statut: 'attente', commande: 'ls', description: null, t: 1000, offre: ['once', 'deny'] };
    const { rerender } = monter(<CarteAccord accord={accord} />);
    cliquer(screen.getByRole('button', { name: 'Refuser' }));
    rerender(<CarteAccord accord={{ ...accord, statut: 'refuse', choixFait: 'deny' }} />);
    expect(actif()).toBe(screen.getByRole('group', { name: 'Accord' }));
  });

  it('the conversation menu and a rename: back to the row', async () => {
    const props = { conversations: [{ id: 's1', titre: 'Vacances', derniere: 1 }], ouverte: null, masquees: new Set(), revision: 0, surOuvrir: vi.fn(), surRafraichir: vi.fn(async () => {}), surSupprimer: vi.fn() };
    monter(<ListeConversations {...props} />);
    const bouton = screen.getByRole('button', { name: `Actions pour «${FINE}Vacances${FINE}»` });
    cliquer(bouton);
    expect(nomActif()).toBe('Renommer');
    fireEvent.keyDown(actif(), { key: 'ArrowUp' });
    expect(nomActif()).toBe('Supprimer…');
    fireEvent.keyDown(actif(), { key: 'ArrowDown' });
    expect(nomActif()).toBe('Renommer');
    fireEvent.keyDown(actif(), { key: 'End' });
    fireEvent.keyDown(actif(), { key: 'Home' });
    fireEvent.keyDown(actif(), { key: 'ArrowDown' });
    expect(nomActif()).toBe('Épingler');
    fireEvent.keyDown(actif(), { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(actif()).toBe(bouton);
    cliquer(bouton);
    cliquer(screen.getByRole('menuitem', { name: 'Renommer' }));
    await attendre();
    expect(actif()).toBe(screen.getByLabelText('Nouveau titre de la conversation'));
    fireEvent.keyDown(actif(), { key: 'Escape' });
    expect(actif().className).toBe('conv-item');
    expect(actif().textContent).toContain('Vacances');
  });
});

describe('a notice with an action', () => {
  it('keeps its time while held, and tells the one who gave the action', () => {
    vi.useFakeTimers();
    const { magasin, toast, tenir } = creerNotices();
    const surTenue = vi.fn();
    const n = toast('Conversation supprimée.', false, { duree: 8000, action: { libelle: 'Annuler', faire() {} }, surTenue });
    vi.advanceTimersByTime(5000);
    tenir(n, true);
    vi.advanceTimersByTime(60_000);
    expect(magasin.lire()).toHaveLength(1);
    tenir(n, false);
    expect(surTenue.mock.calls).toEqual([[true], [false]]);
    vi.advanceTimersByTime(2999);
    expect(magasin.lire()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(magasin.lire()).toEqual([]);
  });

  it('is held by its focus or the pointer, and its action gives the focus back to where it was', () => {
    const tenir = vi.fn();
    const faire = vi.fn();
    const fermer = vi.fn();
    const notice = { numero: 4, texte: 'Supprimée.', erreur: false, action: { libelle: 'Annuler', faire } };
    const { rerender } = render(<><button type="button">avant</button><ZoneNotices toasts={[notice]} fermer={fermer} tenir={tenir} /></>);
    const avant = screen.getByRole('button', { name: 'avant' });
    avant.focus();
    const action = screen.getByRole('button', { name: 'Annuler' });
    action.focus();
    fireEvent.mouseEnter(action.parentElement);
    action.blur();
    fireEvent.mouseLeave(action.parentElement);
    expect(tenir.mock.calls).toEqual([[4, true], [4, true], [4, true], [4, false]]);
    action.focus();
    fireEvent.click(action);
    expect([fermer.mock.calls, faire.mock.calls.length]).toEqual([[[4]], 1]);
    rerender(<><button type="button">avant</button><ZoneNotices toasts={[]} fermer={fermer} tenir={tenir} /></>);
    expect(actif()).toBe(avant);
  });

  it('the deletion that "Annuler" can still stop waits while its notice is held', async () => {
    vi.useFakeTimers();
    const { p, toast } = monter(<FenetrePrincipale />, { client: { conversations: vi.fn(async () => [{ id: 's1', titre: 'Vacances', derniere: 1 }]) } });
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    fireEvent.click(screen.getByRole('button', { name: `Actions pour «${FINE}Vacances${FINE}»` }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Supprimer…' }));
    fireEvent.click(screen.getByRole('button', { name: 'Supprimer' }));
    const { surTenue } = toast.mock.calls.at(-1)[2];
    await act(async () => { await vi.advanceTimersByTimeAsync(3000); });
    surTenue(true);
    await act(async () => { await vi.advanceTimersByTimeAsync(30_000); });
    expect(p.supprimerConversation).not.toHaveBeenCalled();
    surTenue(false);
    await act(async () => { await vi.advanceTimersByTimeAsync(4999); });
    expect(p.supprimerConversation).not.toHaveBeenCalled();
    await act(async () => { await vi.advanceTimersByTimeAsync(1); });
    expect(p.supprimerConversation).toHaveBeenCalledExactlyOnceWith('s1');
  });
});

describe.each([
  ['Où tourne Kelo', () => {
    monter(<Parcours surFin={vi.fn()} />, { etat: { ...LOCAL, installe: true, configure: true } });
    cliquer(screen.getByRole('button', { name: 'Faire connaissance' }));
  }, ['Kelo sur cet ordinateur', 'Kelo sur un serveur']],
  ['Service d’IA', () => monter(<EtapeModele surSuite={vi.fn()} />), ['OpenRouter', 'Anthropic', 'OpenAI', 'Mistral AI', 'Google Gemini', 'DeepSeek', 'Sur cet ordinateur', 'Autre service compatible']],
  ['Quand demander votre accord', () => monter(<ChoixModeAccords />, { etat: { ...LOCAL, modeAccords: 'smart' } }), ['À chaque action sensible', 'Seulement en cas de doute', 'Jamais']],
])('the radio group "%s"', (nom, ouvrir, choix) => {
  const coches = (groupe) => [...groupe.querySelectorAll('[role="radio"]')].filter((r) => r.getAttribute('aria-checked') === 'true');
  const nomRadio = (r) => r.querySelector('.t-fort').firstChild.textContent;

  it('is one stop for Tab; the arrows move round it and choose', async () => {
    ouvrir();
    await attendre();
    const groupe = screen.getByRole('radiogroup', { name: nom });
    const radios = [...groupe.querySelectorAll('[role="radio"]')];
    expect(radios.map(nomRadio)).toEqual(choix);
    const arret = radios.filter((r) => r.tabIndex === 0);
    expect(arret).toEqual(coches(groupe));
    arret[0].focus();
    const depart = radios.indexOf(arret[0]);
    fireEvent.keyDown(actif(), { key: 'ArrowDown' });
    await attendre();
    const apres = [...groupe.querySelectorAll('[role="radio"]')];
    const suivant = apres[(depart + 1) % apres.length];
    expect(actif()).toBe(suivant);
    // Choosing "Jamais" first asks to confirm: the checked one stays until then.
    if (nomRadio(suivant) !== 'Jamais') {
      expect(coches(groupe)).toEqual([suivant]);
      expect(apres.filter((r) => r.tabIndex === 0)).toEqual([suivant]);
    }
    fireEvent.keyDown(actif(), { key: 'Home' });
    fireEvent.keyDown(actif(), { key: 'ArrowUp' });
    await attendre();
    expect(nomRadio(actif())).toBe(choix.at(-1));
  });
});

describe('a run is announced', () => {
  const ev = (event, champs = {}) => ({ run_id: 'r1', timestamp: 1000, event, ...champs });

  it('politely when Kelo starts answering and when the run ends, at once when it waits for approval', async () => {
    const { container } = monter(<FenetrePrincipale />);
    await attendre();
    const poli = container.querySelector('.sr-only[aria-live="polite"]');
    const urgent = container.querySelector('.sr-only[aria-live="assertive"]');
    fireEvent.change(screen.getByLabelText('Votre demande'), { target: { value: 'x' } });
    fireEvent.keyDown(screen.getByLabelText('Votre demande'), { key: 'Enter' });
    await attendre();
    expect(poli.textContent).toBe('');
    // The side bar's pill says what Kelo does, as a status.
    expect(container.querySelector('.etat-kelo').getAttribute('role')).toBe('status');
    act(() => appliquerEvenement(ev('message.delta', { delta: 'Bon' })));
    expect(poli.textContent).toBe('Kelo répond.');
    const debut = poli.firstChild;
    act(() => appliquerEvenement(ev('message.delta', { delta: 'jour, je regarde.' })));
    // Not each streamed word.
    expect(poli.firstChild).toBe(debut);
    act(() => appliquerEvenement(ev('approval.request', { command: 'ls' })));
    expect(urgent.textContent).toBe('Votre accord est attendu. Kelo attend votre réponse pour continuer.');
    act(() => appliquerEvenement(ev('run.completed')));
    expect(poli.textContent).toBe('Kelo a terminé sa réponse.');
  });
});

describe('the announcements of a change of the store', () => {
  const tache = (statut) => ({ runId: 'r1', cle: 'c', statut, keloMsgId: 'k' });
  const etat = (statut, texte, accords = []) => ({ taches: { r1: tache(statut) }, fils: { c: [{ id: 'k', type: 'kelo', texte }] }, accords });
  const attend = (id) => ({ id, statut: 'attente' });
  it.each([
    ['the first words', etat('en-cours', ''), etat('en-cours', 'Bon'), ['Kelo répond.'], null],
    ['more words', etat('en-cours', 'Bon'), etat('en-cours', 'Bonjour'), [], null],
    ['a failure', etat('en-cours', 'a'), etat('echec', 'a'), ['La tâche n’a pas abouti.'], null],
    ['a stop', etat('attente', 'a'), etat('arretee', 'a'), ['La tâche est arrêtée.'], null],
    ['an ended run changed again', etat('terminee', 'a'), etat('terminee', 'ab'), [], null],
    ['a second approval', etat('attente', 'a', [attend('a1')]), etat('attente', 'a', [attend('a1'), attend('a2')]), [], 'Votre accord est attendu. Kelo attend votre réponse pour continuer.'],
    ['an approval answered', etat('attente', 'a', [attend('a1')]), etat('en-cours', 'a', [{ id: 'a1', statut: 'once' }]), [], null],
  ])('%s', (_, avant, apres, poli, urgent) => {
    expect(annoncesDepot(avant, apres)).toEqual({ poli, urgent });
  });
});

describe('a log that scrolls is a named region the keyboard reaches', () => {
  it.each([
    ['the installer\'s console', async () => {
      const ecouteur = {};
      monter(<EcranInstallation surSuite={vi.fn()} />, { client: {
        surInstallation: vi.fn(async (f) => { ecouteur.f = f; return () => {}; }), verifierEspace: vi.fn(async () => ({ suffisant: true })), installerKelo: vi.fn(async () => null),
      } });
      await attendre();
      fireEvent.click(screen.getByRole('button', { name: 'Installer Kelo' }));
      await attendre();
      act(() => ecouteur.f({ etape: 'preparation', statut: 'info', ligne: 'pip install', fini: false }));
      fireEvent.click(screen.getByRole('button', { name: 'Voir le détail' }));
    }, 'Détail de l’installation', 'pip install'],
    ['the report\'s technical log', async () => {
      monter(<BoutonRapport etape="autre" />, { client: REGLAGES_CLIENT });
      fireEvent.click(screen.getByRole('button', { name: 'Envoyer un rapport' }));
      await attendre();
    }, 'Journal technique joint', 'fin du journal'],
  ])('%s', async (_, ouvrir, nom, texte) => {
    await ouvrir();
    const region = screen.getByRole('region', { name: nom });
    expect([region.tabIndex, region.textContent]).toEqual([0, texte]);
  });
});

describe('landmarks, headings and descriptions', () => {
  it('each screen of the journey is a main landmark with a first-level heading', () => {
    monter(<Parcours surFin={vi.fn()} />, { etat: { ...LOCAL, installe: true, configure: true } });
    expect(screen.getByRole('main').contains(screen.getByRole('button', { name: 'Faire connaissance' }))).toBe(true);
    cliquer(screen.getByRole('button', { name: 'Faire connaissance' }));
    expect(screen.getByRole('main').contains(screen.getByRole('heading', { level: 1 }))).toBe(true);
    cleanup();
    render(<EcranEspace espace={{ suffisant: false, manque: 1, volumes: [] }} surReessayer={vi.fn()} />);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toMatch(/^Il manque 0,1/);
  });

  it('the server form\'s help texts describe their fields', () => {
    monter(<FormulaireServeur surConnecte={vi.fn()} />);
    const aide = (libelle) => document.getElementById(screen.getByLabelText(libelle).getAttribute('aria-describedby'))?.textContent;
    expect(aide('Adresse SSH du serveur')).toMatch(/^Celle de votre connexion SSH habituelle/);
    expect(aide('Code d’appairage')).toMatch(/^Sur le serveur, tapez/);
  });

  it('a refused model key is marked invalid and described by the refusal', async () => {
    monter(<EtapeModele surSuite={vi.fn()} />, { client: { verifierModele: vi.fn(async () => ({ ok: false, message: 'Clé refusée.', modeles: [] })) } });
    const cle = screen.getByLabelText('Clé d’accès');
    fireEvent.change(cle, { target: { value: 'x' } });
    expect(cle.hasAttribute('aria-invalid')).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Vérifier la clé' }));
    await attendre();
    expect(cle.getAttribute('aria-invalid')).toBe('true');
    expect(document.getElementById(cle.getAttribute('aria-describedby')).textContent).toBe('Clé refusée.');
  });

  it('the side bar\'s footer says that it opens the settings', async () => {
    monter(<FenetrePrincipale />, { etat: { ...LOCAL, versionKelo: '0.5.0' } });
    await attendre();
    // Named by its content (jsdom trims each piece): no label that could differ from the visible text.
    const bouton = screen.getByRole('button', { name: /^Aucun modèle,\s*Kelo 0\.5\.0\s*: ouvrir les réglages$/ });
    expect(bouton.hasAttribute('aria-label')).toBe(false);
    cliquer(bouton);
    expect(screen.getByRole('heading', { level: 1, name: 'Réglages' })).toBeDefined();
  });
});
