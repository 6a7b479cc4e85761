import { render } from '@testing-library/react';
import { vi } from 'vitest';
import { ContexteKelo } from '../../src/contexte/ContexteKelo.jsx';

export const PRETE = { passerelle: { statut: 'prete', message: null }, connexion: { mode: 'local' }, modeAccords: 'manual', modele: null };

// A client whose every call the window makes answers at once with an empty or neutral result;
// `surcharges` replaces the calls a test wants to steer or watch.
export function fauxClient(surcharges = {}) {
  return {
    conversations: vi.fn(async () => []),
    capacitesConversations: vi.fn(async () => ({ recherche: true, archivees: true })),
    listerArchivees: vi.fn(async () => []),
    rechercherConversations: vi.fn(async () => []),
    modifierConversation: vi.fn(async () => ({})),
    exporterConversation: vi.fn(async () => '/home/moi/Téléchargements/c.md'),
    supprimerConversation: vi.fn(async () => null),
    messages: vi.fn(async () => []),
    envoyer: vi.fn(async () => ({ runId: 'r1', sessionId: 's1' })),
    arreterTache: vi.fn(async () => null),
    repondreAccord: vi.fn(async () => null),
    demarrerPasserelle: vi.fn(async () => PRETE),
    reconnecterServeur: vi.fn(async () => PRETE),
    ecrireModeAccords: vi.fn(async () => ({})),
    ouvrir: vi.fn(async () => null),
    ...surcharges,
  };
}

// Renders `ui` inside the page context with a fake client. `rerender` keeps the context around
// the new tree; `changerEtat` redraws the same tree under another gateway state.
export function monter(ui, { client = {}, etat = PRETE, reduire = true } = {}) {
  const p = fauxClient(client);
  const toast = vi.fn();
  const contexte = (e) => ({
    p, etat: e, reglages: {}, toast, definirEtat: vi.fn(), rafraichir: vi.fn(async () => e), changerReglages: vi.fn(),
    fermerToast() {}, toasts: [], sombre: false, reduire,
  });
  const dans = (e, arbre) => <ContexteKelo.Provider value={contexte(e)}>{arbre}</ContexteKelo.Provider>;
  const vue = render(dans(etat, ui));
  return {
    ...vue,
    p,
    toast,
    rerender: (autre) => vue.rerender(dans(etat, autre)),
    changerEtat: (e) => vue.rerender(dans(e, ui)),
  };
}
