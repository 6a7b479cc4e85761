// The reading-aloud state: one reading for the whole page.
import { creerMagasin } from './magasin.js';

export const LECTURE_REPOS = Object.freeze({ id: null, statut: 'arret', source: null, suite: null });

export const etatLecture = creerMagasin(LECTURE_REPOS);
