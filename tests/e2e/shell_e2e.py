#!/usr/bin/env python3
"""End-to-end run of the shell: the real kelo-desktop under WebKitWebDriver.

Run under a display and a session bus (xvfb-run + dbus-run-session, as outils/tester.sh
does). Every folder is a throwaway one, every port a free loopback port, every wait a
condition with a limit.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from essai import (APPEL, Echecs, Pilote, Portail, analyseur, arreter_processus, attendre, environnement_jetable, module_page, page_prete,  # noqa: E402
                   processus_du_programme, sans_ecran, sur_bus_prive, terminer_programmes)

POINTS_GLISSER = """
const interactif = "a,button,input,select,textarea,[role=button],[contenteditable]";
const zone = [...document.querySelectorAll('[data-kelo-glisser]')].find(z => z.querySelector('button'));
if (!zone) return null;
const bouton = zone.querySelector('button');
const r = zone.getBoundingClientRect(), b = bouton.getBoundingClientRect();
const point = (x, y) => ({ x: Math.round(x * devicePixelRatio), y: Math.round(y * devicePixelRatio) });
let libre = null;
for (let y = r.top + 6; y < r.bottom && !libre; y += 12)
  for (let x = r.left + 6; x < r.right && !libre; x += 12) {
    const e = document.elementFromPoint(x, y);
    if (e && e.closest('[data-kelo-glisser]') === zone && !e.closest(interactif)) libre = point(x, y);
  }
const cx = (b.left + b.right) / 2, cy = (b.top + b.bottom) / 2;
if (!libre || document.elementFromPoint(cx, cy)?.closest('button') !== bouton) return null;
return { region: libre, bouton: point(cx, cy) };
"""

# The configured policy; the served one adds only digests and nonces to script-src.
POLITIQUE = ("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
             "script-src 'self'; connect-src ipc: http://ipc.localhost")

# Plays a tenth of a second of silence (8 kHz, 8-bit WAV) from a blob: address and reports
# how play() ended and the policy violations seen meanwhile.
SON_BLOB = """
const fini = arguments[0];
const n = 800, octets = new ArrayBuffer(44 + n), v = new DataView(octets);
const texte = (o, t) => [...t].forEach((c, i) => v.setUint8(o + i, c.charCodeAt(0)));
texte(0, 'RIFF'); v.setUint32(4, 36 + n, true); texte(8, 'WAVEfmt '); v.setUint32(16, 16, true);
v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, 8000, true); v.setUint32(28, 8000, true);
v.setUint16(32, 1, true); v.setUint16(34, 8, true); texte(36, 'data'); v.setUint32(40, n, true);
for (let i = 0; i < n; i++) v.setUint8(44 + i, 128);
const adresse = URL.createObjectURL(new Blob([octets], { type: 'audio/wav' }));
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push({
  bloquee: e.blockedURI, directive: e.effectiveDirective, politique: e.originalPolicy }));
const audio = new Audio(adresse);
// Muted: without a user gesture a sound is refused first (NotAllowedError), which would hide
// the policy's answer.
audio.muted = true;
const metas = [...document.querySelectorAll('meta[http-equiv]')].map((m) => `${m.httpEquiv}: ${m.content}`);
const rendre = (issue) => setTimeout(() => fini({ ...issue, adresse, code: audio.error && audio.error.code, violations, metas }), 100);
audio.play().then(() => rendre({ joue: true }), (erreur) => rendre({ joue: false, erreur: erreur.name }));
"""

# Texts posted as they are, not through the page's invoke: a NUL or half a UTF-16 pair is made
# in the page, since neither survives the driver's JSON untouched.
BRUTS = """
const [fini] = arguments;
const nul = String.fromCharCode(0), demi = String.fromCharCode(0xd83d);
const textes = [
  '{"cmd":"lire_journal","args":{"limite":1},"id":"brut.1"}' + nul + '{"x":1}',
  '{"cmd":"lire_journal","args":{"limite":1},"id":"brut.2"}' + demi + '{"x":1}',
  JSON.stringify({ cmd: 'nettoyer_texte', args: { texte: 'a' + demi + 'b' }, id: 'brut.3' }),
  '{"cmd":"nettoyer_texte","args":{"texte":"a' + demi + 'b"},"id":"brut.4"}',
];
const kelo = window.webkit.messageHandlers.kelo;
Promise.all(textes.map(t => kelo.postMessage(t).then(r => JSON.parse(r))))
  .then(fini, erreur => fini({ rejet: String(erreur) }));
"""

ECOUTE = """
const [core, event, nom, declencheur, args, fini] = arguments;
Promise.all([import(core), import(event)]).then(async ([c, e]) => {
  const fin = await e.listen(nom, (evenement) => { fin(); fini({ recu: evenement }); });
  c.invoke(declencheur, args).catch(erreur => fini({ erreur: String(erreur) }));
});
"""


# Calls made one after the other; each answer notes the last event seen before it.
ORDRE = """
const [core, event, valeurs, fini] = arguments;
Promise.all([import(core), import(event)]).then(async ([c, e]) => {
  let dernier = null;
  const fin = await e.listen('kelo://etat', (evenement) => { dernier = evenement.payload.rapportsAutomatiques; });
  const vus = [];
  try {
    for (const automatique of valeurs) {
      await c.invoke('decider_rapports_automatiques', { automatique });
      vus.push(dernier);
    }
    fini({ vus });
  } catch (erreur) {
    fini({ erreur: String(erreur) });
  } finally {
    fin();
  }
});
"""


def sortie(*commande):
    return subprocess.run(commande, check=True, timeout=10, stdout=subprocess.PIPE, text=True).stdout


class GestionnaireFenetres:
    """Openbox on this run's display, and the X input and window queries (xdotool, xprop,
    xwininfo) that the drag checks need: the window manager is what moves and maximises."""

    OUTILS = ("openbox", "xdotool", "xprop", "xwininfo")

    @classmethod
    def absents(cls):
        return [outil for outil in cls.OUTILS if not shutil.which(outil)]

    def __init__(self, env):
        self.processus = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            attendre(lambda: self.processus.poll() is None
                     and "_NET_SUPPORTING_WM_CHECK(WINDOW)" in sortie("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"),
                     10, "gestionnaire de fenêtres prêt")
        except Exception:
            code = self.processus.poll()
            self.arreter()
            if code is not None:
                raise AssertionError(f"openbox s’est arrêté au démarrage (code {code})") from None
            raise

    def arreter(self):
        arreter_processus(self.processus)

    @staticmethod
    def fenetre_de(pid):
        """The mapped top-level window of a process, once the window manager has framed it."""
        def trouvee():
            ids = sortie("xdotool", "search", "--onlyvisible", "--pid", str(pid)).split()
            ids = [i for i in ids if "_NET_FRAME_EXTENTS(CARDINAL)" in sortie("xprop", "-id", i, "_NET_FRAME_EXTENTS")]
            return ids[0] if len(ids) == 1 else None
        return attendre(trouvee, 30, "fenêtre encadrée par le gestionnaire")

    @staticmethod
    def geometrie(fenetre):
        """The window's inner area on the screen: x, y, width, height."""
        champs = {}
        for ligne in sortie("xwininfo", "-id", fenetre).splitlines():
            cle, _, valeur = ligne.strip().partition(":")
            champs[cle] = valeur.strip()
        return tuple(int(champs[c]) for c in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))

    @staticmethod
    def agrandie(fenetre):
        etat = sortie("xprop", "-id", fenetre, "_NET_WM_STATE")
        return "_NET_WM_STATE_MAXIMIZED_VERT" in etat and "_NET_WM_STATE_MAXIMIZED_HORZ" in etat

    @staticmethod
    def double_clic(x, y):
        # Without --sync, which waits for ever when the pointer is already there.
        sortie("xdotool", "mousemove", str(x), str(y), "sleep", "0.1", "click", "--repeat", "2", "--delay", "120", "1")

    @staticmethod
    def appuyer_et_deplacer(x, y, dx, dy):
        """Presses at (x, y), moves by (dx, dy) in steps with the button held, then releases."""
        sortie("xdotool", "mousemove", str(x), str(y), "sleep", "0.1", "mousedown", "1")
        try:
            time.sleep(0.1)
            sortie("xdotool", "mousemove_relative", "--sync", "4", "4")
            # The page asks for the move on the first motion; the window manager takes the
            # pointer over once it has the request.
            time.sleep(0.4)
            pas = 8
            for i in range(1, pas + 1):
                sortie("xdotool", "mousemove", str(x + 4 + dx * i // pas), str(y + 4 + dy * i // pas))
                time.sleep(0.03)
            time.sleep(0.2)
        finally:
            sortie("xdotool", "mouseup", "1")


def verifier_regions_glisser(echecs, pilote, env, processus):
    """The page's drag regions under a real window manager, driven by real X input: without
    one, nothing moves or maximises a window, so the checks are reported as skipped."""
    noms = ("un double clic sur une région de glisser agrandit la fenêtre puis la rétablit",
            "appuyer puis bouger sur une région de glisser déplace la fenêtre",
            "appuyer puis bouger sur un bouton de la région ne déplace pas la fenêtre")
    if absents := GestionnaireFenetres.absents():
        for nom in noms:
            echecs.ignorer(nom, f"sans gestionnaire de fenêtres ({', '.join(absents)} absent)")
        return
    gestionnaire = None
    try:
        gestionnaire = GestionnaireFenetres(env)
        pid, = processus()
        fenetre = GestionnaireFenetres.fenetre_de(pid)
    except Exception as erreur:
        for nom in noms:
            echecs.rater(nom, erreur)
        if gestionnaire:
            gestionnaire.arreter()
        return

    def a_l_ecran(cle):
        points = attendre(lambda: pilote.script(POINTS_GLISSER), 30, "région de glisser affichée")
        x, y, _, _ = GestionnaireFenetres.geometrie(fenetre)
        return x + points[cle]["x"], y + points[cle]["y"]

    def double_clic():
        avant = GestionnaireFenetres.geometrie(fenetre)
        assert not GestionnaireFenetres.agrandie(fenetre)
        GestionnaireFenetres.double_clic(*a_l_ecran("region"))
        attendre(lambda: GestionnaireFenetres.agrandie(fenetre), 30, "fenêtre agrandie")
        agrandie = attendre(lambda: (g := GestionnaireFenetres.geometrie(fenetre)) and g[2] > avant[2] and g, 10,
                            "taille agrandie")
        assert agrandie[3] > avant[3], (avant, agrandie)
        # Past the double-click time: two more presses right away would count as a third and
        # fourth click, not as a new double click.
        time.sleep(0.6)
        GestionnaireFenetres.double_clic(*a_l_ecran("region"))
        attendre(lambda: not GestionnaireFenetres.agrandie(fenetre), 30, "fenêtre rétablie")
        attendre(lambda: GestionnaireFenetres.geometrie(fenetre) == avant, 30, "taille rétablie")

    def deplacer(cle, dx, dy):
        avant = GestionnaireFenetres.geometrie(fenetre)
        GestionnaireFenetres.appuyer_et_deplacer(*a_l_ecran(cle), dx, dy)
        time.sleep(0.3)
        return avant, GestionnaireFenetres.geometrie(fenetre)

    def region_deplace():
        avant, apres = deplacer("region", 120, 80)
        ecart = (apres[0] - avant[0], apres[1] - avant[1])
        assert abs(ecart[0] - 120) <= 8 and abs(ecart[1] - 80) <= 8, (avant, apres)
        assert apres[2:] == avant[2:], (avant, apres)

    def bouton_reste():
        avant, apres = deplacer("bouton", -120, -80)
        assert apres == avant, (avant, apres)

    try:
        echecs.verifier(noms[0], double_clic)
        echecs.verifier(noms[1], region_deplace)
        echecs.verifier(noms[2], bouton_reste)
    finally:
        gestionnaire.arreter()


def main():
    sur_bus_prive()
    options = analyseur().parse_args()
    if sans_ecran():
        return 1

    racine = tempfile.mkdtemp(prefix="kelo-e2e-")
    env = environnement_jetable(racine)
    runtime = env["XDG_RUNTIME_DIR"]
    donnees = os.path.join(racine, "config", "fr.kelo.desktop")
    # A folder where reglages.json should be: writing the settings fails with the system's text.
    os.makedirs(os.path.join(donnees, "reglages.json"))

    # A loopback server that must never be reached by the page.
    visites = []

    class Temoin(BaseHTTPRequestHandler):
        def do_GET(self):
            visites.append(self.path)
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"dehors")

        def log_message(self, *args):
            pass

    temoin = HTTPServer(("127.0.0.1", 0), Temoin)
    threading.Thread(target=temoin.serve_forever, daemon=True).start()
    dehors = f"http://127.0.0.1:{temoin.server_address[1]}/"

    core = module_page(options.page, "core")
    event = module_page(options.page, "event")
    echecs = Echecs()
    # The desktop prefers dark: the stand-in portal says so before the program starts.
    portail = Portail(1)
    pilote = Pilote(options.programme, options.pilote, env)
    try:
        pilote.ouvrir()
        attendre(lambda: page_prete(pilote), quoi="page chargée")

        def taille_et_minimum():
            rect = pilote.commande("GET", "/window/rect")
            assert (rect["width"], rect["height"]) == (1240, 800), rect
            pilote.commande("POST", "/window/rect", {"width": 500, "height": 300})
            rect = attendre(lambda: (r := pilote.commande("GET", "/window/rect")) and r["width"] != 1240 and r, 10,
                            "redimensionnement") 
            assert rect["width"] >= 960 and rect["height"] >= 640, rect
            assert (rect["width"], rect["height"]) == (960, 640), rect
        echecs.verifier("fenêtre 1240×800, minimum 960×640", taille_et_minimum)

        def page_sous_csp():
            assert pilote.script("return document.getElementById('racine').childElementCount") > 0
            # An inline script is refused by the policy; the page's own scripts ran.
            assert pilote.script("""
                const s = document.createElement('script'); s.textContent = 'window.__enLigne = 1';
                document.head.appendChild(s); return window.__enLigne === undefined;""")
            resultat = pilote.script_async("""
                const [adresse, fini] = arguments;
                fetch(adresse).then(() => fini('atteint'), () => fini('refusé'));""", dehors)
            assert resultat == "refusé", resultat
            assert visites == [], visites
            polices = pilote.script_async("""
                const fini = arguments[0];
                document.fonts.ready.then(() => fini([...document.fonts].filter(f => f.status === 'loaded').length));""")
            assert polices >= 1, polices
        echecs.verifier("la page s’affiche sous la CSP", page_sous_csp)

        def son_blob_refuse():
            issue = pilote.script_async(SON_BLOB)
            assert issue["adresse"].startswith("blob:kelo://localhost/"), issue
            # The element is refused its source: the policy blocked the load before any decoding.
            assert issue["joue"] is False and issue["erreur"] == "NotSupportedError" and issue["code"] == 4, issue
            medias = [v for v in issue["violations"] if v["directive"] == "media-src"]
            assert medias and all(v["bloquee"].startswith("blob") for v in medias), issue
            # The policy is the served header's alone, the configured text with script-src
            # extended only by digests and nonces: no media-src, so default-src 'self' decides.
            assert issue["metas"] == [], issue
            servie = [d.strip() for d in medias[0]["politique"].split(";")]
            script = [i for i, d in enumerate(servie) if d.startswith("script-src ")]
            assert len(script) == 1, servie
            sources = servie[script[0]].split()
            assert sources[:2] == ["script-src", "'self'"], servie
            assert all(s.startswith(("'sha256-", "'sha384-", "'sha512-", "'nonce-")) for s in sources[2:]), servie
            servie[script[0]] = "script-src 'self'"
            assert "; ".join(servie) == POLITIQUE, servie
        echecs.verifier("un son à une adresse blob: est refusé par la CSP", son_blob_refuse)

        def commande_repond():
            reponse = pilote.script_async(APPEL, core, "lire_reglages", {})
            assert reponse["ok"], reponse
            # The order of the keys is the record's: the answer travels as JSON text.
            assert reponse["cles"] == ["theme", "reduireAnimations", "garderActif", "notifications", "parcoursTermine",
                                       "voixSource", "voixVitesse", "voixAuto", "majAuto"], reponse
            reponse = pilote.script_async(APPEL, core, "lire_journal", {"limite": 5})
            assert reponse["ok"] and reponse["valeur"] == [], reponse
        echecs.verifier("une commande répond", commande_repond)

        def erreur_rejette():
            reponse = pilote.script_async(APPEL, core, "ecrire_reglages", {"reglages": {"theme": "sombre"}})
            assert not reponse["ok"] and "(os error 21)" in reponse["erreur"], reponse
            reponse = pilote.script_async(APPEL, core, "lire_journal", {"limite": -1})
            assert reponse["erreur"].startswith("invalid args `limite` for command `lire_journal`: "), reponse
        echecs.verifier("une erreur rejette avec sa phrase", erreur_rejette)

        def nom_inconnu():
            reponse = pilote.script_async(APPEL, core, "Lire_reglages", {})
            assert reponse == {"ok": False, "erreur": "Command Lire_reglages not found"}, reponse
        echecs.verifier("un nom inconnu donne « Command … not found »", nom_inconnu)

        def messages_bruts():
            reponses = pilote.script_async(BRUTS)
            assert isinstance(reponses, list) and len(reponses) == 4, reponses
            nul, coupe, echappe, brut = reponses
            # Nothing after a NUL or a lone half is dropped unseen: the whole text is refused.
            assert not nul["ok"] and "caractère nul" in nul["erreur"], nul
            assert not coupe["ok"], coupe
            # Half a character inside a string reads as U+FFFD, escaped or not.
            assert echappe == {"ok": True, "valeur": "a\ufffdb"}, echappe
            assert brut == {"ok": True, "valeur": "a\ufffdb"}, brut
        echecs.verifier("un NUL ou un demi-caractère dans un message brut", messages_bruts)

        def evenement_recu():
            reponse = pilote.script_async(ECOUTE, core, event, "kelo://etat", "decider_rapports_automatiques", {"automatique": False})
            assert "recu" in reponse, reponse
            assert reponse["recu"]["event"] == "kelo://etat", reponse
            assert reponse["recu"]["payload"]["rapportsAutomatiques"] is False, reponse
        echecs.verifier("un événement atteint son écouteur", evenement_recu)

        def evenement_avant_reponse():
            # The events a command emits reach the page before its answer: the page reads
            # the new state once the call returns.
            valeurs = [True, False, True, False, True, False]
            reponse = pilote.script_async(ORDRE, core, event, valeurs)
            assert reponse == {"vus": valeurs}, reponse
        echecs.verifier("les événements d’une commande arrivent avant sa réponse", evenement_avant_reponse)

        def navigation_refusee():
            pilote.script("location.href = arguments[0]", dehors)
            pilote.script("const a = document.createElement('a'); a.href = arguments[0]; document.body.appendChild(a); a.click();", dehors)
            # The refusal is decided in the program before any request: a command answered
            # after it and the unchanged address show the page stayed.
            assert pilote.script_async(APPEL, core, "lire_journal", {"limite": 1})["ok"]
            assert pilote.script("return location.href").startswith("kelo://localhost/")
            assert pilote.script("return window.open(arguments[0])", dehors) is None
            assert visites == [], visites
        echecs.verifier("une navigation vers l’extérieur est refusée", navigation_refusee)

        def theme_du_bureau():
            sombre = "return matchMedia('(prefers-color-scheme: dark)').matches"
            attendre(lambda: pilote.script(sombre) is True, 30, "thème sombre du bureau")
            portail.schema(2)
            attendre(lambda: pilote.script(sombre) is False, 30, "thème clair du bureau")
        echecs.verifier("la préférence sombre du bureau est suivie", theme_du_bureau)

        def seconde_instance():
            avant = processus_du_programme(options.programme, runtime)
            assert len(avant) == 1, avant
            pilote.commande("POST", "/window/minimize", {})
            attendre(lambda: pilote.script("return document.visibilityState") == "hidden", 30, "fenêtre réduite")
            seconde = subprocess.run([options.programme], env=env, timeout=20, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            assert seconde.returncode == 0, seconde.stdout
            assert processus_du_programme(options.programme, runtime) == avant
            attendre(lambda: pilote.script("return document.hasFocus() && document.visibilityState === 'visible'"), 10,
                     "fenêtre ramenée")
        echecs.verifier("un second lancement ramène la fenêtre et s’arrête", seconde_instance)

        def etat_restaure():
            pilote.commande("POST", "/window/rect", {"x": 40, "y": 30, "width": 1100, "height": 700})
            attendre(lambda: (r := pilote.commande("GET", "/window/rect")) and (r["width"], r["height"]) == (1100, 700), 10,
                     "nouvelle taille")
            pilote.fermer()
            fichier = os.path.join(donnees, ".window-state.json")
            attendre(lambda: not processus_du_programme(options.programme, runtime), 20, "fin du programme")
            with open(fichier) as f:
                etat = json.load(f)["principale"]
            assert (etat["largeur"], etat["hauteur"]) == (1100, 700), etat
            assert list(etat.keys()) == ["largeur", "hauteur", "x", "y", "agrandie", "visible", "decoree", "plein_ecran"], etat
            pilote.ouvrir()
            attendre(lambda: page_prete(pilote), quoi="page rechargée")
            rect = pilote.commande("GET", "/window/rect")
            assert (rect["width"], rect["height"]) == (1100, 700), rect
            assert (rect["x"], rect["y"]) == (etat["x"], etat["y"]), (rect, etat)
        echecs.verifier("l’état de la fenêtre revient au lancement suivant", etat_restaure)
        verifier_regions_glisser(echecs, pilote, env, lambda: processus_du_programme(options.programme, runtime))
    finally:
        pilote.arreter()
        portail.arreter()
        temoin.shutdown()
        terminer_programmes(options.programme, runtime)
        shutil.rmtree(racine, ignore_errors=True)

    print(f"{echecs.reussis} passed, {len(echecs.rates)} failed, {len(echecs.ignores)} skipped")
    return 1 if echecs.rates else 0


if __name__ == "__main__":
    sys.exit(main())
