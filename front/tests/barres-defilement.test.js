import { readdirSync, readFileSync } from 'node:fs';
import { afterEach, describe, expect, it } from 'vitest';

// The engine's overlay scroll bar takes no room and fades in and out for seconds after each scroll
// or change of size, repainting what lies beneath at every step with software rendering. Every
// element the page lets scroll must take the app's own bar, which takes room and never fades.
const FEUILLES = readdirSync('src/styles').filter((f) => f.endsWith('.css'));
const DEFILE = /\b(auto|scroll)\b/;
const BARRE = '::-webkit-scrollbar';

afterEach(() => {
  document.head.querySelectorAll('style[data-essai]').forEach((s) => s.remove());
});

function regles(liste) {
  return [...liste].flatMap((r) => (r.type === 4 || r.type === 12 ? regles(r.cssRules) : [r]));
}

function lire() {
  return FEUILLES.flatMap((nom) => {
    const style = document.createElement('style');
    style.dataset.essai = '';
    style.textContent = readFileSync(`src/styles/${nom}`, 'utf8');
    document.head.append(style);
    return regles(style.sheet.cssRules).filter((r) => r.type === 1).map((regle) => ({ nom, regle }));
  });
}

const selecteurs = (regle) => regle.selectorText.split(',').map((s) => s.trim());
const taille = (valeur) => Number.parseFloat(valeur) || 0;

// What each bar rule styles: the element part of its selector ('' for every element) and its thickness.
function barres(toutes) {
  const liste = [];
  for (const { regle } of toutes) {
    for (const s of selecteurs(regle)) {
      if (!s.endsWith(BARRE)) continue;
      const base = s.slice(0, -BARRE.length).trim();
      liste.push({ base: base === '*' ? '' : base, largeur: taille(regle.style.width), hauteur: taille(regle.style.height) });
    }
  }
  return liste;
}

describe('the scroll bars', () => {
  it('are the app\'s own on every element that may scroll', () => {
    const toutes = lire();
    const liste = barres(toutes);
    const zones = toutes
      .filter(({ regle }) => ['overflow', 'overflow-x', 'overflow-y'].some((p) => DEFILE.test(regle.style.getPropertyValue(p))))
      .flatMap(({ nom, regle }) => selecteurs(regle).map((s) => `${nom} ${s}`));
    // The rules read are the page's: its screens, the dialogs, the approval's command, code blocks.
    expect(zones).toEqual(expect.arrayContaining(['base.css .defile', 'classes.css .dialogue', 'classes.css .accord .commande',
      'classes.css .texte-riche pre']));
    const sansBarre = zones.filter((z) => {
      const s = z.slice(z.indexOf(' ') + 1);
      return !liste.some((b) => (b.base === '' || b.base === s) && b.largeur > 0 && b.hauteur > 0);
    });
    expect(sansBarre).toEqual([]);
  });

  it('take room wherever a rule shapes them, and show a thumb', () => {
    const toutes = lire();
    // A bar of no width, or hidden, would leave the element to the engine's overlay bar.
    const minces = toutes.filter(({ regle }) => selecteurs(regle).some((s) => s.endsWith(BARRE))
      && (regle.style.display === 'none' || ['width', 'height'].some((p) => regle.style[p] !== '' && taille(regle.style[p]) <= 0)));
    expect(minces.map(({ nom, regle }) => `${nom} ${regle.selectorText}`)).toEqual([]);
    const pouces = toutes.filter(({ regle }) => selecteurs(regle).includes(`${BARRE}-thumb`));
    expect(pouces.some(({ regle }) => regle.style.backgroundColor !== '')).toBe(true);
  });
});
