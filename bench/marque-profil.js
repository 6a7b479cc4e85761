// Where a frame of the home's mark goes: the page's own mark drawn on a canvas of the home's size
// with a clock of its own, every canvas call timed by name, and the whole frame timed.
// Arguments: frames to draw, the callback.
const [nombre, fini] = arguments;
(async () => {
  const G = window.KeloGraph;
  const proto = CanvasRenderingContext2D.prototype;
  const temps = {};
  const appels = {};
  const originaux = {};
  for (const nom of Object.getOwnPropertyNames(proto)) {
    const d = Object.getOwnPropertyDescriptor(proto, nom);
    if (typeof d.value !== 'function' || nom === 'constructor') continue;
    originaux[nom] = d.value;
    proto[nom] = function mesure(...a) {
      const t0 = performance.now();
      try {
        return originaux[nom].apply(this, a);
      } finally {
        temps[nom] = (temps[nom] ?? 0) + performance.now() - t0;
        appels[nom] = (appels[nom] ?? 0) + 1;
      }
    };
  }
  const hote = document.createElement('div');
  hote.style.cssText = 'position:fixed;left:0;top:0;width:980px;height:320px;z-index:2147483647;pointer-events:none';
  document.body.appendChild(hote);
  const attente = [];
  const noeuds = [{ id: 'kelo', kind: 'core', label: 'Kelo' }, ...['terminal', 'web', 'fichiers', 'memoire', 'planning', 'messages']
    .map((id, i) => ({ id, kind: 'agent', label: id, icon: ['square-terminal', 'globe', 'file-text', 'database', 'calendar-clock', 'mail'][i], state: 'idle' }))];
  const g = G.create(hote, { variant: 'hero', labels: 'auto', inset: { bottom: 110 }, reducedMotion: false, nodes: noeuds, phase: 'rest', width: 980, height: 320 },
    { demanderImage: (f) => attente.push(f), annulerImage: () => {} });
  await new Promise((r) => setTimeout(r, 0));
  for (const k of Object.keys(temps)) { temps[k] = 0; appels[k] = 0; }
  const durees = [];
  let ms = 0;
  for (let i = 0; i < nombre; i += 1) {
    ms += 16.7;
    const f = attente.shift();
    const t0 = performance.now();
    f?.(ms);
    durees.push(performance.now() - t0);
  }
  g.destroy();
  hote.remove();
  for (const [nom, f] of Object.entries(originaux)) proto[nom] = f;
  durees.sort((a, b) => a - b);
  const parAppel = Object.entries(temps).filter(([, t]) => t > 0).sort((a, b) => b[1] - a[1])
    .map(([nom, t]) => ({ nom, msParImage: t / nombre, appelsParImage: appels[nom] / nombre }));
  return { imageMediane: durees[durees.length >> 1], imageMax: durees.at(-1), parAppel };
})().then(fini, (e) => fini({ erreur: String(e) }));
