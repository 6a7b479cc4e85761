#!/usr/bin/env python3
"""Benchmark of the chat view: a thread of 2,000 messages opened and scrolled to its top, then a
streamed answer of 200 KB; then, each in a new conversation, an answer of 200 KB a sentence a
line, streamed as one paragraph of single-newline lines and as blank-line paragraphs (in turns
that alternate from one session to the next), judged on the last quarter of its stream; frame
times from requestAnimationFrame (bench/fil-long-mesure.js).

In the real program (what the user sees), against the stand-in agent playing the answer at
--cadence events a second through the gateway, the relay and the bridge:

    xvfb-run -a /usr/bin/python3 bench/fil-long.py --programme build/kelo-desktop --agent tests/agent_factice

In the bare web engine (MiniBrowser, same rendering settings as the program), the built page
served on a loopback port with bench/fil-long-pont.js standing in for the bridge:

    xvfb-run -a /usr/bin/python3 bench/fil-long.py [--page dist-front]

After each of the two, the view is scrolled from the answer's end to its top, 400 pixels a frame:
each frame draws the whole view again, as each frame of the stream does, without new text, so the
two set a frame's drawing beside what the stream adds to it. Each stream also gives the median
frame of each of its quarters (quart1 to quart4): flat when an update costs the same at any length.

Both take --essais N (sessions, each in a fresh process: medians and spreads), --seulement-formes
(the two shapes of answer alone), --taille-formes KB, --detail (each frame of the two streams split
into the page's scripts, a layout forced after them, and the rest: the engine drawing and sending
the frame; the forced layout only moves work the frame would do anyway), and --rapide (200
messages, answers in two shapes of 50 KB, one session, nothing judged: a few seconds that check
the measures run).

Figures of 2026-12-15 (bench/fil-long.sh --essais 6: Release build, median and spread, animations
on, software rendering; frames from requestAnimationFrame):
  program, page before this work (3 sessions): the opened thread slid to its end, and a scroll
    started during the slide left it at the top of its first slice half the time (no older
    message ever drawn); streaming 200 KB in a new conversation, 5 to 17 frames over 50 ms,
    worst 60 to 129 ms (every event redrew the thread)
  program then: opening 66 ms (57–76); scrolling 2,000 messages, worst frame 33 ms (31–39), none
    over 50; streaming 200 KB into the long thread, worst 44 ms (35–49), none over 50; in a new
    conversation, worst 37 ms (33–43), none over 50
  bare engine then (3 sessions): scrolling, worst 32 ms (28–36); streaming, worst 32 ms (27–38)
    in the long thread, 43 ms (26–51) in a new conversation
Figures of 2026-12-16 (bench/fil-long.sh, 3 sessions, load 0.3–1.1 on 8 cores), program: opening
  92 ms (90–99), worst frame opening 45 ms (44–56), scrolling 42 ms (40–45), 0 (0–1) frames over
  50; streaming into the long thread, worst 62 ms (59–72), 11 (7–21) frames over 50; in a new
  conversation, worst 118 ms (102–141), 15 (4–15) over 50. Six more sessions of the same build
  within the hour gave 17 to 34 frames over 50 in the long thread: compare builds over six
  sessions or more each, interleaved.
Figures of 2026-12-17, the answer in its two shapes (--seulement-formes, program, the page before
  and after it read only an answer's new lines and drew its long paragraphs by chunks of 32 lines,
  builds alternated two sessions at a time, six sessions each), median frame of the last quarter: at
  load 16–19 on 8 cores, single-newline lines 377 ms (266–896) before, 113 ms (90–225) after,
  blank-line paragraphs 200 ms (174–341) before, 179 ms (127–362) after; at load 12–14 a quarter of
  an hour later, lines 611 ms (455–633) before, 363 ms (281–661) after, paragraphs 312 ms (145–486)
  before, 469 ms (214–615) after. No build met the target at such loads, in either shape. Processor
  time of the program's processes while the answer came in: 3.4 to 6.4 s, alike in both builds and
  shapes at those frame rates (a frame drew many events). In the bare engine (load 10–17, two
  sessions each): lines 15.4–19.4 s of processor time before, 7.1–10.7 s after; paragraphs 8.3–10.9
  s before, 9.4–12.2 s after.
Figures of 2026-12-17, later (--seulement-formes --essais 2, program, the page with the settled
  groups of a long answer skipped out of view (content-visibility) and without, builds alternated,
  eight sessions each, load 0.3–1.5 on 8 cores): the answer in paragraphs scrolled back to its top,
  93 to 127 frames over 50 ms, worst 100–169 ms, 9.7–12.8 s before; none over 50, worst 21–36 ms,
  3.4–4.4 s after; in single-newline lines (one paragraph, never in groups), none over 50 in both
  builds, worst 20–31 ms. The streams alike in both builds: median frame of the first quarter 33–53
  ms, of the last 34–56 ms, with no climb from one quarter to the next, and 0 to 10 frames over 50 in
  the last; scrolling the same answer draws each frame in 21–36 ms.
  Then --seulement-formes --essais 3 --detail, load 1.0–1.2, medians by quarter: single-newline
  lines, frame 40 / 38 / 38 / 39 ms, of which the page's scripts 5 / 7 / 6 / 7, the layout 5 / 6 /
  5 / 5 and the rest 29 / 27 / 27 / 27; blank-line paragraphs, frame 34 / 36 / 41 / 45, scripts 4 /
  6 / 7 / 8, layout 3 / 5 / 5 / 5, rest 26 / 26 / 27 / 29. No frame over 50 in the last quarter of
  the lines in any of the three sessions, 0 to 7 in that of the paragraphs; scrolling back through
  either, worst frame 22–30 ms.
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

ICI = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ICI, "..", "tests", "e2e"))
sys.path.insert(0, ICI)
from demarrage import descendants  # noqa: E402
from marque import temps_cpu  # noqa: E402
from shell_e2e import Pilote, attendre, sur_bus_prive  # noqa: E402
from fenetre_e2e import profil_avec_agent  # noqa: E402

NAVIGATEUR = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
TITRE = "Fil long"
# The program asks the view for no hardware acceleration; the bare engine is told the same.
RENDU_DU_PROGRAMME = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}

with open(os.path.join(ICI, "fil-long-mesure.js"), encoding="utf-8") as f:
    MESURE = f.read()


def capturer(pilote, dossier, nom):
    if dossier:
        os.makedirs(dossier, exist_ok=True)
        with open(os.path.join(dossier, nom), "wb") as f:
            f.write(base64.b64decode(pilote.commande("GET", "/screenshot")))


class Silencieux(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def reponse(i, simple):
    """The messages of the long thread, as fil-long-pont.js makes them."""
    if simple:
        return f"Réponse {i} en texte simple."
    return (f"Réponse {i} : voici **un point** important, avec `du code` et un lien https://exemple.fr/{i}."
            "\n\n- premier élément\n- second élément *en italique*")


def fil(n, simple):
    return [{"role": "assistant", "content": reponse(i, simple), "timestamp": 1765800000 + i} if i % 2 else
            {"role": "user", "content": f"Question {i} : que faire ensuite ?", "timestamp": 1765800000 + i}
            for i in range(n)]


class Navigateur:
    """The built page in MiniBrowser, the stand-in bridge and the measures loaded before it."""

    def __init__(self, options, racine):
        site = os.path.join(racine, "site")
        shutil.copytree(options.page, site)
        for nom in ("pont-banc.js", "fil-long-pont.js", "fil-long-mesure.js"):
            shutil.copy(os.path.join(ICI, nom), site)
        with open(os.path.join(site, "index.html"), encoding="utf-8") as f:
            page = f.read()
        page = page.replace("<script type=\"module\"", "<script src=\"./pont-banc.js\"></script>\n    "
                            "<script src=\"./fil-long-pont.js\"></script>\n    "
                            "<script src=\"./fil-long-mesure.js\"></script>\n    <script type=\"module\"", 1)
        with open(os.path.join(site, "index.html"), "w", encoding="utf-8") as f:
            f.write(page)
        self.serveur = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Silencieux, directory=site))
        threading.Thread(target=self.serveur.serve_forever, daemon=True).start()
        self.adresse = (f"http://127.0.0.1:{self.serveur.server_address[1]}/index.html?messages={options.messages}"
                        f"&reduire={int(options.reduire)}&simple={int(options.simple)}")
        self.env = dict(os.environ, HOME=racine, XDG_CONFIG_HOME=os.path.join(racine, "config"),
                        XDG_DATA_HOME=os.path.join(racine, "data"), XDG_CACHE_HOME=os.path.join(racine, "cache"),
                        **RENDU_DU_PROGRAMME)
        self.jouer = True
        self.programme = NAVIGATEUR

    def ouvrir(self, options):
        pilote = Pilote(NAVIGATEUR, options.pilote, self.env)
        capacites = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": NAVIGATEUR, "args": ["--automation", "--geometry=1240x800"]}}}}
        pilote.session = pilote.requete("POST", "/session", capacites, limite=60)["value"]["sessionId"]
        pilote.commande("POST", "/url", {"url": self.adresse})
        return pilote

    def avant_diffusion(self, morceaux, session_id=None, terminer=False):
        pass

    def fermer(self):
        self.serveur.shutdown()


class Programme:
    """The real kelo-desktop in a throwaway profile, with the stand-in agent installed."""

    def __init__(self, options, racine):
        # The update feed, the publisher's site and the report service point at a closed port.
        self.env, _ = profil_avec_agent(racine, options.agent, {"parcoursTermine": True, "reduireAnimations": options.reduire},
                                        modele="modele-banc")
        self.env.update(KELO_DESKTOP_MAJ_URL="https://127.0.0.1:9/latest.json", KELO_DESKTOP_BASE_URL="http://127.0.0.1:9",
                        KELO_DESKTOP_RAPPORTS_URL="http://127.0.0.1:9")
        self.kelo_home = self.env["KELO_HOME"]
        self.messages = fil(options.messages, options.simple)
        self.cadence = options.cadence
        self.ecrire_scenario([])
        self.programme = options.programme
        self.jouer = False

    def ecrire_scenario(self, morceaux, session_id="s-banc", terminer=False):
        liste = [{"id": "long", "title": TITRE, "preview": "", "started_at": 1765800000,
                  "last_active": 1765800000 + len(self.messages), "message_count": len(self.messages)}]
        scenario = {
            "sessions": {"liste": liste},
            "executions": {"messages": {"long": self.messages}, "session_id": session_id, "horodatage": True,
                           "cadence": self.cadence,
                           "evenements": [{"event": "message.delta", "delta": m} for m in morceaux]},
        }
        if terminer:
            scenario["executions"]["terminal"] = {"event": "run.completed"}
        chemin = os.path.join(self.kelo_home, "factice-scenario.json")
        with open(chemin + ".tmp", "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        os.replace(chemin + ".tmp", chemin)

    def ouvrir(self, options):
        pilote = Pilote(self.programme, options.pilote, self.env)
        pilote.ouvrir()
        attendre(lambda: "Prêt" in pilote.script("return document.body.innerText;"), limite=60, quoi="passerelle prête")
        pilote.script(MESURE + "\nreturn true;")
        return pilote

    def avant_diffusion(self, morceaux, session_id="s-banc", terminer=False):
        self.ecrire_scenario(morceaux, session_id, terminer)

    def fermer(self):
        pass


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--programme", help="the real kelo-desktop (with --agent): measured in the program")
    arguments.add_argument("--agent", help="tests/agent_factice, with --programme")
    arguments.add_argument("--page", default=os.path.join(ICI, "..", "dist-front"), help="the built page, without --programme")
    arguments.add_argument("--pilote", default="/usr/bin/WebKitWebDriver")
    arguments.add_argument("--messages", type=int, default=2000)
    arguments.add_argument("--cadence", type=int, default=850, help="events a second the agent writes, with --programme")
    arguments.add_argument("--reduire", action="store_true", help="with reduced motion")
    arguments.add_argument("--captures", help="folder for screenshots of the home and of the chat")
    arguments.add_argument("--simple", action="store_true", help="answers without Markdown")
    arguments.add_argument("--essais", type=int, default=1, help="sessions, each in a fresh process; with more than one, medians and spreads")
    arguments.add_argument("--taille-formes", type=int, default=200, help="KB of the answer streamed in its two shapes")
    arguments.add_argument("--seulement-formes", action="store_true", help="only the answer in its two shapes (no long thread)")
    arguments.add_argument("--rapide", action="store_true", help="200 messages, one session, nothing judged (checks that the measures run)")
    arguments.add_argument("--detail", action="store_true",
                           help="splits each frame of the two shapes' streams into the page's scripts, a layout forced after them and the rest")
    options = arguments.parse_args()
    if options.rapide:
        options.messages, options.essais, options.taille_formes = 200, 1, 50
    if bool(options.programme) != bool(options.agent):
        arguments.error("--programme and --agent go together")
    if not os.environ.get("DISPLAY"):
        print("no display: run under xvfb-run")
        return 1
    if options.programme:
        sur_bus_prive()

    sessions = []
    for n in range(options.essais):
        racine = tempfile.mkdtemp(prefix="kelo-banc-fil-")
        banc = (Programme if options.programme else Navigateur)(options, racine)
        try:
            sessions.append(une_session(options, banc, n))
        finally:
            banc.fermer()
            shutil.rmtree(racine, ignore_errors=True)

    # Frames over 50 ms anywhere fail the run: the target is none, opening, scrolling and streaming
    # alike. The two shapes of one answer are judged on the last quarter of their stream, where a
    # cost that grows with the text would show, and on scrolling back through them.
    erreur = any("erreur" in m for session in sessions for m in session.values())
    if options.rapide:
        print("mode rapide :", "une mesure a échoué" if erreur else "toutes les mesures prises")
        return 1 if erreur else 0
    echec = erreur or any(m.get("imagesAuDela50", 1) > 0 for session in sessions
                          for cle, m in session.items() if cle not in FORMES and not cle.endswith("_parcourue"))
    echec_formes = erreur or any(session[f].get("dernierQuart", {}).get("imagesAuDela50", 1) > 0
                                 for session in sessions for f in FORMES)
    echec_parcours = erreur or any(session[f"{f}_parcourue"].get("imagesAuDela50", 1) > 0
                                   for session in sessions for f in FORMES)
    if options.essais > 1:
        def resume(nom, valeurs):
            return f"{nom} médiane {statistics.median(valeurs):g} ({min(valeurs):g}–{max(valeurs):g})"

        def ligne(titre, cle, cles, quart=False):
            mesures = [s[cle] for s in sessions if cle in s and "erreur" not in s[cle]]
            if quart:
                mesures = [dict(m, **{f"dernierQuart.{k}": v for k, v in m.get("dernierQuart", {}).items()},
                                **{f"quart{i + 1}.imageMediane": v for i, v in enumerate(m.get("quarts", [])) if v is not None})
                           for m in mesures]
            if mesures:
                cles = [k for k in cles if all(k in m for m in mesures)]
                print(f"{len(mesures)} essais, {titre} :", ", ".join(resume(k, [m[k] for m in mesures]) for k in cles))
        cles = ("diffusionMs", "rattrapageMs", "processeurMs", "imageMax", "imageP99", "imagesAuDela50", "retardMaxCaracteres",
                "latenceMedianeMs", "latenceMaxMs")
        if not options.seulement_formes:
            ligne("ouverture et défilement", "ouverture", ("ouvertureMs", "imageMaxOuverture", "imageMaxDefilement", "imagesAuDela50"))
            ligne("réponse diffusée dans le fil long", "dans_le_fil", cles)
            ligne("réponse diffusée", "flux", cles)
        quart = ("dernierQuart.images", "dernierQuart.imageMediane", "dernierQuart.imageMax", "dernierQuart.imagesAuDela50",
                 *(f"quart{i}.imageMediane" for i in range(1, 5)))
        for forme in FORMES:
            ligne(f"réponse en {forme}", forme, cles + quart, quart=True)
            details = [s[forme]["detail"] for s in sessions if "detail" in s.get(forme, {})]
            if details:
                def par_quart(part):
                    return " / ".join(f"{statistics.median(d[q][part] for d in details):g}"
                                      if all(d[q][part] is not None for d in details) else "–" for q in range(4))
                print(f"{len(details)} essais, réponse en {forme}, médianes par quart (ms) : image {par_quart('image')}, "
                      f"scripts {par_quart('scripts')}, mise en page {par_quart('miseEnPage')}, reste {par_quart('reste')}")
            ligne(f"réponse en {forme} parcourue vers le haut", f"{forme}_parcourue",
                  ("defilementMs", "imageMax", "imageP99", "imagesAuDela50"))
    if not options.seulement_formes:
        print("objectif (aucune image au-delà de 50 ms) :", "manqué" if echec else "atteint")
    print("objectif des deux formes (aucune image au-delà de 50 ms dans le dernier quart) :",
          "manqué" if echec_formes else "atteint")
    print("objectif des deux réponses parcourues (aucune image au-delà de 50 ms) :",
          "manqué" if echec_parcours else "atteint")
    return 1 if echec_formes or echec_parcours or (echec and not options.seulement_formes) else 0


def mesurer(pilote, code, *arguments):
    """An asynchronous measure, given longer than the driver's usual limit."""
    reponse = pilote.requete("POST", f"/session/{pilote.session}/execute/async",
                             {"script": code, "args": list(arguments)}, limite=200)
    return reponse["value"]


def mesurer_processeur(pilote, programme, code, *arguments):
    """A measure and the processor time its program and WebKit processes used meanwhile, which
    other work on the machine changes less than the frames' lengths."""
    pids = descendants(pilote.processus.pid)
    avant = temps_cpu(pids, programme)
    resultat = mesurer(pilote, code, *arguments)
    if isinstance(resultat, dict):
        resultat["processeurMs"] = round(1000 * (temps_cpu(pids, programme) - avant))
    return resultat


# The two shapes of one answer, a sentence a line: one paragraph of single-newline lines, and
# blank-line paragraphs. Their order alternates from one session to the next, so that a load
# that comes and goes on the machine falls on both alike.
FORMES = ("lignes", "paragraphes")


def formes_de_la_session(n):
    return FORMES if n % 2 == 0 else FORMES[::-1]


def une_session(options, banc, n):
    pilote = banc.ouvrir(options)
    try:
        pilote.commande("POST", "/timeouts", {"script": 180000})
        attendre(lambda: pilote.script("return !!document.querySelector('.conv-item')"), quoi="liste des conversations")
        capturer(pilote, options.captures if n == 0 else None, "accueil.png")
        if options.detail:
            pilote.script("return window.__banc.suivreDetail();")
        diffuser = ("const fini = arguments[arguments.length - 1]; window.__banc.diffuser(arguments[0])"
                    ".then(fini, e => fini({ erreur: String(e) }));")
        mesures = {}
        if not options.seulement_formes:
            ouverture = mesurer(pilote, "const fini = arguments[arguments.length - 1]; window.__banc.ouvrirEtDefiler(arguments[0], arguments[1])"
                                ".then(fini, e => fini({ erreur: String(e) }));",
                                TITRE, options.messages)
            print("fil de", options.messages, "messages :", json.dumps(ouverture, ensure_ascii=False), flush=True)
            banc.avant_diffusion(pilote.script("return window.__banc.morceauxReponse();"))
            # First in the long thread just scrolled (all its messages drawn), then in a new conversation.
            dans_le_fil = mesurer_processeur(pilote, banc.programme, diffuser, {"jouer": banc.jouer, "dansLeFil": True})
            print("réponse diffusée dans le fil long :", json.dumps(dans_le_fil, ensure_ascii=False), flush=True)
            flux = mesurer_processeur(pilote, banc.programme, diffuser, {"jouer": banc.jouer, "dansLeFil": False})
            print("réponse diffusée :", json.dumps(flux, ensure_ascii=False), flush=True)
            mesures.update(ouverture=ouverture, dans_le_fil=dans_le_fil, flux=flux)
        # Each shape in a conversation of its own, the run ended once the answer is written.
        for forme in formes_de_la_session(n):
            reponse = {"forme": forme, "taille": options.taille_formes * 1024}
            banc.avant_diffusion(pilote.script("return window.__banc.morceauxReponse(arguments[0]);", reponse),
                                 f"s-banc-{forme}", terminer=True)
            mesure = mesurer_processeur(pilote, banc.programme, diffuser,
                                        {"jouer": banc.jouer, "dansLeFil": False, "limite": 150000, **reponse})
            print(f"réponse en {forme} :", json.dumps(mesure, ensure_ascii=False), flush=True)
            mesures[forme] = mesure
            retour = mesurer(pilote, "const fini = arguments[arguments.length - 1]; window.__banc.defilerReponse()"
                             ".then(fini, e => fini({ erreur: String(e) }));")
            print(f"réponse en {forme} parcourue vers le haut :", json.dumps(retour, ensure_ascii=False), flush=True)
            mesures[f"{forme}_parcourue"] = retour
        pilote.script("document.querySelector('.fil').scrollTop = 1e9; return true;")
        capturer(pilote, options.captures if n == 0 else None, "conversation.png")
        return mesures
    finally:
        pilote.arreter()


if __name__ == "__main__":
    sys.exit(main())
