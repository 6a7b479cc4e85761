#!/usr/bin/env python3
"""Cost of the animated mark in the real program, on each screen where it sits at rest, always
animating: the home, the welcome of the first journey once its timeline has played (every label
shown), the Lentille page without a run; on the screens where a user stays after a run: a
conversation whose run ended ("done" settled) with its Lentille folded (the bar) and unfolded, the
Lentille page after that run, a conversation whose run waits for an approval (the spinning rings of
its tool at work included) and one whose tool is at work; and on the screens held waiting while
something turns: the home while the gateway starts (a stand-in gateway that never listens; the
program waits two minutes for it, which a session's measures must fit in), the model check of
the settings (against a loopback service that never answers; a fresh check for each measure,
under the program's own limit of 20 s) and the installation of the first journey at its fourth
step (the stand-in uv holding it). A waiting screen is checked to still wait after each
of its measures. Each screen is measured against itself with every canvas hidden, every spinning
ring taken out and its CSS animations paused (the floor: the mark's cost and its spinners' show
above it) and with the floor plus a 4×4 canvas changed on every frame (the witness of what any
animated canvas costs, a small box), in rounds that take the three modes in turn, in one program
instance per screen and page, the screens and pages alternating.

For each mode: the CPU of the program's processes (kelo-desktop and its WebKit processes) in % of
one core while the window is left alone, the page's frames per second over the same seconds, and
the round trip of the immediate command `nettoyer_texte` through the bridge (median and p99; the
call ids in the form the measured program's shell reads, told apart by a first call), and
the collections a minute of the program's JavaScript heaps over the frame measure (the engine's
JSC_logGC lines), a sign of what the frames allocate: a collection pauses the page a few milliseconds.
Beside them, to tell what a measure that stands out was spent on: the pixels the X server drew
on the screen meanwhile (its Damage extension; nothing moves on a floor) and the thread of the
program's processes that used the most CPU.
The home is judged on fixed targets; beside them it prints the mark's CPU less the witness's, round
by round, and says so when the witness alone is over the CPU target in every measure: no canvas
repainted at each frame meets it there. The welcome and the Lentille page are judged against the
witness of the same rounds: the mark's CPU less the witness's, and its bridge p99 less the witness's,
each the median over the rounds; the frame rate and the bridge median on the worst measure. The
screens after a run are judged the same way, "done" settled at most 5 points of CPU above the
witness, the approval waiting at most 10; the tool at work, the gateway starting, the model check
and the installation are measured, not judged.

    xvfb-run -a /usr/bin/python3 bench/marque.py --programme build/kelo-desktop --agent tests/agent_factice \
        [--ancien other/kelo-desktop] [--ecrans accueil,bienvenue,lentille,pliee,depliee,lentille-apres,accord,outil,
         demarrage,modele,installation] [--essais 2] [--tours 3] [--duree 5] [--captures DOSSIER]
    bench/marque.sh builds both programs and runs this.

--rapide: one short round per mode, nothing judged (checks that the measures run).
"""
import argparse
import collections
import ctypes
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ICI = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ICI, "..", "tests", "e2e"))
sys.path.insert(0, ICI)
from demarrage import descendants  # noqa: E402
from shell_e2e import Pilote, attendre, sur_bus_prive  # noqa: E402
from fenetre_e2e import ENTREE, TAPER_DEMANDE, ecrire_scenario, profil_avec_agent  # noqa: E402
from essai import Utilisateur, archive_agent, arreter_lances_de, capturer, environnement_jetable, port_libre, profil_neuf, site_editeur  # noqa: E402

FENETRE = {"x": 0, "y": 0, "width": 1240, "height": 800}
NOMS_WEBKIT = ("WebKitWebProces", "WebKitNetworkP", "WebKitGPUProces")
OBJECTIFS = {"cpu": 15, "ips": 55, "pont_mediane": 1, "pont_p99": 5}
# On the screens judged against the witness: points of CPU and ms of bridge p99 above it at most.
OBJECTIFS_TEMOIN = {"cpu": 10, "ips": 55, "pont_mediane": 1, "pont_p99": 2}
ECRANS = ("accueil", "bienvenue", "lentille", "pliee", "depliee", "lentille-apres", "accord", "outil", "demarrage",
          "modele", "installation")
# Points of CPU above the witness at most, by screen judged against it; the tool at work, whose
# Lentille animates, and the screens that wait on the program are measured only.
CPU_TEMOIN = {"bienvenue": 10, "lentille": 10, "pliee": 5, "depliee": 5, "lentille-apres": 5, "accord": 10}
# "done" settles about 4 s after the run ends: its closing, rings, glows and links are over.
FAIT_REPOS = 5
# A run as the conversations show it: a tool at work, then its answer.
COURSE = [
    {"event": "message.delta", "delta": "Je regarde vos fichiers. "},
    {"event": "tool.started", "tool": "terminal", "preview": "ls ~/Téléchargements"},
    {"event": "tool.completed", "tool": "terminal", "preview": "12 fichiers"},
    {"event": "message.delta", "delta": "C’est rangé par type."},
]
ACCORD = {"event": "approval.request", "command": "mkdir -p ~/Téléchargements/PDF", "description": "create folders",
          "request_id": "q-banc", "choices": ["once", "session", "deny"]}
SCENARIOS = {
    "pliee": {"session_id": "s-banc", "evenements": COURSE, "terminal": {"event": "run.completed"}},
    "accord": {"session_id": "s-banc", "evenements": COURSE[:2] + [ACCORD]},
    "outil": {"session_id": "s-banc", "attendre_arret": True, "evenements": COURSE[:2]},
}
SCENARIOS["depliee"] = SCENARIOS["lentille-apres"] = SCENARIOS["pliee"]
# The welcome's timeline ends 4.44 s after it opens; its rest path starts 2 s later.
BIENVENUE_REPOS = 7

# Puts the page in one mode: "marque" as shipped, "plancher" every canvas hidden (the mark's frames
# stop with it), every spinning ring taken out and the page's CSS animations paused, so that what
# a screen's spinners cost shows above the floor; "temoin" the floor plus a 4×4 canvas that
# changes on every frame.
MODE = """
const mode = arguments[0];
document.getElementById('banc-plancher')?.remove();
if (window.__bancTemoin) { cancelAnimationFrame(window.__bancTemoin.id); window.__bancTemoin.c.remove(); window.__bancTemoin = null; }
if (mode !== 'marque') {
  const s = document.createElement('style');
  s.id = 'banc-plancher';
  s.textContent = '.graphe canvas, .anneau.tourne { display: none !important; }'
    + ' *, *::before, *::after { animation-play-state: paused !important; }';
  document.head.appendChild(s);
}
if (mode === 'temoin') {
  const c = document.createElement('canvas');
  c.width = 4; c.height = 4;
  c.style.cssText = 'position:fixed;left:2px;bottom:2px;width:4px;height:4px;z-index:9';
  document.body.appendChild(c);
  const g = c.getContext('2d');
  const t = { c, id: 0 };
  const pas = (ms) => { g.fillStyle = `hsl(${(ms / 10) % 360} 80% 50%)`; g.fillRect(0, 0, 4, 4); t.id = requestAnimationFrame(pas); };
  t.id = requestAnimationFrame(pas);
  window.__bancTemoin = t;
}
return !!document.querySelector('.graphe canvas');
"""

with open(os.path.join(ICI, "marque-profil.js"), encoding="utf-8") as f:
    PROFIL = f.read()

# Frames counted over `duree` seconds.
IMAGES = """
const [duree, fini] = arguments;
let n = 0, debut = null;
const pas = (ms) => {
  if (debut === null) debut = ms;
  else n += 1;
  if (ms - debut < duree * 1000) requestAnimationFrame(pas);
  else fini(n / ((ms - debut) / 1000));
};
requestAnimationFrame(pas);
"""

# `nombre` calls of an immediate command, one after the other, a few milliseconds apart so they
# meet the frames at every point of their course; answers the round trips in ms. The call ids take
# the form of the program measured: this shell's are short texts, an earlier shell's were whole
# numbers and it refuses a text id. A first untimed call tells them apart.
PONT = """
const [nombre, fini] = arguments;
const k = window.webkit.messageHandlers.kelo;
const temps = [];
// A call the shell does not answer in its reply (its queue was busy) is answered later through
// window.__kelo_reponse: the page's own receiver is wrapped while the calls run, their ids
// apart from the page's (a page numbers its calls from 1).
const attente = new Map();
const receveur = window.__kelo_reponse;
window.__kelo_reponse = (id, enveloppe) => {
  const resoudre = attente.get(id);
  if (resoudre) {
    attente.delete(id);
    resoudre(enveloppe);
  } else if (receveur) receveur(id, enveloppe);
};
// The envelope of one call, or null when none came within `limite` ms: an earlier shell that
// refuses a message before reading its id answers only in its reply, or never.
const appeler = async (id, limite = Infinity) => {
  const plusTard = new Promise((resoudre) => {
    attente.set(id, resoudre);
    if (limite !== Infinity) setTimeout(() => { attente.delete(id); resoudre(null); }, limite);
  });
  let texte = await k.postMessage(JSON.stringify({ cmd: 'nettoyer_texte', args: { texte: 'Bonjour /home/a/b' }, id }));
  if (typeof texte === 'string') attente.delete(id);
  else texte = await plusTard;
  return texte === null ? null : JSON.parse(texte);
};
const formeId = async () => {
  for (let essai = 0; essai < 20; essai += 1) {
    const r = await appeler(`marque.forme.${essai}`, 500);
    if (r && r.ok) return { forme: 'texte', id: (i) => `marque.${i}` };
    if (r && /whole number/.test(r.erreur)) return { forme: 'nombre', id: (i) => 2 ** 52 + i };
    if (r) throw new Error(r.erreur);
  }
  throw new Error('aucune réponse à l’appel qui reconnaît la forme des ids');
};
(async () => {
  const ids = window.__bancFormeId ?? (window.__bancFormeId = await formeId());
  for (let i = 0; i < nombre; i += 1) {
    const t0 = performance.now();
    const r = await appeler(ids.id(i));
    // The engine's clock moves in whole milliseconds and the difference carries float noise
    // (1.0000000001): kept to the microsecond, or 1 ms would miss a target of 1 ms.
    temps.push(Math.round((performance.now() - t0) * 1000) / 1000);
    if (!r.ok) throw new Error(r.erreur);
    await new Promise((f) => setTimeout(f, (i * 7) % 13));
  }
  return { temps, forme: ids.forme };
})().finally(() => { window.__kelo_reponse = receveur; }).then(fini, (e) => fini({ erreur: String(e) }));
"""


def lire_stat(chemin):
    """The name and the clock ticks used (user and system) in a /proc stat file, or None once
    the process or thread is gone."""
    try:
        with open(chemin) as f:
            texte = f.read()
    except OSError:
        return None
    champs = texte.rsplit(")", 1)[1].split()
    return texte[texte.index("(") + 1:texte.rindex(")")], int(champs[11]) + int(champs[12])


def temps_cpu(pids, programme):
    """Seconds of CPU used so far by the program's processes among `pids`: the program, named
    after its file (the kernel keeps 15 characters), and its WebKit processes."""
    noms = NOMS_WEBKIT + (os.path.basename(programme)[:15],)
    total = 0
    for p in pids:
        lu = lire_stat(f"/proc/{p}/stat")
        if lu and lu[0].startswith(noms):
            total += lu[1]
    return total / os.sysconf("SC_CLK_TCK")


def temps_fils(pids, programme):
    """Clock ticks used so far by each thread of the program's processes, by (process, thread):
    where a measure's CPU went."""
    noms = NOMS_WEBKIT + (os.path.basename(programme)[:15],)
    fils = {}
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                processus = f.read().strip()
            taches = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        if not processus.startswith(noms):
            continue
        for t in taches:
            lu = lire_stat(f"/proc/{p}/task/{t}/stat")
            if lu:
                fils[(p, t)] = (f"{processus}/{lu[0]}", lu[1])
    return fils


def fil_le_plus_occupe(avant, apres, duree):
    """The thread that used the most CPU between two readings, and its share of one core in %."""
    par_nom = collections.Counter()
    for cle, (nom, ticks) in apres.items():
        par_nom[nom] += ticks - avant.get(cle, (nom, 0))[1]
    if not par_nom:
        return "?", 0.0
    nom, ticks = par_nom.most_common(1)[0]
    return nom, 100 * ticks / os.sysconf("SC_CLK_TCK") / duree


class _Rectangle(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("largeur", ctypes.c_ushort), ("hauteur", ctypes.c_ushort)]


class _AvisDommage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serie", ctypes.c_ulong), ("envoye", ctypes.c_int), ("affichage", ctypes.c_void_p),
                ("dessinable", ctypes.c_ulong), ("dommage", ctypes.c_ulong), ("niveau", ctypes.c_int), ("suite", ctypes.c_int),
                ("heure", ctypes.c_ulong), ("zone", _Rectangle), ("geometrie", _Rectangle)]


class _Evenement(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("dommage", _AvisDommage), ("bourrage", ctypes.c_long * 24)]


class Repeints:
    """What the X server repaints on the display, read through its Damage extension (a rectangle per
    drawing, on the root window): the area drawn between two readings, so that a measure whose
    CPU stands out shows whether the screen was being repainted meanwhile, and where most."""

    def __init__(self):
        x11 = ctypes.CDLL("libX11.so.6")
        dommage = ctypes.CDLL("libXdamage.so.1")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Evenement)]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        dommage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        dommage.XDamageCreate.restype = ctypes.c_ulong
        dommage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        self.x11 = x11
        # A connection of its own, used by the reading thread only once set up.
        self.affichage = x11.XOpenDisplay(None)
        base, erreur = ctypes.c_int(), ctypes.c_int()
        if not self.affichage or not dommage.XDamageQueryExtension(self.affichage, ctypes.byref(base), ctypes.byref(erreur)):
            raise OSError("pas d’extension Damage sur cet écran")
        self.avis = base.value  # XDamageNotify is the extension's first event
        dommage.XDamageCreate(self.affichage, x11.XDefaultRootWindow(self.affichage), 0)  # raw rectangles
        x11.XFlush(self.affichage)
        self.verrou = threading.Lock()
        self.zones = collections.Counter()
        threading.Thread(target=self._lire, daemon=True).start()

    def _lire(self):
        evenement = _Evenement()
        while True:
            self.x11.XNextEvent(self.affichage, ctypes.byref(evenement))
            if evenement.type == self.avis:
                z = evenement.dommage.zone
                with self.verrou:
                    self.zones[(z.x, z.y, z.largeur, z.hauteur)] += 1

    def prendre(self):
        """The pixels drawn since the last reading, in millions, and the rectangle drawn most often."""
        with self.verrou:
            zones, self.zones = self.zones, collections.Counter()
        aire = sum(z[2] * z[3] * n for z, n in zones.items())
        return aire / 1e6, (zones.most_common(1)[0][0] if zones else None)


def repeints_ecran():
    try:
        return Repeints()
    except OSError as erreur:
        print(f"repeints de l’écran non lus : {erreur}", flush=True)
        return None


def centile(valeurs, q):
    v = sorted(valeurs)
    return v[min(len(v) - 1, int(round(q * (len(v) - 1))))]


def asynchrone(pilote, code, *arguments, limite=120):
    return pilote.requete("POST", f"/session/{pilote.session}/execute/async",
                          {"script": code, "args": list(arguments)}, limite=limite)["value"]


# The profiled frames: the screen's size, the options the page gives its mark, and the phase it
# comes from (the welcome reaches rest from "planning").
PROFILS = {
    "accueil": {"w": 740, "h": 320, "options": {"labels": "auto", "inset": {"bottom": 110}}, "avant": "rest"},
    "bienvenue": {"w": 1240, "h": 800, "options": {"labels": "all", "inset": {"top": 20, "left": 40, "right": 40, "bottom": 250}},
                  "avant": "planning"},
    "lentille": {"w": 940, "h": 460, "options": {"labels": "auto"}, "avant": "rest", "coeurSeul": True},
}


def present(pilote, selecteur):
    return pilote.script("return !!document.querySelector(arguments[0]);", selecteur)


def ouvrir_lentille(pilote):
    pilote.script("[...document.querySelectorAll('.nav-item')].find((b) => b.textContent.trim() === 'Lentille').click();")
    attendre(lambda: present(pilote, ".page .lentille .graphe canvas"), quoi="la page Lentille")


class ServiceMuet:
    """A loopback service that takes every connection and answers none until released: a model
    check against it waits for as long as the bench holds it (the program gives up after its own
    limit, 20 s, which each measure stays under)."""

    def __init__(self):
        while True:
            # Not a port that begins like Ollama's or LM Studio's, which the check names apart.
            port = port_libre()
            if str(port).startswith(("1234", "11434")):
                continue
            self.prise = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                self.prise.bind(("127.0.0.1", port))
                break
            except OSError:
                self.prise.close()
        self.prise.listen(16)
        self.url = f"http://127.0.0.1:{port}/v1"
        self.tenues = []
        self.verrou = threading.Lock()
        threading.Thread(target=self._accepter, daemon=True).start()

    def _accepter(self):
        while True:
            try:
                connexion, _ = self.prise.accept()
            except OSError:
                return
            with self.verrou:
                self.tenues.append(connexion)

    def nombre(self):
        with self.verrou:
            return len(self.tenues)

    def relacher(self):
        with self.verrou:
            for c in self.tenues:
                c.close()
            self.tenues.clear()

    def fermer(self):
        self.prise.close()
        self.relacher()


# What shows that a waiting screen still waits, checked after each of its measures: a screen that
# stopped waiting would be measured as another one.
ATTENTES = {
    "accord": "return document.body.innerText.includes('Votre accord est attendu');",
    "outil": "return !!document.querySelector('.anneau.tourne');",
    "demarrage": "return document.body.innerText.includes('Je démarre');",
    "modele": "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Vérification…');",
    "installation": "return !!document.querySelector('.etape-install.en-cours .anneau.tourne');",
}
# The installation waits at "Python et composants de Kelo", where uv holds it.
MARQUES_INSTALLATION = ["faite", "faite", "faite", "en-cours", "attente"]


def preparer(ecran, racine, agent, annexes):
    """The profile of a session and what it needs beside the program, in `annexes` (stopped by
    the caller): the environment the program starts with."""
    if ecran == "installation":
        # A fresh profile walked through the first journey; the publisher's site on loopback,
        # and uv held at the dependencies for longer than any measure.
        env = environnement_jetable(racine)
        _, donnees, _ = profil_neuf(racine, env["KELO_HOME"], attente_uv=3600)
        with open(os.path.join(donnees, "reglages.json"), "w") as f:
            json.dump({"majAuto": False, "reduireAnimations": False}, f)
        site = site_editeur(archive_agent(agent), {"empreinte_fausse": False})
        annexes.append(site.arreter)
        env.pop("KELO_DESKTOP_ESPACE_REQUIS_FICHIER", None)
        base = site.url
    else:
        reglages = {"parcoursTermine": ecran != "bienvenue", "reduireAnimations": False}
        env, _ = profil_avec_agent(racine, agent, reglages, modele="modele-banc")
        base = "http://127.0.0.1:9"
        if ecran == "demarrage":
            # A gateway that does not listen within the program's wait (two minutes).
            with open(os.path.join(env["KELO_HOME"], "factice-scenario.json"), "w") as f:
                json.dump({"demarrage_lent": 3600}, f)
    env.update(KELO_DESKTOP_MAJ_URL="https://127.0.0.1:9/latest.json", KELO_DESKTOP_BASE_URL=base,
               KELO_DESKTOP_RAPPORTS_URL="http://127.0.0.1:9", JSC_logGC="1")
    return env


def ouvrir_installation(pilote):
    """The first journey up to the installation, started and held where uv waits."""
    u = Utilisateur(pilote)
    u.cliquer("Faire connaissance", limite=90)
    u.choisir("Kelo sur cet ordinateur")
    u.cliquer("Continuer")
    u.voit("Quand me demander votre accord ?")
    u.cliquer("Continuer")
    u.voit("Envoyer automatiquement les rapports d’erreur pour aider à améliorer Kelo ?")
    u.cliquer("Non")
    u.cliquer("Installer Kelo")
    attendre(lambda: [m for _, m in u.marques()] == MARQUES_INSTALLATION, limite=90, quoi="l’installation tenue par uv")


def ouvrir_modele(pilote, service):
    """The model dialog of the settings, its check started against the silent service."""
    u = Utilisateur(pilote)
    pilote.script("[...document.querySelectorAll('.nav-item')].find((b) => b.textContent.trim() === 'Réglages').click();")
    u.cliquer("Changer")
    u.choisir("Sur cet ordinateur")
    u.saisir("Adresse du service", service.url)
    relancer_verification(pilote, service)


def relancer_verification(pilote, service):
    """A model check that runs from now on: the one before (if any) ends at once, refused, and
    a new one waits on the service. Each measure takes a fresh one, so the program's own limit
    never falls inside a measure."""
    service.relacher()
    u = Utilisateur(pilote)
    u.cliquer("Vérifier la clé")
    attendre(lambda: pilote.script(ATTENTES["modele"]) and service.nombre() > 0, quoi="la vérification du modèle en cours")


def ouvrir_ecran(pilote, ecran, annexe, rapide):
    """Waits for the screen's mark, the Lentille page opened from the side bar, the welcome at rest;
    after a run, "done" settled; the waiting screens in their wait. `annexe`: the agent's home,
    or the silent model service."""
    if ecran == "bienvenue":
        attendre(lambda: present(pilote, ".bienvenue .graphe canvas"), limite=90, quoi="la Lentille de la bienvenue")
        time.sleep(BIENVENUE_REPOS)
        return
    if ecran == "installation":
        ouvrir_installation(pilote)
        time.sleep(1)
        return
    texte = lambda: pilote.script("return document.body.innerText;")  # noqa: E731
    if ecran == "demarrage":
        attendre(lambda: pilote.script(ATTENTES["demarrage"]), limite=90, quoi="passerelle qui démarre")
        attendre(lambda: present(pilote, ".vide .graphe canvas"), quoi="la Lentille de l’accueil")
        time.sleep(1)
        return
    attendre(lambda: "Prêt" in texte(), limite=90, quoi="passerelle prête")
    attendre(lambda: present(pilote, ".vide .graphe canvas"), quoi="la Lentille de l’accueil")
    if ecran == "modele":
        ouvrir_modele(pilote, annexe)
        return
    if ecran == "lentille":
        ouvrir_lentille(pilote)
    if ecran not in SCENARIOS:
        return
    ecrire_scenario(annexe, SCENARIOS[ecran])
    attendre(lambda: pilote.script(TAPER_DEMANDE, "Range mon dossier Téléchargements"), quoi="demande tapée")
    pilote.script(ENTREE)
    if ecran == "accord":
        attendre(lambda: "Votre accord est attendu" in texte(), quoi="carte d’accord")
    elif ecran == "outil":
        attendre(lambda: present(pilote, 'button[aria-label="Arrêter la tâche"]') and present(pilote, ".anneau.tourne"),
                 quoi="outil au travail")
    else:
        attendre(lambda: "rangé par type" in texte() and present(pilote, 'button[aria-label="Envoyer"]'), quoi="fin de la tâche")
        if ecran == "depliee":
            pilote.script("document.querySelector('.barre-activite[role=\"button\"]').click();")
            attendre(lambda: present(pilote, ".zone-lentille .lentille .graphe canvas"), quoi="la Lentille dépliée")
        elif ecran == "lentille-apres":
            ouvrir_lentille(pilote)
    attendre(lambda: present(pilote, ".graphe canvas"), quoi="la Lentille de l’écran")
    time.sleep(1 if rapide else FAIT_REPOS)


def une_session(programme, agent, options, mesures, page, ecran, repeints):
    racine = tempfile.mkdtemp(prefix="kelo-banc-marque-")
    # The agent's gateway (left to the agent by the program) and a held uv started in racine.
    annexes = [lambda: arreter_lances_de(racine)]
    env = preparer(ecran, racine, agent, annexes)
    annexe = env["KELO_HOME"]
    if ecran == "modele":
        annexe = ServiceMuet()
        annexes.append(annexe.fermer)
    # The program's output (the driver starts it) holds a line per collection of each JS heap.
    journal = os.path.join(racine, "sortie.txt")
    sortie = open(journal, "wb")
    pilote = Pilote(programme, options.pilote, env, sortie=sortie)

    def nombre_collections():
        with open(journal, "rb") as f:
            return f.read().count(b"START M")

    try:
        pilote.ouvrir()
        pilote.commande("POST", "/window/rect", FENETRE)
        pilote.commande("POST", "/timeouts", {"script": 120000})
        ouvrir_ecran(pilote, ecran, annexe, options.rapide)
        # What is measured, to look at: before the measures, which the capture would disturb.
        capturer(pilote, options.captures, f"{ecran}-{page}.png")
        if options.profil and page == "nouvelle" and ecran in PROFILS and ecran not in profils_faits:
            profils_faits.add(ecran)
            profil = asynchrone(pilote, PROFIL, 300, PROFILS[ecran])
            if "erreur" in profil:
                raise RuntimeError(f"profil : {profil['erreur']}")
            print(f"profil d’une image ({ecran}) : médiane {profil['imageMediane']:.2f} ms, pire {profil['imageMax']:.2f} ms",
                  flush=True)
            for a in profil["parAppel"][:14]:
                print(f"  {a['nom']:24} {a['msParImage']:6.3f} ms  {a['appelsParImage']:6.1f} appels", flush=True)
        modes = ["marque", "plancher", "temoin"]
        for tour in range(options.tours):
            for mode in modes[tour % 3:] + modes[:tour % 3]:
                if ecran == "modele":
                    relancer_verification(pilote, annexe)
                pilote.script(MODE, mode)
                time.sleep(options.repos)
                pids = descendants(pilote.processus.pid)
                if repeints:
                    repeints.prendre()
                f0 = temps_fils(pids, programme)
                t0, c0, g0 = time.monotonic(), temps_cpu(pids, programme), nombre_collections()
                ips = asynchrone(pilote, IMAGES, options.duree)
                duree = time.monotonic() - t0
                cpu = 100 * (temps_cpu(pids, programme) - c0) / duree
                fil, part = fil_le_plus_occupe(f0, temps_fils(pids, programme), duree)
                aire, zone = repeints.prendre() if repeints else (None, None)
                gc = 60 * (nombre_collections() - g0) / duree
                pont = asynchrone(pilote, PONT, options.appels)
                if "erreur" in pont:
                    raise RuntimeError(f"pont : {pont['erreur']}")
                if tour == 0 and mode == modes[0]:
                    print(f"{ecran:9} {page:7} ids des appels : {'textes' if pont['forme'] == 'texte' else 'nombres entiers'}",
                          flush=True)
                pont = pont["temps"]
                if ecran in ATTENTES and not pilote.script(ATTENTES[ecran]):
                    raise RuntimeError(f"{ecran} : l’écran n’attend plus à la fin de la mesure ({page}, {mode})")
                m = {"cpu": cpu, "ips": ips, "pont_mediane": statistics.median(pont), "pont_p99": centile(pont, 0.99), "gc": gc}
                mesures.setdefault((ecran, page, mode), []).append(m)
                # What was drawn on the screen meanwhile, and the thread that worked the most.
                vu = "" if aire is None else f"  repeint {aire:.3f} Mpx" + (f" (surtout {zone[2]}×{zone[3]} en {zone[0]},{zone[1]})" if zone else "")
                print(f"{ecran:9} {page:7} {mode:8} cpu {cpu:5.1f} %  images {ips:5.1f}/s  pont médiane {m['pont_mediane']:.2f} ms"
                      f"  p99 {m['pont_p99']:.2f} ms  collections {gc:.1f}/min{vu}  fil {fil} {part:.1f} %", flush=True)
    finally:
        pilote.arreter()
        for arreter in annexes:
            arreter()
        sortie.close()
        shutil.rmtree(racine, ignore_errors=True)


profils_faits = set()


def charge():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def juger_accueil(mesures):
    """The home on its fixed targets, and the mark less the witness round by round."""
    marque = mesures[("accueil", "nouvelle", "marque")]
    pire = {"cpu": max(m["cpu"] for m in marque), "ips": min(m["ips"] for m in marque),
            "pont_mediane": max(m["pont_mediane"] for m in marque), "pont_p99": max(m["pont_p99"] for m in marque)}
    atteints = {"cpu": pire["cpu"] <= OBJECTIFS["cpu"], "ips": pire["ips"] >= OBJECTIFS["ips"],
                "pont_mediane": pire["pont_mediane"] <= OBJECTIFS["pont_mediane"],
                "pont_p99": pire["pont_p99"] <= OBJECTIFS["pont_p99"]}
    for cle, ok in atteints.items():
        sens = "≥" if cle == "ips" else "≤"
        print(f"accueil : objectif {cle} {sens} {OBJECTIFS[cle]} (pire mesure {pire[cle]:.2f}) :", "atteint" if ok else "manqué")
    # The witness repaints a 4×4 canvas at every frame: what the engine charges here for any
    # animation that paints each frame, which the mark's glint does for 6.5 s of every 15.
    temoin = [m["cpu"] for m in mesures[("accueil", "nouvelle", "temoin")]]
    ecarts = [m["cpu"] - t for m, t in zip(marque, temoin)]
    print(f"accueil : marque − témoin, tour par tour : cpu médiane {statistics.median(ecarts):+.2f}"
          f" ({min(ecarts):+.2f} à {max(ecarts):+.2f}) points")
    if min(temoin) > OBJECTIFS["cpu"]:
        print(f"accueil : le témoin seul dépasse l’objectif cpu dans chaque mesure ({min(temoin):.2f}–{max(temoin):.2f} %) :"
              " aucune toile repeinte à chaque image ne l’atteint sur cette machine")
    return all(atteints.values())


def juger_contre_temoin(mesures, ecran):
    """A screen against the witness of its own rounds (the measures of a round follow each other)."""
    marque = mesures[(ecran, "nouvelle", "marque")]
    temoin = mesures[(ecran, "nouvelle", "temoin")]
    cpu = [m["cpu"] - t["cpu"] for m, t in zip(marque, temoin)]
    p99 = [m["pont_p99"] - t["pont_p99"] for m, t in zip(marque, temoin)]
    for page in ("nouvelle", "ancienne"):
        if (ecran, page, "marque") in mesures:
            e = [m["cpu"] - t["cpu"] for m, t in zip(mesures[(ecran, page, "marque")], mesures[(ecran, page, "temoin")])]
            print(f"{ecran} : page {page}, marque − témoin tour par tour : cpu médiane {statistics.median(e):+.2f}"
                  f" ({min(e):+.2f} à {max(e):+.2f}) points")
    if ecran not in CPU_TEMOIN:
        print(f"{ecran} : mesuré, sans objectif")
        return True
    jugees = [
        ("cpu − témoin", "≤", CPU_TEMOIN[ecran], statistics.median(cpu), f"médiane des tours, {min(cpu):+.2f} à {max(cpu):+.2f}"),
        ("pont_p99 − témoin", "≤", OBJECTIFS_TEMOIN["pont_p99"], statistics.median(p99),
         f"médiane des tours, {min(p99):+.2f} à {max(p99):+.2f}"),
        ("pont_mediane", "≤", OBJECTIFS_TEMOIN["pont_mediane"], max(m["pont_mediane"] for m in marque), "pire mesure"),
        ("ips", "≥", OBJECTIFS_TEMOIN["ips"], min(m["ips"] for m in marque), "pire mesure"),
    ]
    ok = True
    for nom, sens, objectif, valeur, comment in jugees:
        atteint = valeur >= objectif if sens == "≥" else valeur <= objectif
        ok = ok and atteint
        print(f"{ecran} : objectif {nom} {sens} {objectif} ({valeur:+.2f}, {comment}) :", "atteint" if atteint else "manqué")
    return ok


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--programme", required=True, help="the program with today's page")
    arguments.add_argument("--ancien", help="the same program built with the earlier page, measured alongside")
    arguments.add_argument("--agent", required=True, help="tests/agent_factice")
    arguments.add_argument("--pilote", default="/usr/bin/WebKitWebDriver")
    arguments.add_argument("--essais", type=int, default=2, help="program instances per page, alternating")
    arguments.add_argument("--tours", type=int, default=3, help="rounds of the three modes per instance")
    arguments.add_argument("--duree", type=float, default=5, help="seconds of each CPU and frame measure")
    arguments.add_argument("--appels", type=int, default=200, help="bridge calls per measure")
    arguments.add_argument("--repos", type=float, default=1.5, help="seconds left to settle after a change of mode")
    arguments.add_argument("--ecrans", default=",".join(ECRANS), help="screens measured, among " + ", ".join(ECRANS))
    arguments.add_argument("--captures", help="a folder for a picture of each screen and page as measured")
    arguments.add_argument("--profil", action="store_true", help="first, where a frame of each screen's mark goes")
    arguments.add_argument("--rapide", action="store_true", help="a few seconds, one round, nothing judged")
    options = arguments.parse_args()
    if options.rapide:
        options.essais, options.tours, options.duree, options.appels, options.repos = 1, 1, 1, 20, 0.3
    if not os.environ.get("DISPLAY"):
        print("no display: run under xvfb-run")
        return 1
    sur_bus_prive()

    ecrans = [e for e in options.ecrans.split(",") if e]
    inconnus = [e for e in ecrans if e not in ECRANS]
    if inconnus or not ecrans:
        print("écrans inconnus :", ", ".join(inconnus) or "aucun écran")
        return 1
    repeints = repeints_ecran()
    print("charge avant :", charge(), flush=True)
    pages = [("nouvelle", options.programme)] + ([("ancienne", options.ancien)] if options.ancien else [])
    mesures = {}
    for essai in range(options.essais):
        for i in range(len(ecrans)):
            ecran = ecrans[(i + essai) % len(ecrans)]
            for page, programme in (pages if essai % 2 == 0 else pages[::-1]):
                une_session(programme, options.agent, options, mesures, page, ecran, repeints)
            print("charge :", charge(), flush=True)
    print("charge après :", charge(), flush=True)

    print("\nmédiane (étendue) sur", options.essais * options.tours, "mesures par mode :")
    for (ecran, page, mode), liste in sorted(mesures.items()):
        champs = []
        for cle, unite in (("cpu", "%"), ("ips", "/s"), ("pont_mediane", "ms"), ("pont_p99", "ms"), ("gc", "/min")):
            v = [m[cle] for m in liste]
            champs.append(f"{cle} {statistics.median(v):.2f} ({min(v):.2f}–{max(v):.2f}) {unite}")
        print(f"  {ecran:9} {page:8} {mode:8}", "  ".join(champs))
    if options.rapide:
        print("mode rapide : aucun objectif jugé")
        return 0
    atteints = [juger_accueil(mesures) if e == "accueil" else juger_contre_temoin(mesures, e) for e in ecrans]
    return 0 if all(atteints) else 1


if __name__ == "__main__":
    sys.exit(main())
