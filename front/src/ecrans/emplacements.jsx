// Pieces of the main window that other screens bring: the update banner and its automatic check,
// the settings page, the voice control, the read-aloud button and the automatic reading.
import { BoutonLecture, ControleLecture, useLectureAuto } from '../voix/Lecture.jsx';
import { BandeauMaj, useVerificationAuto } from './MisesAJour.jsx';
import { PageReglages } from './PageReglages.jsx';

export { BandeauMaj, PageReglages };

export const ControleVoix = ControleLecture;

// Props: `texte`, `genre` ("reponse" or "sortie"), `id` (an output is read under "sortie-" and its item's id).
export function BoutonLire({ id, texte, genre }) {
  const cle = genre === 'sortie' && !String(id).startsWith('sortie-') ? `sortie-${id}` : id;
  return <BoutonLecture id={cle} texte={texte} genre={genre} />;
}

// Runs, for the life of the main window, the automatic update check and reading aloud.
export function useAutomatismes() {
  useVerificationAuto();
  useLectureAuto();
}
