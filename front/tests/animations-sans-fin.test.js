import { readdirSync, readFileSync } from 'node:fs';
import { afterEach, describe, expect, it } from 'vitest';

// What an animation that never ends may change at every frame. With software rendering a change
// of these repaints the element's own box; a transform, a size or a place lays the page out again
// and repaints it across at every frame (an indeterminate bar: a whole core and 35 frames a second).
const EN_PLACE = new Set(['opacity', 'color', 'background-color', ...['mask', '-webkit-mask', 'background']
  .flatMap((p) => [`${p}-position`, `${p}-position-x`, `${p}-position-y`])]);

const FEUILLES = readdirSync('src/styles').filter((f) => f.endsWith('.css'));

afterEach(() => {
  document.head.querySelectorAll('style[data-essai]').forEach((s) => s.remove());
});

function regles(liste) {
  // Into @media and @supports; a style rule's own list holds nested rules, none here.
  return [...liste].flatMap((r) => (r.type === 4 || r.type === 12 ? regles(r.cssRules) : [r]));
}

function lire() {
  const toutes = FEUILLES.flatMap((nom) => {
    const style = document.createElement('style');
    style.dataset.essai = '';
    style.textContent = readFileSync(`src/styles/${nom}`, 'utf8');
    document.head.append(style);
    return regles(style.sheet.cssRules).map((regle) => ({ nom, regle }));
  });
  const cles = new Map();
  for (const { regle } of toutes) {
    if (regle.type !== 7) continue;
    const proprietes = new Set();
    for (const image of regle.cssRules) for (let i = 0; i < image.style.length; i += 1) proprietes.add(image.style[i]);
    cles.set(regle.name, proprietes);
  }
  // Each animation set by a rule: its keyframes' name and whether it repeats without end.
  const animations = [];
  for (const { nom, regle } of toutes) {
    if (regle.type !== 1) continue;
    const s = regle.style;
    const sansFinSeule = s.getPropertyValue('animation-iteration-count').includes('infinite');
    const noms = s.getPropertyValue('animation-name').split(',').map((n) => n.trim()).filter(Boolean);
    for (const partie of s.getPropertyValue('animation').split(',')) {
      const mots = partie.trim().split(/\s+/);
      const cle = mots.find((m) => cles.has(m));
      if (cle) animations.push({ feuille: nom, selecteur: regle.selectorText, cle, sansFin: sansFinSeule || mots.includes('infinite') });
    }
    for (const cle of noms) if (cles.has(cle)) animations.push({ feuille: nom, selecteur: regle.selectorText, cle, sansFin: sansFinSeule });
  }
  return { cles, animations };
}

describe('the animations that never end', () => {
  it('change only what the engine repaints in the element\'s own box', () => {
    const { cles, animations } = lire();
    const sansFin = animations.filter((a) => a.sansFin);
    // The rules read are the page's: the breathing cursor, dots and splash, the sliding band.
    expect(new Set(sansFin.map((a) => a.cle))).toEqual(new Set(['respire', 'glisse']));
    expect(sansFin.map((a) => a.selecteur)).toEqual(expect.arrayContaining(['.curseur-ecriture', '.indicateur > span', '.progression.indeterminee > span']));
    const fautes = sansFin.flatMap((a) => [...cles.get(a.cle)].filter((p) => !EN_PLACE.has(p))
      .map((p) => `${a.feuille} ${a.selecteur}: ${a.cle} changes ${p}`));
    expect(fautes).toEqual([]);
  });

  it('are told apart from the ones that end, whatever they change', () => {
    const { animations } = lire();
    // A dialog rises once (a transform, over in 0.4 s): allowed, and seen as ending.
    expect(animations.find((a) => a.selecteur === '.dialogue')).toMatchObject({ cle: 'monte', sansFin: false });
  });
});
