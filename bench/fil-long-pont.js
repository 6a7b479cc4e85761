// A stand-in for the shell's bridge, loaded before the built page: it answers the page's commands
// from memory (a conversation of 2,000 messages) and plays a streamed answer of 200 KB, so the
// page can be measured in the real web engine without the back end.
(() => {
  const N = Number(new URLSearchParams(location.search).get('messages') || 2000);
  const etat = {
    plateforme: 'linux', versionApp: '0.1.5', installe: true, installationIncomplete: null, versionKelo: '0.4.2',
    lanceur: '/banc/kelo', keloHome: '/banc', configure: true,
    modele: { fournisseur: 'openrouter', modele: 'modele-banc', baseUrl: null, cleRenseignee: true },
    modeAccords: 'manual', passerelle: { statut: 'prete', port: 8642, gereeParApp: true, message: null },
    premierLancement: false, installationPossible: true, raisonInstallationImpossible: null, rapportsAutomatiques: false,
    connexion: { mode: 'local', libelle: null, nom: null, versionServeur: null, trousseau: true }, copieAbimee: null,
  };
  const simple = new URLSearchParams(location.search).get('simple') === '1';
  const reponse = (i) => simple ? `Réponse ${i} en texte simple.` : `Réponse ${i} : voici **un point** important, avec \`du code\` et un lien https://exemple.fr/${i}.\n\n- premier élément\n- second élément *en italique*`;
  const messages = [];
  for (let i = 0; i < N; i += 1) {
    messages.push(i % 2
      ? { role: 'assistant', contenu: reponse(i), horodatage: 1765800000 + i }
      : { role: 'user', contenu: `Question ${i} : que faire ensuite ?`, horodatage: 1765800000 + i });
  }
  const reponses = {
    etat_kelo: etat,
    lire_reglages: { parcoursTermine: true, reduireAnimations: new URLSearchParams(location.search).get('reduire') === '1' },
    lire_journal: [],
    ajouter_journal: null,
    lister_conversations: [{ id: 'long', titre: 'Fil long', apercu: '', debut: 1765800000, derniere: 1765800000 + N, messages: N,
      source: 'desktop', epinglee: false, archivee: false }],
    capacites_conversations: { archivees: true, filtreTexte: true, recherche: false, export: true },
    lire_conversation: messages,
    envoyer_message: { runId: 'r-banc', sessionId: 'flux' },
    signaler_erreur_interface: false,
  };
  const kelo = {
    postMessage: async (texte) => {
      const { cmd } = JSON.parse(texte);
      if (Object.hasOwn(reponses, cmd)) return JSON.stringify({ ok: true, valeur: reponses[cmd] });
      return JSON.stringify({ ok: false, erreur: `Command ${cmd} not found` });
    },
  };
  Object.defineProperty(window, 'webkit', { value: { messageHandlers: { kelo } }, configurable: true });

  // Frame times from requestAnimationFrame while `travail` runs.
  async function avecImages(travail) {
    const images = [];
    let actif = true;
    let avant = performance.now();
    const boucle = (t) => {
      images.push(t - avant);
      avant = t;
      if (actif) requestAnimationFrame(boucle);
    };
    requestAnimationFrame((t) => {
      avant = t;
      requestAnimationFrame(boucle);
    });
    window.__images = images;
    const resultat = await travail();
    actif = false;
    const triees = [...images].sort((a, b) => a - b);
    return {
      ...resultat,
      images: images.length,
      imageMax: Math.round(triees.at(-1) * 10) / 10,
      imageP99: Math.round(triees[Math.floor(triees.length * 0.99)] * 10) / 10,
      imagesAuDela50: images.filter((d) => d > 50).length,
    };
  }
  const image = () => new Promise((ok) => requestAnimationFrame(() => ok()));
  const attendre = async (condition, limite = 20000) => {
    const fin = performance.now() + limite;
    while (!condition()) {
      if (performance.now() > fin) throw new Error('délai dépassé');
      await image();
    }
  };

  async function ouvrirEtDefiler() {
    const bouton = [...document.querySelectorAll('.conv-item')].find((b) => b.textContent.includes('Fil long'));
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
      while (tours < 5000) {
        fil.scrollTop = Math.max(0, fil.scrollTop - 400);
        await image();
        tours += 1;
        if (fil.scrollTop === 0 && document.querySelectorAll('.fil-interieur > *').length >= N) break;
      }
      return {
        ouvertureMs: Math.round(ouverture),
        imageMaxOuverture: Math.round(Math.max(...window.__images.slice(0, imagesOuverture + 1))),
        imageMaxDefilement: Math.round(Math.max(...window.__images.slice(imagesOuverture + 1))),
        defilementMs: Math.round(performance.now() - debutDefile),
        elements: document.querySelectorAll('.fil-interieur > .msg-moi, .fil-interieur > .msg-kelo').length,
      };
    });
  }

  function morceauxReponse(taille = 200 * 1024, morceau = 100) {
    let texte = '';
    let i = 0;
    while (texte.length < taille) {
      i += 1;
      texte += i % 12 === 0 ? `\n\n## Partie ${i}\n\n` : i % 7 === 0 ? `\n- élément ${i} avec **gras**\n` : `Phrase ${i} du long texte, avec \`code\` et des mots. `;
      if (i % 5 === 0) texte += '\n\n';
    }
    const morceaux = [];
    for (let k = 0; k < texte.length; k += morceau) morceaux.push(texte.slice(k, k + morceau));
    return { texte, morceaux };
  }

  const dernier = () => [...document.querySelectorAll('.fil-interieur .msg-kelo .texte-riche')].at(-1);
  const normaliser = (t) => t.replace(/[\s*`#-]/g, '');

  async function diffuser({ parLot = 5, intervalle = 4 } = {}) {
    document.querySelector('.laterale .nav-item').click();
    await image();
    const zone = document.querySelector('textarea[aria-label="Votre demande"]');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(zone, 'Écris un long texte');
    zone.dispatchEvent(new Event('input', { bubbles: true }));
    await image();
    zone.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    const { morceaux, texte } = morceauxReponse();
    const envoyer = (ev) => window.__kelo_evenement('kelo://evenement', JSON.stringify({ run_id: 'r-banc', timestamp: Date.now() / 1000, ...ev }));
    return avecImages(async () => {
      const debut = performance.now();
      let retardMax = 0;
      let k = 0;
      await new Promise((fini) => {
        const lot = () => {
          for (let j = 0; j < parLot && k < morceaux.length; j += 1, k += 1) envoyer({ event: 'message.delta', delta: morceaux[k] });
          if (k < morceaux.length) setTimeout(lot, intervalle);
          else fini();
        };
        lot();
        // How far the drawn text lags behind the events sent, every tenth frame (markup removed
        // from both sides, since the page shows text without its marks).
        let n = 0;
        const suivre = () => {
          n += 1;
          if (n % 10 === 0) {
            const rendu = dernier();
            const envoye = normaliser(morceaux.slice(0, k).join('')).length;
            const montre = rendu ? normaliser(rendu.textContent).length : 0;
            retardMax = Math.max(retardMax, envoye - montre);
          }
          if (k < morceaux.length) requestAnimationFrame(suivre);
        };
        requestAnimationFrame(suivre);
      });
      const finEnvoi = performance.now();
      // The drawn text has every word of the answer once the last delta is in.
      const attendu = normaliser(texte).length;
      await attendre(() => normaliser(dernier()?.textContent ?? '').length >= attendu);
      const rattrapage = performance.now() - finEnvoi;
      envoyer({ event: 'run.completed' });
      await image();
      return {
        octets: texte.length,
        evenements: morceaux.length,
        diffusionMs: Math.round(finEnvoi - debut),
        rattrapageMs: Math.round(rattrapage),
        retardMaxCaracteres: retardMax,
      };
    });
  }

  window.__banc = { ouvrirEtDefiler, diffuser };
})();
