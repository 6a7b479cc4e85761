// The measures of the long-thread benchmark, run inside the page: frame times from
// requestAnimationFrame while a thread of 2,000 messages is opened and scrolled to its top, then
// while a streamed answer of 200 KB comes in, of mixed Markdown, or of one sentence a line in
// either shape: single-newline lines (one paragraph) or blank-line paragraphs. Loaded after the
// stand-in bridge in the bare web engine, or injected through WebDriver into the real program,
// where the agent plays the answer.
(() => {
  async function avecImages(travail) {
    const images = [];
    // When each frame ended, on the clock of the work's own times (performance.now).
    const instants = [];
    let actif = true;
    let avant = performance.now();
    const zero = avant;
    const longues = [];
    const boucle = (t) => {
      images.push(t - avant);
      instants.push(t);
      // Where frames over 30 ms fall: ms from the start of the work, length, elements drawn.
      if (t - avant > 30) longues.push([Math.round(avant - zero), Math.round(t - avant), document.querySelectorAll('.fil-interieur .tranche > *').length]);
      avant = t;
      if (actif) requestAnimationFrame(boucle);
    };
    requestAnimationFrame((t) => {
      avant = t;
      requestAnimationFrame(boucle);
    });
    window.__images = images;
    const { periode, ...resultat } = await travail();
    actif = false;
    const triees = [...images].sort((a, b) => a - b);
    return {
      ...resultat,
      ...(periode ? { dernierQuart: dernierQuart(images, instants, periode), quarts: quarts(images, instants, periode) } : {}),
      ...(periode && detail ? { detail: detailDesQuarts(periode) } : {}),
      images: images.length,
      imageMax: arrondi(triees.at(-1)),
      imageP99: arrondi(triees[Math.floor(triees.length * 0.99)]),
      imagesAuDela50: images.filter((d) => d > 50).length,
      longues,
    };
  }
  const arrondi = (ms) => Math.round(ms * 10) / 10;
  const mediane = (valeurs) => {
    const triees = [...valeurs].sort((a, b) => a - b);
    return triees.length ? arrondi(triees[Math.floor(triees.length / 2)]) : null;
  };
  // The elements of each quarter of [debut, fin], in order, by the instant `instantDe` gives each.
  const parQuarts = (elements, instantDe, [debut, fin]) => [0, 1, 2, 3].map((q) => elements.filter((element, i) => {
    const t = instantDe(element, i);
    return t >= debut + (q * (fin - debut)) / 4 && t < debut + ((q + 1) * (fin - debut)) / 4;
  }));

  // With the benchmark's --detail, where each frame's time goes. The page's scripts run in
  // requestAnimationFrame callbacks (a frame's run events are applied in one, React draws in the
  // microtasks after it): timed with their microtasks. A layout forced right after them takes
  // what the engine would lay out later in the same frame. The rest of the frame, up to the
  // next one, is the engine drawing and sending the frame, and whatever else it ran.
  let detail = null;
  function suivreDetail() {
    if (detail) return true;
    detail = [];
    const demander = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (rappel) => demander((t) => {
      if (detail.at(-1)?.t !== t) detail.push({ t, scripts: 0, miseEnPage: 0 });
      const image = detail.at(-1);
      const debut = performance.now();
      try {
        rappel(t);
      } finally {
        queueMicrotask(() => {
          const milieu = performance.now();
          image.scripts += milieu - debut;
          void document.body.offsetHeight;
          image.miseEnPage += performance.now() - milieu;
        });
      }
    });
    return true;
  }

  // The median of each part of a frame, for the frames of each quarter of [debut, fin].
  function detailDesQuarts(periode) {
    const images = detail.slice(0, -1).map((image, k) => ({ ...image, duree: detail[k + 1].t - image.t }));
    return parQuarts(images, (image) => image.t, periode).map((quart) => ({
      image: mediane(quart.map((image) => image.duree)),
      scripts: mediane(quart.map((image) => image.scripts)),
      miseEnPage: mediane(quart.map((image) => image.miseEnPage)),
      reste: mediane(quart.map((image) => image.duree - image.scripts - image.miseEnPage)),
    }));
  }
  // The frames that ended in the last quarter of [debut, fin]: where a cost that grows with the
  // text shows, once most of it is in.
  function dernierQuart(images, instants, [debut, fin]) {
    const depuis = debut + 0.75 * (fin - debut);
    const durees = images.filter((_, i) => instants[i] >= depuis).sort((a, b) => a - b);
    if (durees.length === 0) return { images: 0 };
    return {
      images: durees.length,
      imageMediane: mediane(durees),
      imageMax: arrondi(durees.at(-1)),
      imagesAuDela50: durees.filter((d) => d > 50).length,
    };
  }
  // The median frame of each quarter of [debut, fin], in order: a cost that grows with the text
  // climbs from one to the next, a steady one stays flat.
  function quarts(images, instants, periode) {
    return parQuarts(images, (_, i) => instants[i], periode).map(mediane);
  }
  const image = () => new Promise((ok) => requestAnimationFrame(() => ok()));
  const attendre = async (condition, limite = 20000) => {
    const fin = performance.now() + limite;
    while (!condition()) {
      if (performance.now() > fin) throw new Error('délai dépassé');
      await image();
    }
  };
  const plat = (t) => (t ?? '').replace(/[\u202f\u00a0]/g, ' ').trim();

  async function ouvrirEtDefiler(titre, total) {
    const bouton = [...document.querySelectorAll('.conv-item')].find((b) => plat(b.textContent).includes(titre));
    if (!bouton) throw new Error(`pas de conversation « ${titre} » dans la liste`);
    // The page's own start (fonts, first drawing of the mark) is not part of the measure.
    await document.fonts.ready;
    for (let i = 0; i < 30; i += 1) await image();
    return avecImages(async () => {
      const debut = performance.now();
      bouton.click();
      await attendre(() => document.querySelector('.fil-interieur .msg-kelo'));
      const ouverture = performance.now() - debut;
      await image();
      const imagesOuverture = window.__images.length;
      const fil = document.querySelector('.conversation .fil');
      const debutDefile = performance.now();
      let tours = 0;
      let arrete = null;
      while (tours < 5000) {
        fil.scrollTop = Math.max(0, fil.scrollTop - 400);
        await image();
        tours += 1;
        const elements = document.querySelectorAll('.fil-interieur .tranche > *').length;
        if (fil.scrollTop === 0 && elements >= total) break;
        // At the top for a second with nothing more drawn: the thread stopped growing.
        if (fil.scrollTop === 0) {
          arrete ??= { tour: tours, elements };
          if (tours - arrete.tour > 60 && elements === arrete.elements) {
            throw new Error(`le fil ne s’allonge plus : ${elements} éléments, hauteur ${fil.scrollHeight} pour ${fil.clientHeight} visibles`);
          }
        } else {
          arrete = null;
        }
      }
      return {
        ouvertureMs: Math.round(ouverture),
        imageMaxOuverture: Math.round(Math.max(...window.__images.slice(0, imagesOuverture + 1))),
        imageMaxDefilement: Math.round(Math.max(...window.__images.slice(imagesOuverture + 1))),
        defilementMs: Math.round(performance.now() - debutDefile),
        elements: document.querySelectorAll('.fil-interieur .msg-moi, .fil-interieur .msg-kelo').length,
      };
    });
  }

  // The same sentences a line each, in one paragraph ("lignes") or one paragraph each
  // ("paragraphes"), of `taille` characters.
  function texteEnLignes(forme, taille) {
    const separateur = forme === 'lignes' ? '\n' : '\n\n';
    const lignes = [];
    let longueur = 0;
    for (let i = 1; longueur < taille + separateur.length; i += 1) {
      const ligne = `Ligne ${i} de la réponse, avec **un mot gras**, \`du code\` et quelques mots de plus.`;
      lignes.push(ligne);
      longueur += ligne.length + separateur.length;
    }
    return lignes.join(separateur);
  }

  function morceauxReponse({ taille = 200 * 1024, morceau = 100, forme = null } = {}) {
    let texte = forme ? texteEnLignes(forme, taille) : '';
    let i = 0;
    while (!forme && texte.length < taille) {
      i += 1;
      texte += i % 12 === 0 ? `\n\n## Partie ${i}\n\n` : i % 7 === 0 ? `\n- élément ${i} avec **gras**\n` : `Phrase ${i} du long texte, avec \`code\` et des mots. `;
      if (i % 5 === 0) texte += '\n\n';
    }
    const morceaux = [];
    for (let k = 0; k < texte.length; k += morceau) morceaux.push(texte.slice(k, k + morceau));
    return morceaux;
  }

  const dernier = () => [...document.querySelectorAll('.fil-interieur .msg-kelo .texte-riche')].at(-1);
  // The page shows text without its marks: both sides are compared without them.
  const normaliser = (t) => t.replace(/[\s*`#-]/g, '');

  let runs = 0;

  // Sends a request and measures while its answer streams in: in a new conversation, or with
  // `dansLeFil` in the one shown (the long thread, every message of it drawn). With `jouer`, the
  // page plays the answer's events itself (no back end); otherwise the agent does. `forme` and
  // `taille` choose the answer (see morceauxReponse); `limite` bounds the wait for all of it.
  async function diffuser({ jouer = false, dansLeFil = false, parLot = 5, intervalle = 4, forme = null, taille, limite = 60000 } = {}) {
    const morceaux = morceauxReponse({ forme, taille });
    // In the bare engine each run has its own id and conversation, as the agent gives them.
    runs += 1;
    const runId = `r-banc-${runs}`;
    if (jouer && window.__reponsesBanc) window.__reponsesBanc.envoyer_message = { runId, sessionId: `flux-${runs}` };
    const texte = morceaux.join('');
    // What reached the page so far, and how late each delta came since the agent wrote it.
    let recu = 0;
    let dernierRecu = null;
    const latences = [];
    const delivrer = window.__kelo_evenement;
    // The shell's other events during the measure (a snapshot redraws much of the window).
    const autres = [];
    let debutMesure = performance.now();
    window.__kelo_evenement = (nom, charge) => {
      const ev = typeof charge === 'string' ? JSON.parse(charge) : charge;
      if (nom !== 'kelo://evenement' || ev?.event !== 'message.delta') autres.push([Math.round(performance.now() - debutMesure), nom === 'kelo://evenement' ? ev?.event : nom]);
      if (ev?.event === 'message.delta') {
        recu += normaliser(ev.delta ?? '').length;
        dernierRecu = performance.now();
        if (typeof ev.t_envoi === 'number') latences.push(Date.now() - ev.t_envoi * 1000);
      }
      delivrer(nom, charge);
    };
    try {
      if (!dansLeFil) {
        document.querySelector('.laterale .nav-item').click();
        await image();
      }
      const zone = document.querySelector('textarea[aria-label="Votre demande"]');
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(zone, 'Écris un long texte');
      zone.dispatchEvent(new Event('input', { bubbles: true }));
      await image();
      const attendu = normaliser(texte).length;
      return await avecImages(async () => {
        const debut = performance.now();
        debutMesure = debut;
        zone.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        const envoyer = (ev) => window.__kelo_evenement('kelo://evenement', JSON.stringify({ run_id: runId, timestamp: Date.now() / 1000, ...ev }));
        if (jouer) {
          let k = 0;
          const lot = () => {
            for (let j = 0; j < parLot && k < morceaux.length; j += 1, k += 1) envoyer({ event: 'message.delta', delta: morceaux[k] });
            if (k < morceaux.length) setTimeout(lot, intervalle);
          };
          lot();
        }
        // How far the drawn text lags behind what reached the page.
        let retardMax = 0;
        let n = 0;
        // Reading the drawn text copies the whole answer: done every tenth frame and once all
        // came in, so the measure itself does not fill the page's memory.
        await attendre(() => {
          n += 1;
          if (n % 10 !== 0 && recu < attendu) return false;
          const montre = normaliser(dernier()?.textContent ?? '').length;
          retardMax = Math.max(retardMax, recu - montre);
          return recu >= attendu && montre >= attendu;
        }, limite);
        const fin = performance.now();
        if (jouer) envoyer({ event: 'run.completed' });
        await image();
        latences.sort((a, b) => a - b);
        return {
          octets: texte.length,
          evenements: morceaux.length,
          diffusionMs: Math.round(dernierRecu - debut),
          rattrapageMs: Math.round(fin - dernierRecu),
          retardMaxCaracteres: retardMax,
          autresEvenements: autres,
          periode: [debut, fin],
          ...(latences.length ? {
            latenceMedianeMs: Math.round(latences[Math.floor(latences.length / 2)]),
            latenceMaxMs: Math.round(latences.at(-1)),
          } : {}),
        };
      });
    } finally {
      window.__kelo_evenement = delivrer;
    }
  }

  // Scrolls the conversation shown from its end to its top, `pas` pixels a frame: back through
  // an answer just streamed, each frame draws a new part of it and nothing else changes, the
  // same drawing of the whole view that each frame of the stream asks, without the new text.
  async function defilerReponse({ pas = 400 } = {}) {
    const fil = document.querySelector('.conversation .fil');
    fil.scrollTop = fil.scrollHeight;
    for (let i = 0; i < 10; i += 1) await image();
    return avecImages(async () => {
      const debut = performance.now();
      const hauteur = fil.scrollHeight;
      while (fil.scrollTop > 0) {
        fil.scrollTop = Math.max(0, fil.scrollTop - pas);
        await image();
      }
      return { defilementMs: Math.round(performance.now() - debut), hauteur, pas };
    });
  }

  window.__banc = { ouvrirEtDefiler, diffuser, morceauxReponse, defilerReponse, suivreDetail };
})();
