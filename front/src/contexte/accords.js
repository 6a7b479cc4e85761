import { commandeVisible } from '../ecrans/conversation.js';

// The desktop notice for an approval that waits while the window is in the background.
export function corpsNotificationAccord(accord) {
  const quoi = accord.commande ? commandeVisible([...accord.commande].slice(0, 120).join('')) : accord.description;
  return `Kelo veut exécuter : ${quoi}`;
}

export function creerPuitsAccord(client, notifications, aLeFocus = () => globalThis.document?.hasFocus() ?? true) {
  return (accord) => {
    if (!notifications || aLeFocus()) return;
    Promise.resolve()
      .then(() => client.notifier('Votre accord est attendu', corpsNotificationAccord(accord)))
      .catch(() => {});
  };
}
