#!/usr/bin/env python3
"""Start-up benchmark: process start to the page's first paint, and the summed PSS of the
program's processes after 5 s idle; beside it, Debian's chromium in --app mode showing the
same built page. Median of 5 runs. Run through bench/demarrage.sh (Xvfb + private D-Bus).

First paint is the page's own first-contentful-paint (Paint Timing), placed on the clock
through performance.timeOrigin; the process start comes from /proc/<pid>/stat.

Figures of 2026-12-15 (8 CPUs, Xvfb, same machine and hour, medians of 5 with spread):
  with the DMA-BUF renderer (WEBKIT_DISABLE_DMABUF_RENDERER=0): kelo-desktop 382 ms (371–398),
    230 MB; chromium --app 405 ms (346–438), 365 MB
  as built (renderer off, page loading before the window): kelo-desktop 327 ms (307–425),
    225 MB; chromium --app 365 ms (331–598), 367 MB
PSS moves by tens of MB with what else runs (shared pages are divided among their users).
"""
import argparse
import functools
import http.server
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import shell_e2e as e2e  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def debut_processus(pid):
    """The process's start on the epoch clock, in seconds (10 ms resolution)."""
    with open(f"/proc/{pid}/stat") as f:
        champs = f.read().rsplit(")", 1)[1].split()
    depuis_demarrage = int(champs[19]) / TICKS
    return time.time() - (time.clock_gettime(time.CLOCK_BOOTTIME) - depuis_demarrage)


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


def processus_lance(parent, nom_exe):
    """The child of `parent` (the driver) that runs the given executable."""
    for pid in enfants().get(parent, []):
        try:
            if os.path.basename(os.path.realpath(f"/proc/{pid}/exe")) == nom_exe:
                return pid
        except OSError:
            pass
    return None


PEINTURE = """
const fini = arguments[0];
const voir = () => {
  const p = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');
  if (p) fini(performance.timeOrigin + p.startTime); else setTimeout(voir, 20);
};
voir();
"""


class PiloteChromium(e2e.Pilote):
    def __init__(self, pilote, env, adresse, dossier):
        self.adresse = adresse
        self.dossier = dossier
        super().__init__(None, pilote, env)

    def ouvrir(self):
        options = {"binary": "/usr/bin/chromium", "args": [
            f"--app={self.adresse}", f"--user-data-dir={self.dossier}", "--no-first-run", "--no-default-browser-check",
            "--no-sandbox", "--password-store=basic", "--disable-background-networking", "--disable-component-update"]}
        reponse = self.requete("POST", "/session", {"capabilities": {"alwaysMatch": {"goog:chromeOptions": options}}}, limite=60)
        assert "sessionId" in reponse.get("value", {}), reponse
        self.session = reponse["value"]["sessionId"]


def une_mesure(fabrique, nom_exe, attente):
    pilote = fabrique()
    try:
        pilote.ouvrir()
        pid = e2e.attendre(lambda: processus_lance(pilote.processus.pid, nom_exe), 20, "processus lancé")
        debut = debut_processus(pid)
        peinture = pilote.script_async(PEINTURE) / 1000.0
        if os.environ.get("KELO_BENCH_DETAIL"):
            origine = pilote.script("return performance.timeOrigin") / 1000.0
            print(f"  {nom_exe}: start→navigation {1000 * (origine - debut):.0f} ms, navigation→paint {1000 * (peinture - origine):.0f} ms", file=sys.stderr)
        # Idle from the first paint on.
        time.sleep(max(0.0, peinture + attente - time.time()))
        pss = pss_ko(descendants(pid))
        return peinture - debut, pss
    finally:
        pilote.arreter()


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--programme", required=True)
    arguments.add_argument("--page", required=True)
    arguments.add_argument("--essais", type=int, default=5)
    arguments.add_argument("--repos", type=float, default=5.0)
    options = arguments.parse_args()

    racine = tempfile.mkdtemp(prefix="kelo-bench-")
    resultats = {}
    try:
        def env_neuf(n):
            dossier = os.path.join(racine, str(n))
            os.makedirs(os.path.join(dossier, "run"), 0o700)
            return dict(os.environ, HOME=dossier, XDG_CONFIG_HOME=os.path.join(dossier, "config"),
                        XDG_DATA_HOME=os.path.join(dossier, "data"), XDG_CACHE_HOME=os.path.join(dossier, "cache"),
                        XDG_RUNTIME_DIR=os.path.join(dossier, "run"))

        mesures = []
        for n in range(options.essais):
            env = env_neuf(f"kelo-{n}")
            mesures.append(une_mesure(lambda: e2e.Pilote(os.path.abspath(options.programme), "/usr/bin/WebKitWebDriver", env),
                                      os.path.basename(options.programme), options.repos))
        resultats["kelo-desktop"] = mesures

        if shutil.which("chromium") and shutil.which("chromedriver"):
            class Silencieux(http.server.SimpleHTTPRequestHandler):
                def log_message(self, *args):
                    pass

            gestionnaire = functools.partial(Silencieux, directory=options.page)
            serveur = http.server.ThreadingHTTPServer(("127.0.0.1", 0), gestionnaire)
            threading.Thread(target=serveur.serve_forever, daemon=True).start()
            adresse = f"http://127.0.0.1:{serveur.server_address[1]}/index.html"
            mesures = []
            for n in range(options.essais):
                env = env_neuf(f"chromium-{n}")
                profil = os.path.join(racine, f"profil-{n}")
                mesures.append(une_mesure(lambda: PiloteChromium("/usr/bin/chromedriver", env, adresse, profil), "chromium", options.repos))
            resultats["chromium --app"] = mesures
            serveur.shutdown()
        else:
            print("chromium or chromedriver missing: apt-get install chromium chromium-driver", file=sys.stderr)
    finally:
        shutil.rmtree(racine, ignore_errors=True)

    print(f"{'programme':<16} {'1re peinture (médiane, écart)':>32} {'PSS après repos (médiane)':>27}   essais")
    for nom, mesures in resultats.items():
        peintures = [m[0] for m in mesures]
        pss = [m[1] for m in mesures]
        detail = ", ".join(f"{p * 1000:.0f} ms/{q / 1024:.0f} Mo" for p, q in mesures)
        ecart = f"{min(peintures) * 1000:.0f}–{max(peintures) * 1000:.0f}"
        print(f"{nom:<16} {statistics.median(peintures) * 1000:>15.0f} ms ({ecart:>9} ms) {statistics.median(pss) / 1024:>24.1f} Mo   {detail}")
    if "kelo-desktop" in resultats:
        kelo = statistics.median([m[0] for m in resultats["kelo-desktop"]])
        autre = statistics.median([m[0] for m in resultats["chromium --app"]]) if "chromium --app" in resultats else None
        atteint = kelo <= 0.6 and (autre is None or kelo < autre)
        print(f"objectif (1re peinture ≤ 600 ms et sous chromium --app) : {'atteint' if atteint else 'manqué'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
