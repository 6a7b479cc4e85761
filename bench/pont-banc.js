// The shell's bridge as the benchmark pages get it in a browser, loaded first: a command of
// `reponses` is answered with its value, any other with the shell's sentence for an unknown one.
window.__pontBanc = (reponses) => {
  const kelo = {
    postMessage: async (texte) => {
      const { cmd } = JSON.parse(texte);
      if (Object.hasOwn(reponses, cmd)) return JSON.stringify({ ok: true, valeur: reponses[cmd] });
      return JSON.stringify({ ok: false, erreur: `Command ${cmd} not found` });
    },
  };
  Object.defineProperty(window, 'webkit', { value: { messageHandlers: { kelo } }, configurable: true });
};
