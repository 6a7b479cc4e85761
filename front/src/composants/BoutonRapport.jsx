// The problem-report button opens the report dialog, which is not part of the page yet:
// until it is, no button is offered rather than one that does nothing.
export function BoutonRapport() {
  return null;
}
