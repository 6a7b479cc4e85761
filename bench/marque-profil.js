// Where a frame of a screen's mark goes: the page's own mark drawn on a canvas of the screen's size
// with a clock of its own, every canvas call timed by name, and the whole frame timed.
// Arguments: frames to draw; the screen ({ w, h, options, avant: the phase it comes to rest from,
// coeurSeul: the core without its agents }); the callback.
const [nombre, ecran, fini] = arguments;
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
  hote.style.cssText = `position:fixed;left:0;top:0;width:${ecran.w}px;height:${ecran.h}px;z-index:2147483647;pointer-events:none`;
  document.body.appendChild(hote);
  const attente = [];
  const coeur = { id: 'kelo', kind: 'core', label: 'Kelo' };
  const agents = ecran.coeurSeul ? [] : [['terminal', 'Terminal'], ['web', 'Web'], ['fichiers', 'Fichiers'], ['memoire', 'Mémoire'],
    ['planning', 'Planning'], ['messages', 'Messages']]
    .map(([id, label], i) => ({ id, kind: 'agent', label, icon: ['square-terminal', 'globe', 'file-text', 'database', 'calendar-clock', 'mail'][i], state: 'idle' }));
  const g = G.create(hote, {
    variant: 'hero', reducedMotion: false, nodes: [coeur, ...agents], phase: ecran.avant, width: ecran.w, height: ecran.h, ...ecran.options,
  }, { demanderImage: (f) => attente.push(f), annulerImage: () => {} });
  await new Promise((r) => setTimeout(r, 0));
  let ms = 0;
  const suivante = () => {
    ms += 16.7;
    const f = attente.shift();
    const t0 = performance.now();
    f?.(ms);
    return performance.now() - t0;
  };
  // Come to rest as the screen does: three seconds of frames after the phase change.
  if (ecran.avant !== 'rest') {
    g.setPhase('rest');
    for (let i = 0; i < 180; i += 1) suivante();
  }
  for (const k of Object.keys(temps)) { temps[k] = 0; appels[k] = 0; }
  const durees = [];
  for (let i = 0; i < nombre; i += 1) durees.push(suivante());
  g.destroy();
  hote.remove();
  for (const [nom, f] of Object.entries(originaux)) proto[nom] = f;
  durees.sort((a, b) => a - b);
  const parAppel = Object.entries(temps).filter(([, t]) => t > 0).sort((a, b) => b[1] - a[1])
    .map(([nom, t]) => ({ nom, msParImage: t / nombre, appelsParImage: appels[nom] / nombre }));
  return { imageMediane: durees[durees.length >> 1], imageMax: durees.at(-1), parAppel };
})().then(fini, (e) => fini({ erreur: String(e) }));
