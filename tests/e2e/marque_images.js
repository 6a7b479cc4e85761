// Draws one case of the animated mark in the page's own engine on a clock of its own, and answers
// each captured frame as base64 RGB over an opaque night background (so that no premultiplied
// alpha is lost on the way). Arguments: the case (`ratio`, device pixels to a CSS pixel, 1 by
// default), the icon outlines, the callback.
const [cas, icones, fini] = arguments;
(async () => {
  // The case's device pixels to a CSS pixel whatever the screen says.
  const ratio = cas.ratio ?? 1;
  Object.defineProperty(window, 'devicePixelRatio', { configurable: true, get: () => ratio });
  const G = window.KeloGraph;
  if (!G) throw new Error('KeloGraph absent de la page');
  for (const [nom, chemins] of Object.entries(icones)) G.registerIcon(nom, chemins);
  // The UI font is the one embedded in the page; the palette is fixed here so the frames do not
  // follow the page's colour tokens.
  // The narrow no-break space has a face of its own, loaded only when asked for.
  await Promise.all(['500', '600', '700'].map((p) => document.fonts.load(`${p} 11px "Kelo UI"`, 'Aé\u202f')));
  const hote = document.createElement('div');
  hote.style.cssText = `position:fixed;left:0;top:0;width:${cas.w}px;height:${cas.h}px;z-index:2147483647;pointer-events:none`;
  const palette = {
    '--kelo-night': '#070F24', '--kelo-glow': '#7FD8FF', '--kelo-signal': '#2F5BD3', '--kelo-mint': '#3FCFA0',
    '--kelo-apricot': '#F28A3C', '--kelo-coral': '#E5484D', '--kelo-lin': '#F8F4EE', '--kelo-font-ui': "'Kelo UI'",
  };
  for (const [p, v] of Object.entries(palette)) hote.style.setProperty(p, v);
  const canvas = document.createElement('canvas');
  canvas.style.cssText = `display:block;width:${cas.w}px;height:${cas.h}px`;
  hote.appendChild(canvas);
  document.body.appendChild(hote);

  const attente = [];
  let maintenant = 1000;
  let images = 0;
  const env = { demanderImage: (f) => attente.push(f), annulerImage: () => {} };
  const g = G.create(canvas, { ...cas.options, width: cas.w, height: cas.h }, env);
  // Lets the instance's own font promise settle before the clock moves.
  await new Promise((r) => setTimeout(r, 0));

  const fond = document.createElement('canvas');
  fond.width = canvas.width;
  fond.height = canvas.height;
  const cf = fond.getContext('2d');
  const captures = {};
  for (const e of cas.etapes) {
    if (e.courir) {
      for (let fait = 0; fait < e.courir; fait += e.pas ?? 50) {
        maintenant += e.pas ?? 50;
        const f = attente.shift();
        if (f) {
          f(maintenant);
          images += 1;
        }
      }
    } else if (e.noeuds) g.setNodes(e.noeuds);
    else if (e.phase) g.setPhase(e.phase);
    else if (e.options) g.setOptions(e.options);
    else if (e.capture) {
      cf.globalCompositeOperation = 'copy';
      cf.fillStyle = '#070F24';
      cf.fillRect(0, 0, fond.width, fond.height);
      cf.globalCompositeOperation = 'source-over';
      cf.drawImage(canvas, 0, 0);
      const { data } = cf.getImageData(0, 0, fond.width, fond.height);
      const rgb = new Uint8Array((data.length / 4) * 3);
      for (let i = 0, j = 0; i < data.length; i += 4, j += 3) {
        rgb[j] = data[i];
        rgb[j + 1] = data[i + 1];
        rgb[j + 2] = data[i + 2];
      }
      let texte = '';
      for (let i = 0; i < rgb.length; i += 0x8000) texte += String.fromCharCode.apply(null, rgb.subarray(i, i + 0x8000));
      captures[e.capture] = { w: fond.width, h: fond.height, rgb: btoa(texte) };
    }
  }
  g.destroy();
  hote.remove();
  return { captures, images, cache: document.hidden };
})().then(fini, (erreur) => fini({ erreur: String(erreur && erreur.stack || erreur) }));
