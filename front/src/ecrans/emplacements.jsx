// Pieces of the main window that other screens bring: the update banner and its automatic check,
// the settings page, the voice control, the read-aloud button and the automatic reading.
// Each stand-in draws nothing (or the least) until its screen exists; then this file re-exports it.
import { ChoixModeAccords } from './PageAccords.jsx';

export function BandeauMaj() {
  return null;
}

export function ControleVoix() {
  return null;
}

// Props: `texte`, `genre` ("reponse" or "sortie"), `id`.
export function BoutonLire() {
  return null;
}

// Runs, for the life of the main window, the automatic update check and reading aloud.
export function useAutomatismes() {}

export function PageReglages() {
  return (
    <>
      <header className="entete" data-kelo-glisser="">
        <h1 className="t-titre3">Réglages</h1>
      </header>
      <div className="page defile">
        <div className="page-interieur">
          <ChoixModeAccords />
        </div>
      </div>
    </>
  );
}
