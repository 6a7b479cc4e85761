#!/usr/bin/env python3
"""Benchmark of the chat view in the real web engine (WebKitGTK 4.1, through MiniBrowser and
WebKitWebDriver): a thread of 2,000 messages opened and scrolled to its top, then a streamed
answer of 200 KB; frame times from requestAnimationFrame. The built page (dist-front) is served
on a loopback port with bench/fil-long-pont.js standing in for the shell's bridge.

    xvfb-run -a python3 bench/fil-long.py [--page dist-front] [--essais 3]

Figures of 2026-12-15, 3 sessions each (median, spread), animations on, software rendering:
  page before the work on long threads: scrolling, frames over 50 ms 6 (1–6), worst 63 ms
    (56–65); streaming 200 KB in 4051 ms (3856–4345), frames over 50 ms 28 (25–32), worst 86 ms
    (82–150)
  page now: scrolling, frames over 50 ms 1 (0–2), worst 51 ms (45–70); streaming in 2367 ms
    (2366–2431), frames over 50 ms 2 (2–3), worst 71 ms (67–137); the text never lags behind
The frames left over 50 ms are mostly the first frame of the answer, while the side bar's
"Au travail" ring starts turning.
"""
import argparse
import base64
import functools
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from shell_e2e import Pilote, attendre  # noqa: E402

NAVIGATEUR = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


def capturer(pilote, dossier, nom):
    if dossier:
        os.makedirs(dossier, exist_ok=True)
        with open(os.path.join(dossier, nom), "wb") as f:
            f.write(base64.b64decode(pilote.commande("GET", "/screenshot")))


class Silencieux(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    ici = os.path.dirname(os.path.abspath(__file__))
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--page", default=os.path.join(ici, "..", "dist-front"))
    arguments.add_argument("--pilote", default="/usr/bin/WebKitWebDriver")
    arguments.add_argument("--messages", type=int, default=2000)
    arguments.add_argument("--reduire", action="store_true", help="with reduced motion")
    arguments.add_argument("--captures", help="folder for screenshots of the home and of the chat")
    arguments.add_argument("--simple", action="store_true", help="answers without Markdown")
    arguments.add_argument("--essais", type=int, default=1, help="sessions, each in a fresh browser; with more than one, medians and spreads")
    options = arguments.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no display: run under xvfb-run")
        return 1

    racine = tempfile.mkdtemp(prefix="kelo-banc-fil-")
    site = os.path.join(racine, "site")
    shutil.copytree(options.page, site)
    shutil.copy(os.path.join(ici, "fil-long-pont.js"), site)
    with open(os.path.join(site, "index.html"), encoding="utf-8") as f:
        page = f.read()
    page = page.replace("<script type=\"module\"", "<script src=\"./fil-long-pont.js\"></script>\n    <script type=\"module\"", 1)
    with open(os.path.join(site, "index.html"), "w", encoding="utf-8") as f:
        f.write(page)
    serveur = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Silencieux, directory=site))
    threading.Thread(target=serveur.serve_forever, daemon=True).start()
    adresse = f"http://127.0.0.1:{serveur.server_address[1]}/index.html?messages={options.messages}&reduire={int(options.reduire)}&simple={int(options.simple)}"

    env = dict(os.environ, HOME=racine, XDG_CONFIG_HOME=os.path.join(racine, "config"),
               XDG_DATA_HOME=os.path.join(racine, "data"), XDG_CACHE_HOME=os.path.join(racine, "cache"))
    sessions = []
    try:
        for n in range(options.essais):
            sessions.append(une_session(options, env, adresse, n))
    finally:
        serveur.shutdown()
        shutil.rmtree(racine, ignore_errors=True)

    # Frames over 50 ms anywhere fail the run: the target is none, opening, scrolling and streaming alike.
    echec = any("erreur" in o or "erreur" in f or o.get("imagesAuDela50", 1) > 0 or f.get("imagesAuDela50", 1) > 0 for o, f in sessions)
    if options.essais > 1:
        def resume(nom, valeurs):
            return f"{nom} médiane {statistics.median(valeurs):g} ({min(valeurs):g}–{max(valeurs):g})"
        ouvertures = [o for o, _ in sessions if "erreur" not in o]
        flux = [f for _, f in sessions if "erreur" not in f]
        if ouvertures:
            print(f"{len(ouvertures)} essais, ouverture et défilement :", ", ".join(resume(k, [o[k] for o in ouvertures]) for k in (
                "ouvertureMs", "imageMaxOuverture", "imageMaxDefilement", "imagesAuDela50")))
        if flux:
            print(f"{len(flux)} essais, réponse diffusée :", ", ".join(resume(k, [f[k] for f in flux]) for k in (
                "diffusionMs", "imageMax", "imageP99", "imagesAuDela50", "retardMaxCaracteres")))
    print("objectif (aucune image au-delà de 50 ms) :", "manqué" if echec else "atteint")
    return 1 if echec else 0


def une_session(options, env, adresse, n):
    pilote = Pilote(NAVIGATEUR, options.pilote, env)
    try:
        capacites = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": NAVIGATEUR, "args": ["--automation", "--geometry=1240x800"]}}}}
        reponse = pilote.requete("POST", "/session", capacites, limite=60)
        pilote.session = reponse["value"]["sessionId"]
        pilote.commande("POST", "/url", {"url": adresse})
        attendre(lambda: pilote.script("return !!document.querySelector('.conv-item')"), quoi="liste des conversations")
        capturer(pilote, options.captures if n == 0 else None, "accueil.png")
        ouverture = pilote.script_async("const fini = arguments[0]; window.__banc.ouvrirEtDefiler().then(fini, e => fini({ erreur: String(e) }));")
        print("fil de", options.messages, "messages :", json.dumps(ouverture, ensure_ascii=False), flush=True)
        flux = pilote.script_async("const fini = arguments[0]; window.__banc.diffuser().then(fini, e => fini({ erreur: String(e) }));")
        print("réponse diffusée :", json.dumps(flux, ensure_ascii=False), flush=True)
        pilote.script("document.querySelector('.fil').scrollTop = 1e9; return true;")
        capturer(pilote, options.captures if n == 0 else None, "conversation.png")
        return ouverture, flux
    finally:
        pilote.arreter()

if __name__ == "__main__":
    sys.exit(main())
