#!/usr/bin/env python3
"""Start-up benchmark: from the launch of the process to the first pixels of the page on the
screen, and the summed PSS of the process and its children after a rest; beside it, Debian's
chromium in --app mode showing the same built page, with bench/demarrage-pont.js standing in
for the bridge (the answers of a fresh profile), so that both reach the same first screen.
Run through bench/demarrage.sh (its own Xvfb screen of 1600 × 1000 and D-Bus session).

The two (three with --ancien, another build of the program) are launched in turn, run by run,
each in a fresh profile, without any automation, after one uncounted launch of each.
Both windows are 1240 × 800 and centred. The screen is read every few milliseconds along a row
and a column through its centre: before the page paints, a window shows one flat colour (ours
the configured background, chromium's its own); the first reading where those lines are no
longer one colour is the page's first paint on the screen, the same test for both.
"""
import argparse
import os
import signal
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

ICI = os.path.dirname(os.path.abspath(__file__))
LARGEUR, HAUTEUR = 1240, 800
PERIODE = 0.004


class Ecran:
    """Reads a row and a column of pixels through the centre of the screen."""

    def __init__(self):
        Gdk.init([])
        self.racine = Gdk.get_default_root_window()
        self.cx = self.racine.get_width() // 2
        self.cy = self.racine.get_height() // 2
        # Away from a window's edges: an info bar at the top of chromium's window stays out.
        self.demi_ligne = LARGEUR // 3
        self.demi_colonne = HAUTEUR // 4

    @staticmethod
    def _uni(pixbuf):
        if pixbuf is None:
            return True
        octets = pixbuf.get_pixels()
        canaux = pixbuf.get_n_channels()
        pas = pixbuf.get_rowstride()
        premier = None
        for y in range(pixbuf.get_height()):
            for x in range(pixbuf.get_width()):
                debut = y * pas + x * canaux
                pixel = octets[debut:debut + 3]
                if premier is None:
                    premier = pixel
                elif pixel != premier:
                    return False
        return True

    def capturer(self, chemin):
        largeur, hauteur = self.racine.get_width(), self.racine.get_height()
        Gdk.pixbuf_get_from_window(self.racine, 0, 0, largeur, hauteur).savev(chemin, "png", [], [])

    def page_peinte(self):
        ligne = Gdk.pixbuf_get_from_window(self.racine, self.cx - self.demi_ligne, self.cy, 2 * self.demi_ligne, 1)
        if not self._uni(ligne):
            return True
        colonne = Gdk.pixbuf_get_from_window(self.racine, self.cx, self.cy - self.demi_colonne, 1, 2 * self.demi_colonne)
        return not self._uni(colonne)


def enfants():
    table = {}
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                table.setdefault(parent, []).append(int(pid))
            except OSError:
                pass
    return table


def descendants(pid):
    table = enfants()
    pile, tous = [pid], []
    while pile:
        p = pile.pop()
        tous.append(p)
        pile.extend(table.get(p, []))
    return tous


def pss_ko(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for ligne in f:
                    if ligne.startswith("Pss:"):
                        total += int(ligne.split()[1])
        except OSError:
            pass
    return total


def charge():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def arreter(processus):
    """Ends the process group this benchmark started, by its id."""
    try:
        os.killpg(processus.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        processus.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(processus.pid, signal.SIGKILL)
        processus.wait()
    # Children left behind in the group (the web processes) go with it.
    try:
        os.killpg(processus.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def une_mesure(ecran, commande, env, repos, capture=None, limite=60.0):
    """Seconds from the launch to the first page pixels, and the PSS in KB after `repos` s;
    the screen is saved then to `capture` when given."""
    if ecran.page_peinte():
        raise RuntimeError("l’écran n’est pas vide avant le lancement")
    debut = time.monotonic()
    processus = subprocess.Popen(commande, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        while not ecran.page_peinte():
            if processus.poll() is not None:
                raise RuntimeError(f"{commande[0]} s’est arrêté (code {processus.returncode}) avant de peindre")
            if time.monotonic() - debut > limite:
                raise RuntimeError(f"{commande[0]} : rien de peint en {limite:.0f} s")
            time.sleep(PERIODE)
        peinture = time.monotonic() - debut
        time.sleep(repos)
        pss = pss_ko(descendants(processus.pid))
        if capture:
            ecran.capturer(capture)
        return peinture, pss
    finally:
        arreter(processus)
        # The next run starts on an empty screen.
        attente = time.monotonic() + 10
        while ecran.page_peinte() and time.monotonic() < attente:
            time.sleep(0.02)


def site_chromium(racine, page):
    """The built page with the stand-in bridge loaded before it, served on a loopback port."""
    site = os.path.join(racine, "site")
    shutil.copytree(page, site)
    for nom in ("pont-banc.js", "demarrage-pont.js"):
        shutil.copy(os.path.join(ICI, nom), site)
    chemin = os.path.join(site, "index.html")
    with open(chemin, encoding="utf-8") as f:
        texte = f.read()
    if "<script type=\"module\"" not in texte:
        raise RuntimeError("index.html sans script de module")
    texte = texte.replace("<script type=\"module\"", "<script src=\"./pont-banc.js\"></script>\n    "
                          "<script src=\"./demarrage-pont.js\"></script>\n    <script type=\"module\"", 1)
    with open(chemin, "w", encoding="utf-8") as f:
        f.write(texte)
    # Unbuffered: the server prints its port on a pipe.
    serveur = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", site],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    # "Serving HTTP on 127.0.0.1 port N (…)"
    ligne = serveur.stdout.readline()
    port = int(ligne.split(" port ")[1].split()[0])
    return serveur, f"http://127.0.0.1:{port}/index.html"


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--programme", required=True)
    arguments.add_argument("--page", required=True)
    arguments.add_argument("--essais", type=int, default=6)
    arguments.add_argument("--repos", type=float, default=5.0)
    arguments.add_argument("--captures", help="folder for a screenshot of each first run after its rest")
    arguments.add_argument("--rapide", action="store_true", help="one run each, a short rest, nothing judged")
    arguments.add_argument("--ancien", help="another build of the program, measured in the same rounds")
    options = arguments.parse_args()
    if options.rapide:
        options.essais, options.repos = 1, 0.5

    ecran = Ecran()
    chromium = shutil.which("chromium")
    if not chromium:
        print("chromium absent : mesure du programme seul", file=sys.stderr)
    racine = tempfile.mkdtemp(prefix="kelo-bench-")
    serveur = None
    resultats = {"kelo-desktop": [], "chromium --app": [], "kelo-desktop ancien": []}
    try:
        if chromium:
            serveur, adresse = site_chromium(racine, options.page)

        def env_neuf(n):
            dossier = os.path.join(racine, n)
            os.makedirs(os.path.join(dossier, "run"), 0o700)
            return dict(os.environ, HOME=dossier, XDG_CONFIG_HOME=os.path.join(dossier, "config"),
                        XDG_DATA_HOME=os.path.join(dossier, "data"), XDG_CACHE_HOME=os.path.join(dossier, "cache"),
                        XDG_RUNTIME_DIR=os.path.join(dossier, "run"),
                        # Nothing the program reaches on its own leaves the machine.
                        KELO_DESKTOP_MAJ_URL="https://127.0.0.1:9/latest.json",
                        KELO_DESKTOP_BASE_URL="http://127.0.0.1:9", KELO_DESKTOP_RAPPORTS_URL="http://127.0.0.1:9")

        def kelo(n):
            return [os.path.abspath(options.programme)], env_neuf(f"kelo-{n}")

        def ancien(n):
            return [os.path.abspath(options.ancien)], env_neuf(f"ancien-{n}")

        def navigateur(n):
            env = env_neuf(f"chromium-{n}")
            return [chromium, f"--app={adresse}", f"--user-data-dir={env['HOME']}/profil", "--no-first-run",
                    "--no-default-browser-check", "--no-sandbox", "--password-store=basic",
                    "--disable-background-networking", "--disable-component-update", "--disable-features=Translate",
                    # No bar about --no-sandbox (needed as root) over the page.
                    "--test-type",
                    f"--window-size={LARGEUR},{HAUTEUR}",
                    f"--window-position={(ecran.cx * 2 - LARGEUR) // 2},{(ecran.cy * 2 - HAUTEUR) // 2}"], env

        lanceurs = [("kelo-desktop", kelo)] + ([("chromium --app", navigateur)] if chromium else [])
        if options.ancien:
            lanceurs.append(("kelo-desktop ancien", ancien))
        if not options.rapide:
            # Uncounted: the first launch in a new D-Bus session waits for the accessibility bus
            # to be started, which a desktop session has running already.
            for nom, lanceur in lanceurs:
                commande, env = lanceur("chauffe")
                une_mesure(ecran, commande, env, 0.5)
        for n in range(options.essais):
            # Each goes first in turn.
            decalage = n % len(lanceurs)
            for nom, lanceur in lanceurs[decalage:] + lanceurs[:decalage]:
                commande, env = lanceur(n)
                avant = charge()
                capture = None
                if options.captures and n < 2:
                    os.makedirs(options.captures, exist_ok=True)
                    capture = os.path.join(options.captures, f"{nom.split()[0]}-{n + 1}.png")
                peinture, pss = une_mesure(ecran, commande, env, options.repos, capture)
                resultats[nom].append((peinture, pss))
                print(f"essai {n + 1} {nom:<15} 1re peinture {peinture * 1000:6.0f} ms  PSS {pss / 1024:6.1f} Mo  "
                      f"charge {avant}", flush=True)
    finally:
        if serveur:
            os.killpg(serveur.pid, signal.SIGTERM)
            serveur.wait()
        shutil.rmtree(racine, ignore_errors=True)

    print(f"{'programme':<20} {'1re peinture, médiane (écart)':>32} {'PSS, médiane (écart)':>28}")
    for nom, mesures in resultats.items():
        if not mesures:
            continue
        peintures = [m[0] * 1000 for m in mesures]
        pss = [m[1] / 1024 for m in mesures]
        print(f"{nom:<20} {statistics.median(peintures):>12.0f} ms ({min(peintures):.0f}–{max(peintures):.0f} ms)"
              f" {statistics.median(pss):>12.0f} Mo ({min(pss):.0f}–{max(pss):.0f} Mo)")
    if options.rapide:
        print("mode rapide : chaque lancement a peint sa page")
        return 0
    kelo = statistics.median(m[0] for m in resultats["kelo-desktop"])
    memoire = statistics.median(m[1] / 1024 for m in resultats["kelo-desktop"])
    rapports = [k[0] / c[0] for k, c in zip(resultats["kelo-desktop"], resultats["chromium --app"])]
    if rapports:
        print(f"rapport kelo-desktop / chromium, essai par essai : médiane {statistics.median(rapports):.2f} "
              f"({min(rapports):.2f}–{max(rapports):.2f})")
    if resultats["kelo-desktop ancien"]:
        ab = [k[0] / a[0] for k, a in zip(resultats["kelo-desktop"], resultats["kelo-desktop ancien"])]
        print(f"rapport kelo-desktop / ancien, essai par essai : médiane {statistics.median(ab):.2f} "
              f"({min(ab):.2f}–{max(ab):.2f})")
    atteint = kelo <= 0.6 and memoire <= 220 and bool(rapports) and statistics.median(rapports) <= 0.5
    print(f"objectifs (1re peinture ≤ 600 ms et ≤ 0,5 × chromium, PSS ≤ 220 Mo) : {'atteints' if atteint else 'manqués'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
