#!/usr/bin/env python3
"""End to end, the page as a person on the keyboard or a screen reader meets it: the real
kelo-desktop under Xvfb, driven by real key presses (WebKitWebDriver's /actions), from the
first-launch journey to the main window.

After each action the focus is read (never <body>; the control the screen names, or the one
that took the place of the control pressed); each modal dialog takes the focus, keeps Tab and
Shift+Tab inside, closes on Escape and gives the focus back to its opener; what live regions say
is recorded in the page as a screen reader would hear it (polite or assertive); the focus ring,
the keyboard-scrollable logs, the notice held while focused, the arrow keys of radio groups and
of the conversation menu, the landmarks and descriptions are checked where the screens have
them. axe-core (front/node_modules, loaded into the page by this script) runs on every screen,
in the light and the dark appearance of the desktop (a stand-in portal switches it), and must
find no WCAG 2.1 A or AA violation. Last, two short starts under the system's reduced-motion
preference (gtk-enable-animations=false): every mark canvas of the welcome, the home and the
Lentille, once settled from its first picture (within 15 s), draws no frame in the next 60 frames
of the page, counted in the page by its drawing calls (the welcome's, with motion, is counted too:
the count sees frames when there are some).

Each check is told on its own line and a failed one does not stop the walk; a step that cannot
be reached ends it. Run under a display and a session bus (xvfb-run + dbus-run-session), with
the start, fakes and waits of essai.py.
"""
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from essai import (BONNE_CLE, ELEMENT, MAUVAISE_CLE, Echecs, Portail, Utilisateur, analyseur, archive_agent,  # noqa: E402
                   arreter_programme_et_passerelle, attendre, capturer, debut, environnement_jetable, finir_essai,
                   lancer, profil_avec_agent, profil_neuf, service_modeles, site_editeur)
from distant_e2e import Sshd  # noqa: E402

AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "front", "node_modules", "axe-core",
                   "axe.min.js")
ETIQUETTES_WCAG = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]
LIMITE = 60.0

TOUCHES = {"Tab": "\ue004", "Entree": "\ue007", "Echap": "\ue00c", "Maj": "\ue008", "Espace": "\ue00d",
           "Haut": "\ue013", "Bas": "\ue015", "Gauche": "\ue012", "Droite": "\ue014"}

# What the test reads in the page, installed once per page: the accessible name of an element
# (as the browser computes it, near enough for the names this page uses), the focused element,
# what the live regions say as they change, and the frames each canvas draws.
OUTILS = r"""
if (window.__a11y) return true;
const plat = (t) => (t ?? '').replace(/[\u00a0\u202f]/g, ' ').replace(/\s+/g, ' ').trim();
const texte = (e) => {
  if (e.nodeType === 3) return e.textContent;
  if (e.nodeType !== 1 || e.getAttribute('aria-hidden') === 'true') return '';
  if (e !== document.body && getComputedStyle(e).display === 'none') return '';
  if (e.getAttribute('aria-label')) return ' ' + e.getAttribute('aria-label') + ' ';
  return [...e.childNodes].map(texte).join('');
};
const nom = (e) => {
  if (!e || e.nodeType !== 1) return '';
  const par = e.getAttribute('aria-labelledby');
  if (par) return plat(par.split(/\s+/).map((i) => document.getElementById(i)).filter(Boolean).map(texte).join(' '));
  if (e.getAttribute('aria-label')) return plat(e.getAttribute('aria-label'));
  if (e.labels && e.labels.length) return plat([...e.labels].map(texte).join(' '));
  if (/^(BUTTON|A|SUMMARY|H[1-6]|LI|OPTION)$/.test(e.tagName) || /^(button|menuitem|radio|tab|link|option)$/.test(e.getAttribute('role') ?? '')) {
    const t = plat(texte(e));
    if (t) return t;
  }
  return plat(e.getAttribute('title') || e.getAttribute('placeholder') || '');
};
const decrire = (e) => e ? { balise: e.tagName.toLowerCase(), role: e.getAttribute('role'), nom: nom(e), tab: e.tabIndex,
  classe: typeof e.className === 'string' ? e.className : '',
  dialogue: e.closest('[role=dialog]')?.getAttribute('aria-label') ?? null } : null;
const annonces = [];
const politesse = (r) => {
  const l = r.getAttribute('aria-live');
  if (l) return l;
  const role = r.getAttribute('role');
  return role === 'alert' ? 'assertive' : 'polite';
};
const REGION = '[aria-live]:not([aria-live=off]),[role=status],[role=alert],[role=log]';
const derniers = new WeakMap();
const noter = (region) => {
  const t = plat(texte(region));
  if (!t || derniers.get(region) === t) return;
  derniers.set(region, t);
  annonces.push({ politesse: politesse(region), texte: t, role: region.getAttribute('role'),
                  classe: typeof region.className === 'string' ? region.className : '', quand: performance.now() });
};
new MutationObserver((mutations) => {
  const vues = new Set();
  for (const m of mutations) {
    const cible = m.target.nodeType === 1 ? m.target : m.target.parentElement;
    const region = cible?.closest(REGION);
    if (region) vues.add(region);
    for (const n of m.addedNodes) {
      if (n.nodeType !== 1) continue;
      if (n.matches(REGION)) vues.add(n);
      n.querySelectorAll(REGION).forEach((r) => vues.add(r));
    }
  }
  vues.forEach(noter);
}).observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true,
  attributeFilter: ['aria-label', 'aria-hidden', 'class'] });
// A frame counter of the page's own, and the frames in which each canvas drew.
const images = { numero: 0, parToile: new Map() };
const battre = () => { images.numero += 1; requestAnimationFrame(battre); };
requestAnimationFrame(battre);
const proto = CanvasRenderingContext2D.prototype;
for (const m of ['clearRect', 'fillRect', 'strokeRect', 'drawImage', 'fill', 'stroke', 'fillText', 'strokeText', 'putImageData']) {
  const origine = proto[m];
  proto[m] = function (...a) {
    const toile = this.canvas;
    let vues = images.parToile.get(toile);
    if (!vues) images.parToile.set(toile, vues = new Set());
    vues.add(images.numero);
    return origine.apply(this, a);
  };
}
window.__a11y = { plat, texte, nom, decrire, annonces, images };
return true;
"""

RADIOS = """
const g = [...document.querySelectorAll('[role=radiogroup]')].find((g) => window.__a11y.nom(g) === arguments[0]);
if (!g) return null;
return [...g.querySelectorAll('[role=radio]')].map((r) => ({ nom: window.__a11y.nom(r), tab: r.tabIndex,
  coche: r.getAttribute('aria-checked') === 'true', focus: r === document.activeElement }));
"""

ACTIF = """
const e = document.activeElement;
if (!e || e === document.body || e === document.documentElement) return null;
return window.__a11y.decrire(e);
"""

# The tabbable elements of a dialog, in order, and whether the focus is inside it.
DIALOGUE = """
const d = [...document.querySelectorAll('[role=dialog],[role=alertdialog]')].pop();
if (!d) return null;
const tabulables = [...d.querySelectorAll('a[href],button,input,select,textarea,[tabindex]')]
  .filter((e) => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0);
return { nom: window.__a11y.nom(d), modal: d.getAttribute('aria-modal'), n: tabulables.length,
         dedans: d.contains(document.activeElement) };
"""

AXE_LANCER = """
const [etiquettes, fini] = arguments;
axe.run(document, { runOnly: { type: 'tag', values: etiquettes }, resultTypes: ['violations'] }).then(
  (r) => fini(r.violations.map((v) => ({ id: v.id, impact: v.impact,
    noeuds: v.nodes.slice(0, 4).map((n) => n.target.join(' ') + ' — ' + (n.failureSummary || '').split('\\n').slice(1, 2).join('')) }))),
  (e) => fini({ erreur: String(e) }));
"""

# The running CSS animations and transitions that will end: the page's colours are read once
# they are over (an endless spinner is no transition).
TRANSITIONS = """
return document.getAnimations().filter((a) => a.playState === 'running'
  && Number.isFinite(a.effect?.getComputedTiming?.().endTime ?? Infinity)).length;
"""

# The running animations that never end, and what each changes other than what the engine
# repaints in the element's own box (with software rendering a transform, a size or a place lays
# the page out again and repaints it across at every frame, for as long as the user waits).
SANS_FIN = """
const en_place = new Set(['opacity', 'color', 'backgroundColor', ...['mask', 'webkitMask', 'background']
  .flatMap((p) => [p + 'Position', p + 'PositionX', p + 'PositionY'])]);
const hors = new Set(['offset', 'computedOffset', 'easing', 'composite']);
return document.getAnimations().filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations === Infinity)
  .map((a) => ({ nom: a.animationName ?? a.id, classe: String(a.effect.target?.className ?? ''),
    fautes: [...new Set(a.effect.getKeyframes().flatMap((k) => Object.keys(k)))].filter((p) => !hors.has(p) && !en_place.has(p)) }));
"""

# The frames each mark canvas drew over the next `n` frames of the page, with their names.
IMAGES = """
const [n, fini] = arguments;
const im = window.__a11y.images;
const toiles = [...document.querySelectorAll('canvas')].filter((c) => c.getClientRects().length > 0);
const depart = im.numero;
const avant = new Map(toiles.map((c) => [c, new Set(im.parToile.get(c) ?? [])]));
const t0 = performance.now();
const voir = () => {
  if (im.numero - depart < n) return setTimeout(voir, 50);
  fini({ images: im.numero - depart, ms: Math.round(performance.now() - t0), toiles: toiles.map((c) => {
    const apres = [...(im.parToile.get(c) ?? [])].filter((i) => i >= depart && !avant.get(c).has(i));
    const hote = c.closest('[role=img],[aria-label]');
    return { nom: hote ? window.__a11y.nom(hote) : c.className, dessinees: apres.length };
  }) });
};
voir();
"""

# The outline and shadow of the focused element and of its two parents (a frame shows the focus
# of its field with :focus-within); the element is kept, to be read again once it has lost the focus.
ANNEAU = """
const e = arguments[0] ? window.__anneau : (window.__anneau = document.activeElement);
const lire = (n) => { const s = getComputedStyle(n); return { outline: s.outlineStyle === 'none' ? 0 : parseFloat(s.outlineWidth),
  ombre: s.boxShadow, focus: n === document.activeElement }; };
const pile = [];
for (let n = e, i = 0; n && n !== document.body && i < 3; n = n.parentElement, i++) pile.push(lire(n));
return pile;
"""

# The polite and assertive texts said since mark `depuis`.
ANNONCES = "return window.__a11y.annonces.slice(arguments[0]);"


class Marche:
    """The walk's gestures and readings: real key presses, the focus, the dialogs, axe."""

    def __init__(self, pilote, echecs, portail, axe):
        self.pilote = pilote
        self.echecs = echecs
        self.portail = portail
        self.axe = axe
        self.u = Utilisateur(pilote)
        self.ecrans = []

    def outils(self):
        self.pilote.script(OUTILS)

    def touche(self, *noms):
        """One key press (down and up), or a chord: the keys held in order, released in reverse.
        One press per send: WebKitWebDriver drops what follows a release in the same send."""
        codes = [TOUCHES.get(n, n) for n in noms]
        actions = [{"type": "keyDown", "value": c} for c in codes] + [{"type": "keyUp", "value": c} for c in reversed(codes)]
        self.pilote.commande("POST", "/actions", {"actions": [{"type": "key", "id": "clavier", "actions": actions}]})
        self.pilote.commande("DELETE", "/actions")

    def actif(self):
        return self.pilote.script(ACTIF)

    def focus_attendu(self, quoi, nom=None, limite=10, **attendu):
        """Waits until the focus is off <body> and, when given, on the element named `nom` (and
        with the other fields given); raises with what holds the focus instead."""
        vu = {}

        def bon():
            vu["a"] = a = self.actif()
            if a is None:
                return False
            if nom is not None and not (a["nom"] == nom if isinstance(nom, str) else nom(a["nom"])):
                return False
            return all(a.get(k) == v for k, v in attendu.items())
        try:
            attendre(bon, limite, quoi)
        except AssertionError:
            raise AssertionError(f"{quoi} : le focus est sur {vu.get('a') or '<body>'}") from None
        return vu["a"]

    def tabuler_jusqua(self, nom, role=None, maximum=40, arriere=False, classe=None):
        """Tab (or Shift+Tab) until the named control has the focus: the control is reachable."""
        for _ in range(maximum):
            a = self.actif()
            if a and (a["nom"] == nom if isinstance(nom, str) else nom(a["nom"])) and (role is None or a["role"] == role) \
                    and (classe is None or classe in a["classe"].split()):
                return a
            self.touche("Maj", "Tab") if arriere else self.touche("Tab")
        raise AssertionError(f"« {nom} » jamais atteint au clavier (dernier focus : {self.actif()})")

    def fermer_tout(self):
        """After a failed check: the menu, the renaming or the dialog it left open is closed as a
        pointer would, so the next check starts from the list."""
        self.pilote.script("""
const bouton = document.querySelector('.menu-conv-btn[aria-expanded=true]');
if (bouton) bouton.click();
const renommage = document.querySelector('.renommage');
if (renommage) renommage.blur();
const d = document.querySelector('[role=dialog]');
const annuler = d && [...d.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Annuler');
if (annuler) annuler.click();
return true;""")
        attendre(lambda: not self.pilote.script(
            "return !!document.querySelector('[role=menu],[role=dialog],.renommage')"), 10, "menu et dialogue fermés")

    def aller_dans_menu(self, nom):
        """Down through the open menu to the item `nom`; where the arrows do nothing, Tab."""
        for _ in range(10):
            a = self.actif()
            if a and a["nom"] == nom:
                return
            self.touche("Bas")
        self.tabuler_jusqua(nom, "menuitem", maximum=12)

    def annonces_depuis(self, marque):
        return self.pilote.script(ANNONCES, marque)

    def marque_annonces(self):
        return self.pilote.script("return window.__a11y.annonces.length")

    def annonce(self, quoi, condition, marque, limite=30):
        """Waits for a text said since `marque` that meets `condition` (politesse, texte)."""
        try:
            return attendre(lambda: next((a for a in self.annonces_depuis(marque) if condition(a)), None), limite, quoi)
        except AssertionError:
            raise AssertionError(f"{quoi} : entendu {[(a['politesse'], a['texte'][:80]) for a in self.annonces_depuis(marque)]}") from None

    def verifier(self, nom, fonction):
        self.echecs.verifier(nom, fonction)

    def repeint_en_place(self, ecran, attendues):
        """On a screen where the user waits: the animations that never end (the classes
        `attendues` among them) change only what is repainted in the element's own box."""
        def controle():
            animations = self.pilote.script(SANS_FIN)
            fautives = [a for a in animations if a["fautes"]]
            assert not fautives, f"repeintes à travers la page : {fautives}"
            vues = {c for a in animations for c in a["classe"].split()}
            assert set(attendues) <= vues, f"animations sans fin vues : {animations}"
        self.verifier(f"{ecran} : les animations sans fin se repeignent en place", controle)

    # ---- Dialogs

    def dialogue_tenu(self, libelle, opener, premier=None):
        """The dialog `libelle` holds the focus: in at once (on `premier` when named), Tab and
        Shift+Tab kept inside a full round, Escape closes it, the focus back on the opener."""
        d = attendre(lambda: (d := self.pilote.script(DIALOGUE)) and d["nom"] == libelle and d, 10, f"dialogue « {libelle} »")
        a = self.focus_attendu(f"focus entré dans « {libelle} »", premier, dialogue=libelle)
        for sens in (("Tab",), ("Maj", "Tab")):
            for i in range(d["n"] + 1):
                self.touche(*sens)
                b = self.actif()
                assert b and b["dialogue"] == libelle, f"« {libelle} » : {'+'.join(sens)} n° {i + 1} sort vers {b or '<body>'}"
        # A full round each way comes back where it began (unless the dialog itself had the focus).
        b = self.actif()
        assert a["tab"] < 0 or b["nom"] == a["nom"], f"« {libelle} » : un tour de Tab finit sur {b}, non sur {a}"
        # Made to scroll for the measure: the bar the dialog draws then takes room (the app's own);
        # the engine's overlay bar takes none and fades in and out for seconds after each scroll,
        # repainting the dialog and its shadow at every step.
        barre = self.pilote.script(BARRE_DIALOGUE)
        assert barre > 0, f"« {libelle} » : défile sous la barre de superposition du moteur (largeur {barre})"
        self.touche("Echap")
        attendre(lambda: not (d := self.pilote.script(DIALOGUE)) or d["nom"] != libelle, 10, f"« {libelle} » fermé")
        self.focus_attendu(f"le focus revient à l’ouvreur après « {libelle} »", opener)

    # ---- axe-core, light and dark

    def theme(self, sombre):
        self.portail.schema(1 if sombre else 2)
        attendu = "dark" if sombre else "light"
        attendre(lambda: self.pilote.script("return document.documentElement.getAttribute('data-theme')") == attendu,
                 30, f"thème {attendu}")
        attendre(lambda: self.pilote.script(TRANSITIONS) == 0, 30, "fin des transitions")

    def axe_ecran(self, ecran):
        """axe-core on the screen as it stands, light then dark: no WCAG 2.1 A/AA violation."""
        self.ecrans.append(ecran)

        def controle():
            if not self.pilote.script("return typeof window.axe === 'object'"):
                self.pilote.script(self.axe + "\n;return typeof window.axe;")
            fautes = {}
            for sombre in (False, True):
                self.theme(sombre)
                violations = self.pilote.script_async(AXE_LANCER, ETIQUETTES_WCAG)
                assert isinstance(violations, list), violations
                if violations:
                    fautes["sombre" if sombre else "clair"] = violations
            self.theme(False)
            assert not fautes, json.dumps(fautes, ensure_ascii=False, indent=1)
        self.verifier(f"axe-core, clair et sombre : {ecran}", controle)

        def barres():
            sans = self.pilote.script(BARRES_ECRAN)
            assert not sans, f"défilent sous la barre de superposition du moteur : {sans}"
        self.verifier(f"{ecran} : ce qui défile prend la barre de l’application", barres)

    def principal_et_titre(self, ecran):
        def controle():
            r = self.pilote.script("return { main: document.querySelectorAll('main,[role=main]').length,"
                                   " h1: [...document.querySelectorAll('h1')].filter(h => h.getClientRects().length).length }")
            assert r["main"] == 1 and r["h1"] >= 1, f"{r['main']} repère main, {r['h1']} h1"
        self.verifier(f"un repère main et un h1 : {ecran}", controle)

    def radios(self, groupe):
        return attendre(lambda: self.pilote.script(RADIOS, groupe), 10, f"groupe « {groupe} »")

    def choisir_radio(self, groupe, titre, arriere=False):
        """Checks the card `titre` from the keyboard: Tab into the group, then the arrows; where
        they do nothing, Tab on to the card and Space."""
        arret = next(r["nom"] for r in self.radios(groupe) if r["tab"] >= 0)
        self.tabuler_jusqua(arret, "radio", arriere=arriere)
        for _ in range(len(self.radios(groupe))):
            if any(r["coche"] and r["nom"].startswith(titre) for r in self.radios(groupe)):
                return
            self.touche("Bas")
        self.tabuler_jusqua(lambda n: n.startswith(titre), "radio", arriere=arriere)
        self.touche("Espace")
        attendre(lambda: any(r["coche"] and r["nom"].startswith(titre) for r in self.radios(groupe)), 10, f"« {titre} » coché")

    def ecran_nomme(self, ecran, texte, nom, avant_axe=None):
        """A screen whose control `nom` takes the focus at once: shown with `texte`, the focus
        there, a main landmark and a heading, axe-core (after `avant_axe`); then Enter on it."""
        self.u.voit(texte, limite=LIMITE)
        self.verifier(f"{ecran} : le focus sur « {nom} »", lambda: self.focus_attendu(ecran, nom))
        self.principal_et_titre(ecran)
        if avant_axe:
            avant_axe()
        self.axe_ecran(ecran)
        self.focus_attendu(f"avant « {nom} »", nom)
        self.touche("Entree")

    def groupe_radio(self, groupe, premier, second):
        """One tab stop in the group; Down moves to and checks `second`, Up back to `premier`."""
        etat = RADIOS
        radios = self.radios(groupe)
        arrets = [r["nom"] for r in radios if r["tab"] >= 0]
        assert len(arrets) == 1, f"« {groupe} » : {len(arrets)} arrêts de tabulation ({arrets})"
        self.tabuler_jusqua(lambda n: n.startswith(arrets[0]), "radio")
        for touche, cible in (("Bas", second), ("Haut", premier)):
            self.touche(touche)
            attendre(lambda: any(r["focus"] and r["coche"] and r["nom"].startswith(cible) for r in self.pilote.script(etat, groupe)),
                     10, f"« {groupe} » : la flèche {touche} mène à « {cible} » et la coche")


# The width of the vertical scroll bar of the open dialog, made to scroll by a low height for the
# measure, its own height given back after.
BARRE_DIALOGUE = """
const d = document.querySelector('[role=dialog]');
const avant = d.style.maxHeight;
d.style.maxHeight = '120px';
const s = getComputedStyle(d);
const barre = d.offsetWidth - d.clientWidth - parseFloat(s.borderLeftWidth) - parseFloat(s.borderRightWidth);
d.style.maxHeight = avant;
return barre;
"""


# Every element of the screen that may scroll (its own overflow, a test element besides, which
# shows the rule for every element), each made to scroll both ways by a large block put in for the
# measure and taken out after: the ones whose bar then takes no room, the engine's overlay bar.
# Text fields are left out: what they hold is the user's.
BARRES_ECRAN = """
const essai = document.createElement('div');
essai.style.cssText = 'position:fixed;left:0;top:0;width:40px;height:40px;overflow:auto;visibility:hidden';
essai.dataset.essai = 'barre';
document.body.append(essai);
const zones = [...document.querySelectorAll('body *')].filter((e) => {
  if (e.matches('textarea, input, select') || !e.getClientRects().length) return false;
  const s = getComputedStyle(e);
  return /auto|scroll/.test(s.overflowX + ' ' + s.overflowY);
});
const sans = [];
for (const e of zones) {
  const s = getComputedStyle(e);
  const bloc = document.createElement('div');
  bloc.style.cssText = 'display:block;flex:none;width:4000px;height:4000px';
  const avant = e.style.maxHeight;
  e.style.maxHeight = '30px';
  e.append(bloc);
  const larg = e.offsetWidth - e.clientWidth - parseFloat(s.borderLeftWidth) - parseFloat(s.borderRightWidth);
  const haut = e.offsetHeight - e.clientHeight - parseFloat(s.borderTopWidth) - parseFloat(s.borderBottomWidth);
  bloc.remove();
  e.style.maxHeight = avant;
  const faute = (/auto|scroll/.test(s.overflowY) && larg <= 0) || (/auto|scroll/.test(s.overflowX) && haut <= 0);
  if (faute) sans.push(e.dataset.essai ? 'tout élément' : `${e.tagName.toLowerCase()}.${[...e.classList].join('.')}`);
}
essai.remove();
return sans;
"""


def chemin_reglages_gtk(racine, animations):
    """The GTK settings of the throwaway profile: with animations off, the system's reduced motion."""
    dossier = os.path.join(racine, "config", "gtk-3.0")
    os.makedirs(dossier, exist_ok=True)
    with open(os.path.join(dossier, "settings.ini"), "w") as f:
        f.write(f"[Settings]\ngtk-enable-animations={'true' if animations else 'false'}\n")


MAINTENANT = 1_765_800_000
CONVERSATIONS = [
    {"id": "s-jardin", "title": "Potager", "preview": "Semis", "started_at": MAINTENANT - 9000,
     "last_active": MAINTENANT - 5000, "message_count": 2},
    {"id": "s-budget", "title": "Budget du mois", "preview": "Dépenses", "started_at": MAINTENANT - 7200,
     "last_active": MAINTENANT - 1200, "message_count": 2},
]
MESSAGES = {
    "s-jardin": [{"role": "user", "content": "Quand semer les tomates ?"},
                 {"role": "assistant", "content": "En mars, sous abri."}],
    "s-budget": [{"role": "user", "content": "Range les factures"}, {"role": "assistant", "content": "C’est fait."}],
}
# A streamed answer of many pieces with an approval in the middle: announced at its start and its
# end, the approval at once, and not piece by piece.
MOTS = ("Je range vos fichiers par type de document, puis je vous montre le plan avant d’agir "
        "sur le dossier Téléchargements comme demandé").split()
SCENARIO_TACHE = {
    "session_id": "s-a11y", "cadence": 30,
    "evenements": [{"event": "message.delta", "delta": m + " "} for m in MOTS[:10]]
    + [{"event": "approval.request", "command": "mkdir -p ~/Téléchargements/PDF", "description": "create folders",
        "request_id": "q1", "choices": ["once", "session", "deny"]}]
    + [{"event": "message.delta", "delta": m + " "} for m in MOTS[10:]],
    "terminal": {"event": "run.completed"},
}


def ecrire_scenario(kelo_home, executions):
    chemin = os.path.join(kelo_home, "factice-scenario.json")
    with open(chemin + ".tmp", "w", encoding="utf-8") as f:
        json.dump({"executions": dict(executions, messages=MESSAGES, retenir=True),
                   "sessions": {"liste": CONVERSATIONS}}, f)
    os.replace(chemin + ".tmp", chemin)


def marche_complete(options, racine, axe):
    """The journey and the main window in one start, with motion."""
    echecs = Echecs()
    env = environnement_jetable(racine)
    env.pop("SSH_AUTH_SOCK", None)
    runtime, kelo_home = env["XDG_RUNTIME_DIR"], env["KELO_HOME"]
    installation, donnees, _ = profil_neuf(racine, kelo_home)
    chemin_reglages_gtk(racine, True)
    # Too little room at first: the disk-space screen, then enough.
    requis = os.path.join(racine, "espace-requis")
    with open(requis, "w") as f:
        f.write("999999999999999999\n")
    etat_site = {"empreinte_fausse": True}
    site = site_editeur(archive_agent(options.agent), etat_site)
    fournisseur = service_modeles()
    sshd = Sshd(racine, {"cle": "inutile", "port": 9, "nom": "serveur d’essai", "version": "0.4.2"})
    env.update(KELO_DESKTOP_BASE_URL=site.url, KELO_DESKTOP_RAPPORTS_URL=site.url + "/api/rapports",
               KELO_DESKTOP_ESPACE_REQUIS_FICHIER=requis)
    portail = Portail(2)
    pilote = m = None
    captures = options.captures or os.path.join(racine, "captures")
    try:
        pilote = lancer(options, env)
        m = Marche(pilote, echecs, portail, axe)
        m.outils()
        u = m.u

        def invalide(ident):
            valeur = pilote.script("return document.getElementById(arguments[0])?.getAttribute('aria-invalid')", ident)
            assert valeur == "true", f"#{ident} : aria-invalid = {valeur}"

        # ---- Welcome
        def images_accueil():
            r = pilote.script_async(IMAGES, 60)
            assert any(t["dessinees"] >= 10 for t in r["toiles"]), r
        m.ecran_nomme("accueil", "je suis Kelo.", "Faire connaissance", lambda: m.verifier(
            "accueil, animations permises : le graphe dessine (le décompte voit les images)", images_accueil))
        u.voit("Où tourne Kelo ?")
        m.verifier("« Où tourne Kelo ? » : le focus n’est pas perdu au changement d’étape",
                   lambda: m.focus_attendu("étape « ou »"))
        m.principal_et_titre("où tourne Kelo")
        m.verifier("« Où tourne Kelo » : un arrêt de tabulation, les flèches bougent et cochent",
                   lambda: m.groupe_radio("Où tourne Kelo", "Kelo sur cet ordinateur", "Kelo sur un serveur"))
        m.axe_ecran("où tourne Kelo")

        # ---- The server form
        m.choisir_radio("Où tourne Kelo", "Kelo sur un serveur")
        u.voit("Adresse SSH du serveur")

        def decrits():
            for etiquette in ("Adresse SSH du serveur", "Code d’appairage"):
                r = pilote.script("""
const l = [...document.querySelectorAll('label')].find((l) => window.__a11y.plat(l.textContent) === arguments[0]);
const c = l && document.getElementById(l.htmlFor);
if (!c) return null;
const ids = (c.getAttribute('aria-describedby') || '').split(/\\s+/).filter(Boolean);
return ids.map((i) => document.getElementById(i)).filter(Boolean).map((e) => window.__a11y.plat(e.textContent));
""", etiquette)
                assert r, f"« {etiquette} » : aucune aide liée par aria-describedby ({r})"
        m.verifier("serveur : les aides de l’adresse et du code liées par aria-describedby", decrits)
        m.axe_ecran("formulaire du serveur")

        def sans_code():
            m.tabuler_jusqua("Je n’ai pas de code")
            m.touche("Entree")
            u.voit("Se connecter")
            attendre(lambda: "Je n’ai pas de code" not in u.texte(), 10, "« Je n’ai pas de code » remplacé")
            m.focus_attendu("après « Je n’ai pas de code »")
        m.verifier("« Je n’ai pas de code » : le focus n’est pas perdu", sans_code)
        u.saisir("Adresse SSH du serveur", f"vous@127.0.0.1:{sshd.port}")
        m.tabuler_jusqua("Se connecter")
        m.touche("Entree")
        u.voit("Première connexion à ce serveur.", limite=LIMITE)
        m.tabuler_jusqua("C’est bien mon serveur", arriere=False)
        m.touche("Entree")
        u.voit("Aucune de vos clés SSH n’est acceptée par ce serveur.", limite=LIMITE)
        u.saisir(f"Mot de passe de vous@127.0.0.1:{sshd.port}", "pas-le-bon")
        marque = m.marque_annonces()
        m.tabuler_jusqua("Se connecter")
        m.touche("Entree")
        u.voit("Mot de passe refusé : vérifiez-le.", limite=LIMITE)
        m.verifier("serveur : le mot de passe refusé est annoncé", lambda: m.annonce(
            "refus annoncé", lambda a: "Mot de passe refusé" in a["texte"], marque, 10))
        m.verifier("serveur : le champ refusé marqué aria-invalid", lambda: invalide("serveur-mdp"))
        m.axe_ecran("mot de passe refusé")
        m.choisir_radio("Où tourne Kelo", "Kelo sur cet ordinateur", arriere=True)
        attendre(lambda: not pilote.script("return !!document.getElementById('serveur-adresse')"), 10, "formulaire replié")
        m.tabuler_jusqua("Continuer")
        m.touche("Entree")

        # ---- Control and reports
        u.voit("Vous gardez le contrôle")
        m.verifier("« Vous gardez le contrôle » : le focus n’est pas perdu", lambda: m.focus_attendu("étape contrôle"))
        m.principal_et_titre("contrôle")
        m.verifier("« Quand demander votre accord » : un arrêt, les flèches bougent et cochent",
                   lambda: m.groupe_radio("Quand demander votre accord", "À chaque action sensible", "Seulement en cas de doute"))
        m.axe_ecran("contrôle")
        m.tabuler_jusqua("Continuer")
        m.touche("Entree")
        m.ecran_nomme("rapports", "Envoyer automatiquement les rapports d’erreur pour aider à améliorer Kelo ?", "Non")

        # ---- The installation, first short of room
        m.ecran_nomme("installation", "J’installe Kelo sur votre ordinateur", "Installer Kelo")
        u.voit("pour installer Kelo", "Réessayer", limite=LIMITE)
        m.verifier("espace disque : le focus n’est pas perdu", lambda: m.focus_attendu("écran d’espace"))
        m.principal_et_titre("espace disque")
        m.axe_ecran("espace disque")
        with open(requis, "w") as f:
            f.write("1\n")
        m.tabuler_jusqua("Réessayer")
        m.touche("Entree")
        u.voit("Je suis désolé : l’installation n’a pas abouti.", limite=LIMITE)
        def echec_alerte():
            assert pilote.script("""
return [...document.querySelectorAll('[role=alert],[aria-live=assertive]')].some((e) =>
  window.__a11y.plat(e.textContent).includes('l’installation n’a pas abouti'));"""), "bandeau ni role=alert ni assertive"
        m.verifier("l’échec de l’installation est une alerte", echec_alerte)
        m.verifier("échec : le focus n’est pas perdu", lambda: m.focus_attendu("après l’échec"))

        def etapes_dites():
            r = pilote.script("""return [...document.querySelectorAll('.etape-install')].map((e) =>
  [window.__a11y.plat(window.__a11y.texte(e)), window.__a11y.plat(e.querySelector('.libelle').textContent)]);""")
            muettes = [l for t, l in r if t == l]
            assert not muettes, f"état lu sans le dire : {muettes}"
            assert len({t.replace(l, "") for t, l in r}) >= 3, r
        m.verifier("installation : l’état de chaque étape est dit en texte", etapes_dites)
        m.principal_et_titre("échec de l’installation")
        m.axe_ecran("échec de l’installation")

        # The report dialog, from the keyboard.
        m.tabuler_jusqua("Envoyer un rapport")
        m.touche("Entree")
        u.voit("Ce qui sera envoyé")
        attendre(lambda: pilote.script("return !!document.querySelector('.journal-rapport')"), 30, "journal du rapport")

        def journal_rapport():
            r = pilote.script("const j = document.querySelector('.journal-rapport');"
                              "return { tab: j.tabIndex, nom: window.__a11y.nom(j), role: j.getAttribute('role') };")
            assert r["tab"] >= 0 and r["nom"], f"journal du rapport : {r}"
        m.verifier("rapport : le journal technique focalisable et nommé", journal_rapport)
        m.axe_ecran("dialogue du rapport")
        m.verifier("rapport : le focus entre, Tab y tourne, Échap ferme, le focus revient",
                   lambda: m.dialogue_tenu("Envoyer un rapport", "Envoyer un rapport"))
        if pilote.script(DIALOGUE):
            u.cliquer("Annuler")
            attendre(lambda: not pilote.script(DIALOGUE), 10, "dialogue fermé")

        etat_site["empreinte_fausse"] = False
        m.tabuler_jusqua("Réessayer")
        marque = m.marque_annonces()
        m.touche("Entree")
        attendre(lambda: [mq for _, mq in u.marques()] == ["faite", "faite", "faite", "en-cours", "attente"], LIMITE,
                 "installation tenue aux dépendances")
        m.verifier("« Réessayer » devenu « Annuler » : le focus sur « Annuler »",
                   lambda: m.focus_attendu("pendant l’installation", "Annuler"))
        m.verifier("installation : les étapes annoncées poliment", lambda: m.annonce(
            "étapes annoncées", lambda a: a["politesse"] == "polite" and "Préparation" in a["texte"], marque, 10))

        def barre_nommee():
            r = pilote.script("return window.__a11y.nom(document.querySelector('[role=progressbar]'))")
            assert r, "barre de progression sans nom"
        m.verifier("installation : la barre de progression nommée", barre_nommee)
        m.tabuler_jusqua("Voir le détail")
        m.touche("Entree")

        def console_installation():
            attendre(lambda: pilote.script("return !!document.querySelector('.ecran-installation .console')"), 10, "console")
            r = pilote.script("const j = document.querySelector('.ecran-installation .console');"
                              "return { tab: j.tabIndex, nom: window.__a11y.nom(j) };")
            assert r["tab"] >= 0 and r["nom"], f"console : {r}"
            m.tabuler_jusqua(r["nom"])
        m.verifier("installation : la console focalisable, nommée, atteinte par Tab", console_installation)
        m.axe_ecran("installation en cours")
        open(os.path.join(installation, "uv-feu"), "w").close()

        # ---- The model step
        u.voit("Avec quel service d’IA dois-je réfléchir ?", limite=LIMITE)
        m.verifier("modèle : le focus n’est pas perdu au changement d’étape", lambda: m.focus_attendu("étape modèle"))
        m.principal_et_titre("modèle")

        def radio_modele():
            noms = pilote.script("return [...document.querySelectorAll('[role=radiogroup] [role=radio]')].map(r => window.__a11y.nom(r))")
            coche = pilote.script("return window.__a11y.nom(document.querySelector('[role=radiogroup] [role=radio][aria-checked=true]'))")
            i = noms.index(coche)
            m.groupe_radio("Service d’IA", noms[i].split(" ")[0], noms[(i + 1) % len(noms)].split(" ")[0])
        m.verifier("« Service d’IA » : un arrêt, les flèches bougent et cochent", radio_modele)
        m.axe_ecran("modèle")
        u.choisir("Sur cet ordinateur")
        u.saisir("Adresse du service", f"{fournisseur.url}/v1")
        u.saisir("Clé d’accès (facultative)", MAUVAISE_CLE)
        m.tabuler_jusqua("Vérifier la clé")
        m.touche("Entree")
        u.voit("Le service refuse cette clé (401).", limite=LIMITE)
        m.verifier("« Vérifier la clé » : le focus n’est pas perdu pendant et après la vérification",
                   lambda: m.focus_attendu("après la vérification"))
        m.verifier("modèle : la clé refusée marquée aria-invalid", lambda: invalide("modele-cle"))
        m.axe_ecran("clé refusée")
        u.saisir("Clé d’accès (facultative)", BONNE_CLE)
        m.tabuler_jusqua("Vérifier la clé")
        m.touche("Entree")
        u.voit("Le service répond. 3 modèles disponibles.", limite=LIMITE)
        m.tabuler_jusqua("Enregistrer et continuer")
        m.touche("Entree")
        m.ecran_nomme("prêt", "Tout est prêt.", "Commencer")

        # ---- The main window
        u.voit("Que puis-je faire pour vous ?", limite=LIMITE)
        u.voit("Prêt", limite=LIMITE)
        m.verifier("fenêtre principale : le focus n’est pas perdu à l’ouverture", lambda: m.focus_attendu("accueil principal"))
        m.axe_ecran("accueil de la fenêtre principale")

        def pied_nomme():
            nom = pilote.script("return window.__a11y.nom(document.querySelector('.laterale .pied button'))")
            assert "réglages" in nom.lower(), f"le bouton du pied se nomme « {nom} »"
        m.verifier("le pied de la barre latérale dit qu’il ouvre Réglages", pied_nomme)

        def anneau(nom_champ):
            """A 2px outline, or a shadow, that the field or its frame shows only while focused."""
            m.tabuler_jusqua(nom_champ)
            attendre(lambda: pilote.script(TRANSITIONS) == 0, 10, "fin des transitions")
            avec = pilote.script(ANNEAU, False)
            m.touche("Tab")
            attendre(lambda: pilote.script(TRANSITIONS) == 0, 10, "fin des transitions")
            sans = pilote.script(ANNEAU, True)
            assert not sans[0]["focus"], sans
            montre = [i for i, (a, s) in enumerate(zip(avec, sans))
                      if (a["outline"] >= 2 and s["outline"] < 2) or (a["ombre"] != s["ombre"] and a["ombre"] != "none")]
            assert montre, f"« {nom_champ} » : rien ne montre le focus (avec {avec}, sans {sans})"
        m.verifier("un anneau de focus sur la recherche", lambda: anneau("Chercher une conversation"))
        m.verifier("un anneau de focus sur la saisie du message", lambda: anneau("Votre demande"))

        # A run: announced at its start and end, the approval at once.
        ecrire_scenario(kelo_home, SCENARIO_TACHE)
        m.tabuler_jusqua("Votre demande")
        champ = pilote.script("return document.activeElement")
        pilote.commande("POST", f"/element/{champ[ELEMENT]}/value", {"text": "Range mes fichiers"})
        attendre(lambda: pilote.script("return document.activeElement.value") == "Range mes fichiers", 30, "demande tapée")
        marque = m.marque_annonces()
        m.touche("Entree")
        u.voit("Votre accord est attendu", limite=LIMITE)
        m.repeint_en_place("accord attendu", ["curseur-ecriture"])
        m.verifier("tâche : le début de la réponse annoncé poliment", lambda: m.annonce(
            "début annoncé", lambda a: a["politesse"] == "polite" and "toasts" not in a["classe"], marque, 10))
        m.verifier("tâche : la demande d’accord annoncée avec insistance", lambda: m.annonce(
            "accord annoncé", lambda a: a["politesse"] == "assertive" and "accord" in a["texte"].lower(), marque, 10))
        m.axe_ecran("carte d’accord")
        m.tabuler_jusqua("Autoriser une fois")
        repondu = pilote.script("return performance.now()")
        m.touche("Entree")
        u.voit("Autorisé une fois", limite=LIMITE)
        m.verifier("accord répondu : le focus n’est pas perdu", lambda: m.focus_attendu("après l’accord"))
        attendre(lambda: pilote.script("return !!document.querySelector('button[aria-label=\"Envoyer\"]')"), LIMITE, "fin de la tâche")

        def fin_annoncee():
            m.annonce("fin annoncée", lambda a: a["politesse"] == "polite" and "toasts" not in a["classe"]
                      and a["quand"] > repondu, marque, 10)
            toutes = [a for a in m.annonces_depuis(marque) if "toasts" not in a["classe"]]
            accord = next((a for a in toutes if a["politesse"] == "assertive"), None)
            assert accord and any(a["politesse"] == "polite" and a["quand"] < accord["quand"] for a in toutes), \
                f"le début de la réponse n’est pas dit avant l’accord : {[(a['politesse'], a['texte'][:60]) for a in toutes]}"
            polies = [a for a in toutes if a["politesse"] == "polite"]
            assert len(polies) <= 6, f"{len(polies)} annonces polies pour {len(MOTS)} morceaux : mot à mot ? {polies[:8]}"
        m.verifier("tâche : le début dit avant l’accord, la fin après, pas chaque morceau", fin_annoncee)
        m.axe_ecran("conversation")

        def lentille_pliee():
            m.tabuler_jusqua(lambda n: n.endswith("Déplier la Lentille"))
            m.touche("Entree")
            m.focus_attendu("Lentille dépliée", "Replier la Lentille")
            m.touche("Entree")
            m.focus_attendu("Lentille repliée", lambda n: n.endswith("Déplier la Lentille"))
        m.verifier("Lentille de la conversation : le focus suit le pli et le dépli", lentille_pliee)

        def images_imbriquees():
            # What a screen reader reads: an image hidden from it does not count.
            n = pilote.script("return [...document.querySelectorAll('[role=img] [role=img]')]"
                              ".filter((e) => !e.closest('[aria-hidden=true]')).length")
            assert n == 0, f"{n} role=img lus dans un role=img"
        m.verifier("la Lentille sans image dans une image", images_imbriquees)

        # The conversation menu: arrows, Escape, rename, delete and its dialog, the undo notice.
        def menu_fleches():
            m.tabuler_jusqua("Actions pour « Potager »")
            m.touche("Entree")
            premier = m.focus_attendu("menu ouvert", role="menuitem")
            m.touche("Bas")
            second = m.focus_attendu("flèche bas dans le menu", role="menuitem")
            assert second["nom"] != premier["nom"], (premier, second)
            m.touche("Haut")
            m.focus_attendu("flèche haut dans le menu", premier["nom"], role="menuitem")
            m.touche("Echap")
            attendre(lambda: not pilote.script("return !!document.querySelector('[role=menu]')"), 10, "menu fermé")
            m.focus_attendu("menu fermé par Échap", "Actions pour « Potager »")
        m.verifier("menu d’une conversation : flèches, Échap, le focus revient au bouton", menu_fleches)

        def renommer():
            m.fermer_tout()
            m.tabuler_jusqua("Actions pour « Potager »")
            m.touche("Entree")
            m.focus_attendu("menu ouvert", "Renommer", role="menuitem")
            m.touche("Entree")
            m.focus_attendu("champ du titre", "Nouveau titre de la conversation")
            m.touche("Entree")
            attendre(lambda: not pilote.script("return !!document.querySelector('.renommage')"), 10, "renommage fini")
            m.focus_attendu("après le renommage")
        m.verifier("renommer : le focus n’est pas perdu à la fin", renommer)

        def supprimer_annule():
            m.fermer_tout()
            m.tabuler_jusqua("Actions pour « Potager »")
            m.touche("Entree")
            m.focus_attendu("menu ouvert", role="menuitem")
            m.aller_dans_menu("Supprimer…")
            m.touche("Entree")
            m.axe_ecran("dialogue de suppression")
            m.dialogue_tenu("Supprimer la conversation", lambda n: n in ("Actions pour « Potager »", "Potager"), "Annuler")
        m.verifier("suppression : le focus entre, Tab y tourne, Échap ferme, le focus revient", supprimer_annule)
        m.fermer_tout()

        def notice():
            return pilote.script("return !!document.querySelector('.toasts .action-toast')")

        def notice_tenue():
            m.fermer_tout()
            m.tabuler_jusqua("Actions pour « Budget du mois »")
            m.touche("Entree")
            m.focus_attendu("menu ouvert", role="menuitem")
            m.aller_dans_menu("Supprimer…")
            m.touche("Entree")
            attendre(lambda: (pilote.script(DIALOGUE) or {}).get("nom") == "Supprimer la conversation", 10, "dialogue")
            m.tabuler_jusqua("Supprimer")
            m.touche("Entree")
            attendre(lambda: not pilote.script(DIALOGUE), 10, "dialogue fermé")
            m.focus_attendu("après la suppression confirmée")
            action = attendre(lambda: pilote.script("return document.querySelector('.toasts .action-toast')"), 10, "notice et son action")
            pilote.script("arguments[0].focus()", action)
            depuis = time.monotonic()
            # Past the notice's 8 s, the focus on its button: it is still there.
            attendre(lambda: not notice() or time.monotonic() - depuis > 11, 30, "11 s ou la notice partie")
            assert notice(), f"la notice part après {time.monotonic() - depuis:.1f} s, son bouton ayant le focus"
            m.touche("Entree")
            attendre(lambda: not notice(), 10, "notice fermée")
            m.focus_attendu("après l’action de la notice")
            u.voit("Budget du mois")
        m.verifier("notice d’annulation : tenue tant qu’elle a le focus, le focus n’est pas perdu après", notice_tenue)

        # ---- Lentille, Journal, Accords, Réglages
        m.fermer_tout()
        for page, h in (("Lentille", "Lentille"), ("Journal", None), ("Accords", None)):
            m.tabuler_jusqua(lambda n, page=page: n.startswith(page), classe="nav-item")
            m.touche("Entree")
            attendre(lambda: (pilote.script("return document.querySelector('.nav [aria-current=page]')?.textContent.trim()")
                              or "").startswith(page), 10, f"page {page}")
            m.verifier(f"{page} : le focus n’est pas perdu", lambda: m.focus_attendu(f"page {page}"))
            if page == "Lentille":
                m.verifier("la Lentille sans image dans une image", images_imbriquees)
            m.axe_ecran(page)
        m.tabuler_jusqua(lambda n: "Réglages" in n or n.startswith("qwen"))
        m.touche("Entree")
        u.voit("Mises à jour")
        m.axe_ecran("Réglages")

        def dialogue_modele():
            m.fermer_tout()
            m.tabuler_jusqua("Changer")
            opener = m.actif()["nom"]
            m.touche("Entree")
            m.axe_ecran("dialogue « Changer de modèle »")
            m.dialogue_tenu("Changer de modèle", opener)
        m.verifier("« Changer de modèle » : le focus entre, Tab y tourne, Échap ferme, le focus revient", dialogue_modele)

        def dialogue_ouvert_par(bouton, libelle):
            m.fermer_tout()
            m.tabuler_jusqua(bouton)
            m.touche("Entree")
            m.axe_ecran(f"dialogue « {libelle} »")
            m.dialogue_tenu(libelle, bouton)
        m.verifier("« Kelo sur un serveur » : le focus entre, Tab y tourne, Échap ferme, le focus revient",
                   lambda: dialogue_ouvert_par("Se connecter à un serveur", "Kelo sur un serveur"))
        m.verifier("« Signaler un problème » : le focus entre, Tab y tourne, Échap ferme, le focus revient",
                   lambda: dialogue_ouvert_par("Signaler un problème", "Envoyer un rapport"))
    except Exception as erreur:
        echecs.rater("marche interrompue", erreur)
        if pilote:
            try:
                capturer(pilote, captures, "interruption.png")
                print(f"capture : {os.path.join(captures, 'interruption.png')}", flush=True)
                print(pilote.script("return document.body.innerText")[:600], flush=True)
            except Exception as autre:
                print(f"pas de capture : {autre}", flush=True)
    finally:
        if m:
            print(f"relevé  axe-core sur {len(m.ecrans)} écrans, en clair et en sombre : {', '.join(m.ecrans)}", flush=True)
        arreter_programme_et_passerelle(pilote, options.programme, runtime, kelo_home, racine)
        portail.arreter()
        sshd.arreter()
        site.arreter()
        fournisseur.arreter()
    return echecs


def sans_mouvement(options, racine):
    """Two short starts under the system's reduced motion: the welcome, then the home and the
    Lentille of an installed agent. No mark canvas draws a frame."""
    echecs = Echecs()
    portail = Portail(2)

    def compter(pilote, ecran):
        pilote.script(OUTILS)
        reduit = pilote.script("return [matchMedia('(prefers-reduced-motion: reduce)').matches,"
                               " document.documentElement.classList.contains('rm')]")
        assert reduit == [True, True], f"préférence du système non lue : {reduit}"
        attendre(lambda: pilote.script("return document.querySelectorAll('canvas').length") > 0, 30, f"graphe de {ecran}")
        # A change (the first picture, the preference read) may move the graph for a moment; then
        # it stands still.
        depuis = time.monotonic()
        try:
            attendre(lambda: not any(t["dessinees"] for t in pilote.script_async(IMAGES, 20)["toiles"]), 15,
                     f"{ecran} immobile")
        except AssertionError:
            pass
        immobile = time.monotonic() - depuis
        r = pilote.script_async(IMAGES, 60)
        dessinees = [t for t in r["toiles"] if t["dessinees"]]
        assert r["toiles"] and not dessinees, f"{ecran}, {immobile:.1f} s après l’affichage : {r}"
        print(f"relevé  {ecran} : {len(r['toiles'])} toile(s), 0 image dessinée sur {r['images']} images de la page "
              f"({r['ms']} ms), immobile {immobile:.1f} s après l’affichage", flush=True)

    try:
        premier = os.path.join(racine, "neuf")
        env = environnement_jetable(premier)
        os.makedirs(env["KELO_HOME"])
        # No update check: its feed is off this machine.
        os.makedirs(os.path.join(premier, "config", "fr.kelo.desktop"))
        with open(os.path.join(premier, "config", "fr.kelo.desktop", "reglages.json"), "w") as f:
            json.dump({"majAuto": False}, f)
        chemin_reglages_gtk(premier, False)
        pilote = None
        try:
            pilote = lancer(options, env)
            attendre(lambda: "je suis Kelo." in pilote.script("return document.body.innerText"), LIMITE, "accueil")
            echecs.verifier("mouvement réduit : le graphe de l’accueil ne dessine aucune image", lambda: compter(pilote, "l’accueil"))
        finally:
            finir_essai(pilote, options.programme, env["XDG_RUNTIME_DIR"], premier)

        second = os.path.join(racine, "installe")
        os.makedirs(second)
        env, _ = profil_avec_agent(second, options.agent, {"parcoursTermine": True, "majAuto": False})
        chemin_reglages_gtk(second, False)
        pilote = None
        try:
            pilote = lancer(options, env)
            attendre(lambda: "Que puis-je faire pour vous" in pilote.script("return document.body.innerText"), LIMITE, "accueil")
            echecs.verifier("mouvement réduit : le graphe de l’accueil principal ne dessine aucune image",
                            lambda: compter(pilote, "l’accueil principal"))
            u = Utilisateur(pilote)
            u.cliquer("Lentille")
            attendre(lambda: pilote.script("return document.querySelector('[aria-current=page]')?.textContent.trim()") == "Lentille",
                     10, "Lentille")
            echecs.verifier("mouvement réduit : la Lentille ne dessine aucune image", lambda: compter(pilote, "la Lentille"))
        finally:
            finir_essai(pilote, options.programme, env["XDG_RUNTIME_DIR"], second)
    except Exception as erreur:
        echecs.rater("mouvement réduit interrompu", erreur)
    finally:
        portail.arreter()
    return echecs


def main():
    arguments = analyseur(page=False, agent=True)
    arguments.add_argument("--captures", help="folder for the screenshots of an interrupted walk")
    options, racine = debut("accessibilite", arguments)
    if not options:
        return 1
    try:
        with open(AXE, encoding="utf-8") as f:
            axe = f.read()
    except OSError as erreur:
        print(f"ÉCHEC   axe-core introuvable (npm ci dans front/) : {erreur}", flush=True)
        return 1
    depart = time.monotonic()
    try:
        for dossier in ("marche", "reduit"):
            os.makedirs(os.path.join(racine, dossier))
        complete = marche_complete(options, os.path.join(racine, "marche"), axe)
        reduite = sans_mouvement(options, os.path.join(racine, "reduit"))
    finally:
        shutil.rmtree(racine, ignore_errors=True)
    reussis = complete.reussis + reduite.reussis
    rates = complete.rates + reduite.rates
    print(f"{reussis} passed, {len(rates)} failed in {time.monotonic() - depart:.0f} s", flush=True)
    for nom in rates:
        print(f"  en échec : {nom}", flush=True)
    return 1 if rates else 0


if __name__ == "__main__":
    sys.exit(main())
