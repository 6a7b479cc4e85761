import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  dateCourte, heureCourte, libelleJour, pluriel, texteDuree, typo, typographie,
} from '../src/texte/typographie.js';

const FINE = '\u202f';
const NB = '\u00a0';

describe('typographie', () => {
  it.each([
    ['Attention !', `Attention${FINE}!`],
    ['Vraiment ?', `Vraiment${FINE}?`],
    ['a ; b', `a${FINE}; b`],
    ['« Bonjour »', `«${FINE}Bonjour${FINE}»`],
    ['Dossier : x', `Dossier${NB}: x`],
    ['Dossier :', `Dossier${NB}:`],
    ['10 : 30', '10 : 30'],
    ['a :b', 'a :b'],
    ['3 Go, 25 %, 12 € et 2 min', `3${NB}Go, 25${NB}%, 12${NB}€ et 2${NB}min`],
    ['10 h et 5 ms, 4 s.', `10${NB}h et 5${NB}ms, 4${NB}s.`],
    ['2 semaines, 3 secondes, 4 hx, 5 s_1', '2 semaines, 3 secondes, 4 hx, 5 s_1'],
    ["l'erreur d'hier", 'l’erreur d’hier'],
    [`déjà${NB}!`, `déjà${NB}!`],
  ])('%j', (entree, attendu) => {
    expect(typographie(entree)).toBe(attendu);
  });

  it('typo typesets the interpolated values too', () => {
    const erreur = "l'agent ne répond pas !";
    expect(typo`Échec : ${erreur}`).toBe(`Échec${NB}: l’agent ne répond pas${FINE}!`);
    expect(typo`${3} Go`).toBe(`3${NB}Go`);
  });
});

describe('dates', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 2, 31, 10, 0));
  });
  afterEach(() => vi.useRealTimers());

  it('runs in the Paris time zone', () => {
    expect(new Date(2026, 2, 31).getTimezoneOffset()).toBe(-120);
  });

  it.each([
    [new Date(2026, 2, 31, 9, 5), '9 h 05'],
    [new Date(2026, 2, 31, 0, 0), '0 h 00'],
    [new Date(2026, 2, 31, 23, 59), '23 h 59'],
  ])('heureCourte %s', (date, attendu) => {
    expect(heureCourte(date)).toBe(attendu);
  });

  it.each([
    ['today', new Date(2026, 2, 31, 0, 1), 'Aujourd’hui'],
    ['yesterday across the change to summer time', new Date(2026, 2, 30, 23, 59), 'Hier'],
    ['two days before the clock change', new Date(2026, 2, 29, 1, 0), 'Dimanche 29 mars'],
    ['earlier this year', new Date(2026, 2, 2, 12, 0), 'Lundi 2 mars'],
    ['another year', new Date(2025, 2, 4, 12, 0), 'Mardi 4 mars 2025'],
    ['in the future', new Date(2026, 3, 1, 8, 0), 'Mercredi 1 avril'],
  ])('libelleJour %s', (_, date, attendu) => {
    expect(libelleJour(date)).toBe(attendu);
  });

  it('libelleJour takes a reference date', () => {
    expect(libelleJour(new Date(2025, 11, 31), new Date(2026, 0, 1))).toBe('Hier');
    expect(libelleJour(new Date(2025, 11, 30), new Date(2026, 0, 1))).toBe('Mardi 30 décembre 2025');
  });

  it.each([
    [new Date(2026, 2, 31, 8, 7).getTime(), '8 h 07'],
    [new Date(2026, 2, 30, 8, 7), 'Hier'],
    [new Date(2026, 2, 3), '3 mars'],
    [new Date(2025, 11, 14), '14 déc.'],
    [new Date(2026, 1, 1), '1 févr.'],
  ])('dateCourte %s', (date, attendu) => {
    expect(dateCourte(date)).toBe(attendu);
  });
});

describe('texteDuree', () => {
  it.each([
    [0, 'moins d’une seconde'],
    [0.4, 'moins d’une seconde'],
    [42.4, '42 s'],
    [59.6, '1 min'],
    [60, '1 min'],
    [65, '1 min 5 s'],
    [119.6, '2 min'],
    [120, '2 min'],
    [3725.2, '62 min 5 s'],
    [-1, ''],
    [Number.NaN, ''],
    [Number.POSITIVE_INFINITY, ''],
    ['12', ''],
  ])('%s s', (secondes, attendu) => {
    expect(texteDuree(secondes)).toBe(attendu);
  });
});

describe('pluriel', () => {
  it.each([
    [0, '0 agent'],
    [1, '1 agent'],
    [2, '2 agents'],
    [1.5, '1.5 agents'],
  ])('%s', (n, attendu) => {
    expect(pluriel(n, 'agent', 'agents')).toBe(attendu);
  });
});
