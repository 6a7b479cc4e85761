// A small store: one value, replaced whole on every change; subscribers are told after each change.
export function creerMagasin(initial) {
  let valeur = initial;
  const abonnes = new Set();
  const remplacer = (nouvelle) => {
    if (nouvelle === valeur) return;
    valeur = nouvelle;
    for (const abonne of [...abonnes]) abonne(valeur);
  };
  return {
    lire: () => valeur,
    abonner: (abonne) => {
      abonnes.add(abonne);
      return () => {
        abonnes.delete(abonne);
      };
    },
    remplacer,
    modifier: (fonction) => remplacer(fonction(valeur)),
  };
}
