// Where the keyboard focus goes when what held it leaves: dialogs that keep it, controls that
// hand it to the one that takes their place. The focus never falls back to the page's body.
import { useLayoutEffect, useRef } from 'react';

const FOCALISABLES = [
  'a[href]', 'button:not([disabled])', 'input:not([disabled]):not([type="hidden"])', 'select:not([disabled])',
  'textarea:not([disabled])', 'summary', '[tabindex]:not([tabindex="-1"])',
].join(', ');

// The controls inside `racine` that Tab reaches, in order; those in a closed disclosure left out.
export function focalisables(racine) {
  if (!racine) return [];
  return [...racine.querySelectorAll(FOCALISABLES)].filter((el) => {
    if (el.closest('[hidden], [inert], [aria-hidden="true"]')) return false;
    const ferme = el.closest('details:not([open])');
    return !ferme || (el.tagName === 'SUMMARY' && el.parentElement === ferme);
  });
}

// True when nothing useful holds the focus: the body, an element gone from the page, or a
// control that has just been disabled (the engine moves the focus to the body soon after).
export function focusPerdu(doc = globalThis.document) {
  const actif = doc?.activeElement;
  return !actif || actif === doc.body || !actif.isConnected || actif.disabled === true;
}

// Gives `element` the focus, making it focusable from script when it is not a control.
export function focaliser(element) {
  if (!element?.isConnected) return false;
  if (!element.matches(FOCALISABLES) && !element.hasAttribute('tabindex')) element.setAttribute('tabindex', '-1');
  element.focus();
  return element.ownerDocument.activeElement === element;
}

// The last resort: the heading of what the window shows.
export function focaliserRepli(doc = globalThis.document) {
  return focaliser(doc.querySelector('main h1, .parcours h1, h1'));
}

const resoudre = (cible) => (typeof cible === 'function' ? cible() : cible?.current ?? cible);

// When `cle` takes a new value and the focus was lost in that change (the control that held it
// was removed, replaced or disabled), gives it to `cible` (a ref, an element, or a function
// answering one), else to the window's heading. The first drawing takes nothing.
export function useFocusRemplacant(cle, cible) {
  const precedente = useRef(cle);
  const cibleRef = useRef(cible);
  cibleRef.current = cible;
  useLayoutEffect(() => {
    if (Object.is(precedente.current, cle)) return;
    precedente.current = cle;
    if (focusPerdu() && !focaliser(resoudre(cibleRef.current))) focaliserRepli();
  }, [cle]);
}

// Open dialogs, the last one on top: only it answers Escape and keeps Tab inside.
const pile = [];

// A modal dialog's focus: on opening it takes the focus (`initial`, else its first control),
// Tab and Shift+Tab cycle inside it, Escape calls `surEchap` (the dialog's "Annuler" or
// "Fermer"; nothing when absent), and on closing the focus goes back to what had it before
// (else to `retour`, else to the window's heading). Answers the ref of the dialog element.
export function useDialogue({ surEchap, initial, retour } = {}) {
  const ref = useRef(null);
  const options = useRef({});
  options.current = { surEchap, initial, retour };

  useLayoutEffect(() => {
    const dialogue = ref.current;
    const doc = dialogue.ownerDocument;
    const ouvreur = focusPerdu(doc) ? null : doc.activeElement;
    const entree = { dialogue };
    pile.push(entree);
    const enHaut = () => pile.at(-1) === entree;
    if (!dialogue.contains(doc.activeElement)) {
      const premier = resoudre(options.current.initial) ?? focalisables(dialogue)[0];
      if (!focaliser(premier)) focaliser(dialogue);
    }

    const touche = (e) => {
      if (!enHaut()) return;
      if (e.key === 'Escape') {
        if (!options.current.surEchap) return;
        e.preventDefault();
        e.stopPropagation();
        options.current.surEchap();
        return;
      }
      if (e.key !== 'Tab') return;
      const liste = focalisables(dialogue);
      if (liste.length === 0) {
        e.preventDefault();
        return;
      }
      const i = liste.indexOf(doc.activeElement);
      if (e.shiftKey && i <= 0) {
        e.preventDefault();
        liste.at(-1).focus();
      } else if (!e.shiftKey && (i === -1 || i === liste.length - 1)) {
        e.preventDefault();
        liste[0].focus();
      }
    };
    // Whatever takes the focus out of the dialog (a click on the page behind) gives it back.
    const dehors = (e) => {
      if (enHaut() && !dialogue.contains(e.target)) focaliser(focalisables(dialogue)[0] ?? dialogue);
    };
    doc.addEventListener('keydown', touche, true);
    doc.addEventListener('focusin', dehors);
    return () => {
      doc.removeEventListener('keydown', touche, true);
      doc.removeEventListener('focusin', dehors);
      pile.splice(pile.indexOf(entree), 1);
      // After the whole change: the opener may go away in the same drawing as the dialog.
      queueMicrotask(() => {
        if (!focusPerdu(doc) && !dialogue.contains(doc.activeElement)) return;
        if (ouvreur && !ouvreur.disabled && focaliser(ouvreur)) return;
        if (!focaliser(resoudre(options.current.retour))) focaliserRepli(doc);
      });
    };
  }, []);
  return ref;
}

// A radio group is one stop for Tab: the checked choice, else the first, answers `tabIndex` 0.
export const arretRadio = (coche, index, aucunCoche) => (coche || (aucunCoche && index === 0) ? 0 : -1);

// The keys of a radio group (its container's onKeyDown): the arrows move to the next or the
// previous choice, round the ends, and choose it; Home and End go to the first and the last.
export function surToucheRadio(e) {
  const radios = [...e.currentTarget.querySelectorAll('[role="radio"]')].filter((r) => !r.disabled);
  const i = radios.indexOf(e.target.closest('[role="radio"]'));
  if (i === -1 || radios.length === 0) return;
  let j;
  if (e.key === 'ArrowDown' || e.key === 'ArrowRight') j = (i + 1) % radios.length;
  else if (e.key === 'ArrowUp' || e.key === 'ArrowLeft') j = (i - 1 + radios.length) % radios.length;
  else if (e.key === 'Home') j = 0;
  else if (e.key === 'End') j = radios.length - 1;
  else return;
  e.preventDefault();
  radios[j].focus();
  radios[j].click();
}
