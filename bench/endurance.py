#!/usr/bin/env python3
"""Memory under use: the program answering streamed Markdown against the stand-in agent, beside a
bare WebKitGTK window with the program's engine settings (bench/endurance-fenetre.py, a static
page), and beside other builds of the program with --ancien (repeated), all running at once in the
same Xvfb screen and D-Bus session, every figure sampled at the same moments.

WebKitGTK has no call that makes a web process collect: before each sample the page asks for a
collection, by reporting 384 MB of array buffers of 1 MB that it never touches and drops at once,
which makes the engine's next collection a full one. Every program is also sent SIGUSR2, on which
under --automatisation the shell gives its freed heap back to the system (malloc_trim); the bare
window does the same and runs the same script in its page. The page is then the lowest of its
readings over the three seconds that follow.
Figures, in MB:
  coquille the program's own process, its anonymous resident memory (heap, stacks) after the
           signal; `brut` the same just before it
  page     the web process's anonymous resident memory after the collection (its shared
           libraries left out); beside it its whole resident memory (RSS) and its proportional
           share (PSS, /proc/PID/smaps_rollup) at the same reading, the measures that count the
           engine's libraries too
  tas C    the shell's C heap after the signal, what is allocated (and what is free but kept), as
           the program writes it under --automatisation (a build that does not write it: –);
           the rest of `coquille` is the engine's own allocator, stacks and the shell's
           JavaScript heap
  tas principal  the web process's main C heap ([heap] in its maps, glibc's brk area) at the
           same reading as `page`, part of it: what a block freed between live ones keeps
  tas JS   the page's JavaScript heap after the collection (the lowest size the engine's JSC_logGC
           lines give it during the sample)
  nœuds    the elements of the page's document
The bare window's own process is given as its shell.

Modes:
  (default) --reponses 100: one conversation, N answers of 5–20 KB streamed one after another,
           a sample before them and every --echantillon answers; the target is the shell within
           2 MB of its first sample after the N answers.
  --longue: an hour of use: --repos seconds alone (600), then --active seconds (2400) with a
           message every 20 s answered with 5–20 KB, another conversation (the agent's three
           already hold eight such exchanges each, more than a thread shows) opened or the pages
           walked every 90 s, a sample every 20 s; the slopes (MB/h) of the second half of the
           hour (t from (repos + active) / 2), each with its standard error, and beside them the
           whole run's: the target is no second-half slope of a program's shell or page (anonymous,
           RSS or PSS) above the bare window's beyond twice their combined errors.
  --lentille N: the Lentille page visited N times (a second on it, then back to the
           conversation), a sample before the visits and every --echantillon visits; the target is
           the web process's main heap within 2 MB of its first sample after the N visits.
  --pause S: after the last answer of the default mode, S seconds with nothing sent, then one
           more sample: what the shell's allocators give back once it is idle.
  --ailleurs: then one more sample with another, short conversation open: what the page keeps of
           the thread it no longer shows.
  --rapide: three answers then three visits of the Lentille page, nothing judged (checks that
           the measures run).

Run through bench/endurance.sh.
"""
import argparse
import json
import math
import os
import random
import re
import shutil
import signal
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
from essai import arreter_processus  # noqa: E402
from shell_e2e import Pilote, attendre, sur_bus_prive  # noqa: E402
from fenetre_e2e import profil_avec_agent  # noqa: E402

FENETRE = {"x": 0, "y": 0, "width": 1240, "height": 800}
WEB = "WebKitWebProces"
SESSION = "s-endurance"
# Each collection of a JavaScript heap logs the heap's size after it. (Making every collection a
# full one, JSC_useGenerationalGC=false, reaches the shell's own heap too, whose collector then
# spins within some twenty answers given back to back.)
MOTEUR = {"JSC_logGC": "1"}
# Makes the page's heap collect: memory reported outside the heap (array buffers, whose pages
# are never touched) past the engine's limit asks for a collection.
# Each is dropped at once, so that the heap the collection leaves holds at most one.
COLLECTE = """
let n = 0;
for (let i = 0; i < 384; i += 1) n += new ArrayBuffer(1 << 20).byteLength;
return n > 0;
"""
# Conversations the agent already has, opened in turn by the long mode.
AUTRES = [{"id": f"c-{i}", "title": f"Conversation {i}", "preview": "", "started_at": 1765800000 + i,
           "last_active": 1765800000 + i, "message_count": 4} for i in range(1, 4)]


def charge():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def statut(pid):
    """VmRSS and RssAnon of `pid` in KB."""
    valeurs = {}
    with open(f"/proc/{pid}/status") as f:
        for ligne in f:
            cle, _, reste = ligne.partition(":")
            if cle in ("VmRSS", "RssAnon"):
                valeurs[cle] = int(reste.split()[0])
    return valeurs


def pss(pid):
    """The proportional resident memory of `pid` in KB."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for ligne in f:
            if ligne.startswith("Pss:"):
                return int(ligne.split()[1])
    return 0


def tas_principal(pid):
    """The anonymous KB of a process's [heap] mapping."""
    dedans = False
    total = 0
    with open(f"/proc/{pid}/smaps") as f:
        for ligne in f:
            if CARTE.match(ligne):
                dedans = ligne.rstrip().endswith(" [heap]")
            elif dedans and ligne.startswith("Anonymous:"):
                total += int(ligne.split()[1])
    return total


CARTE = re.compile(r"^[0-9a-f]+-[0-9a-f]+ ")


def lecture_web(pid):
    """RssAnon, VmRSS, PSS and the main heap of a web process at one moment, in KB."""
    valeurs = statut(pid)
    return {"anon": valeurs["RssAnon"], "rss": valeurs["VmRSS"], "pss": pss(pid), "principal": tas_principal(pid)}


def nom_processus(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def etat_processus(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "Z"


def texte_reponse(k, taille):
    """An answer of about `taille` characters of mixed Markdown, different for each k, ending on
    a line that says which it is."""
    hasard = random.Random(k)
    morceaux = [f"## Réponse {k}\n\n"]
    longueur = 0
    i = 0
    while longueur < taille:
        i += 1
        forme = hasard.randrange(6)
        if forme == 0:
            bloc = f"### Partie {i}\n\n"
        elif forme == 1:
            bloc = "".join(f"- point {i}.{j} avec **gras** et `code {j}`\n" for j in range(hasard.randrange(2, 6))) + "\n"
        elif forme == 2:
            bloc = "```\n" + "".join(f"ligne_{i}_{j} = calcul({j}, {k})\n" for j in range(hasard.randrange(2, 8))) + "```\n\n"
        elif forme == 3:
            bloc = f"Voir [la page {i}](https://exemple.fr/{k}/{i}) et *l’italique* de la phrase {i}.\n\n"
        else:
            bloc = " ".join(f"Phrase {i}.{j} de la réponse {k}, des mots qui font un paragraphe." for j in range(hasard.randrange(2, 7))) + "\n\n"
        morceaux.append(bloc)
        longueur += len(bloc)
    morceaux.append(f"Fin de la réponse {k}.")
    return "".join(morceaux)


def taille_reponse(k):
    """5 to 20 KB, spread over the answers."""
    return (5 + (k * 7) % 16) * 1024


def deltas(texte, taille=24):
    return [texte[i:i + taille] for i in range(0, len(texte), taille)]


def messages_autres(pleines):
    """The history of each conversation of AUTRES: four short messages, or with `pleines` eight
    exchanges answered as the bench answers, more than a thread shows, so that opening one shows
    as much as it ever will and the hour's slope measures use, not threads filling up."""
    messages = {}
    for rang, c in enumerate(AUTRES, start=1):
        if pleines:
            suite = []
            for j in range(8):
                k = -(100 * rang + j)
                suite.append({"role": "user", "content": f"Question {j} de la {c['title']}.", "timestamp": 1765800000 + 2 * j})
                suite.append({"role": "assistant", "content": texte_reponse(k, taille_reponse(k)),
                              "timestamp": 1765800001 + 2 * j})
        else:
            suite = [{"role": "user" if j % 2 == 0 else "assistant",
                      "content": f"Message {j} de la {c['title']}, avec **du gras**.",
                      "timestamp": 1765800000 + j} for j in range(4)]
        messages[c["id"]] = suite
    return messages


# Sends a request from the composer of the conversation shown (a new one first with `nouvelle`).
ENVOYER = """
const [texte, nouvelle] = arguments;
if (nouvelle) document.querySelector('.laterale .nav-item').click();
const zone = document.querySelector('textarea[aria-label="Votre demande"]');
if (!zone || zone.disabled) return false;
Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(zone, texte);
zone.dispatchEvent(new Event('input', { bubbles: true }));
setTimeout(() => zone.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })), 50);
return true;
"""

# Resolves once the last answer shown ends on `Fin de la réponse k.` and is no longer being written.
ATTENDRE_FIN = """
const [k, limite, fini] = arguments;
const marque = `Fin de la réponse ${k}.`;
const plat = (t) => (t ?? '').replace(/[\\u202f\\u00a0]/g, ' ');
const fin = Date.now() + limite;
const voir = () => {
  const dernier = [...document.querySelectorAll('.msg-kelo .texte-riche')].at(-1);
  if (dernier && plat(dernier.textContent).trimEnd().endsWith(marque) && !document.querySelector('.curseur-ecriture')) fini(true);
  else if (Date.now() > fin) fini(plat(dernier?.textContent ?? '').slice(-80));
  else setTimeout(voir, 100);
};
voir();
"""

# Opens another conversation than the one shown: the `rang`-th of the others by title, so that
# the turns go round all of them whatever order the list keeps them in.
AUTRE_CONVERSATION = """
const [rang] = arguments;
const autres = [...document.querySelectorAll('.conv-item')].filter((b) => b.getAttribute('aria-current') !== 'true')
  .sort((a, b) => a.textContent.localeCompare(b.textContent));
if (!autres.length) return false;
autres[rang % autres.length].click();
return true;
"""
# The conversation shown, its history read back: a user reads it before answering, and the
# composer sends nothing while it is read.
CONVERSATION_LUE = """
return !!document.querySelector('textarea[aria-label="Votre demande"]') && !document.querySelector('[aria-busy="true"]');
"""
# Opens the first conversation of the list other than the one shown.
AILLEURS = """
const autre = [...document.querySelectorAll('.conv-item')].find((b) => b.getAttribute('aria-current') !== 'true');
if (!autre) return false;
autre.click();
return true;
"""
PAGES = """
const fini = arguments[arguments.length - 1];
const pages = [...document.querySelectorAll('.laterale .nav .nav-item')].slice(1);
let i = 0;
const suivante = () => {
  if (i < pages.length) { pages[i].click(); i += 1; setTimeout(suivante, 1000); return; }
  document.querySelector('.conv-item')?.click();
  setTimeout(() => fini(pages.length), 500);
};
suivante();
"""

# A second on the Lentille page, then back to the conversation.
LENTILLE = """
const fini = arguments[arguments.length - 1];
[...document.querySelectorAll('.laterale .nav .nav-item')].find((b) => b.textContent.trim() === 'Lentille').click();
setTimeout(() => {
  document.querySelector('.conv-item')?.click();
  setTimeout(() => fini(true), 500);
}, 1000);
"""


class Programme:
    """kelo-desktop in a throwaway profile with the stand-in agent, driven through WebDriver."""

    def __init__(self, nom, programme, options, racine):
        self.nom = nom
        self.programme = os.path.abspath(programme)
        self.options = options
        self.env, _ = profil_avec_agent(racine, options.agent, {"parcoursTermine": True, "reduireAnimations": False},
                                        modele="modele-banc")
        self.env.update(KELO_DESKTOP_MAJ_URL="https://127.0.0.1:9/latest.json", KELO_DESKTOP_BASE_URL="http://127.0.0.1:9",
                        KELO_DESKTOP_RAPPORTS_URL="http://127.0.0.1:9", **MOTEUR)
        self.kelo_home = self.env["KELO_HOME"]
        self.messages_autres = messages_autres(options.longue)
        self.autres = [dict(c, message_count=len(self.messages_autres[c["id"]])) for c in AUTRES]
        self.journal = os.path.join(racine, "sortie.txt")
        self.ecrire_scenario(0)
        self.sortie = open(self.journal, "wb")
        self.pilote = Pilote(self.programme, options.pilote, self.env, sortie=self.sortie)
        try:
            self.pilote.ouvrir()
            self.pilote.commande("POST", "/window/rect", FENETRE)
            self.pilote.commande("POST", "/timeouts", {"script": 300000})
            attendre(lambda: "Prêt" in self.pilote.script("return document.body.innerText;"), limite=90,
                     quoi=f"{nom} : passerelle prête")
            attendre(lambda: self.pilote.script("return !!document.querySelector('.conv-item')"), limite=60,
                     quoi=f"{nom} : conversations")
            self.coquille = self.trouver(os.path.basename(self.programme)[:15])
        except BaseException:
            self.arreter()
            raise
        self.reponses = 0
        self.nouvelle = True

    def executer(self, code, *arguments, asynchrone=False):
        """A script in the page, waited for as long as the driver's own limit for scripts: a
        shell busy with a backlog of events answers the driver late."""
        chemin = f"/session/{self.pilote.session}/execute/{'async' if asynchrone else 'sync'}"
        valeur = self.pilote.requete("POST", chemin, {"script": code, "args": list(arguments)}, limite=320).get("value")
        if isinstance(valeur, dict) and "error" in valeur:
            raise RuntimeError(f"{self.nom} : {valeur['error']}: {valeur.get('message')}")
        return valeur

    def trouver(self, nom):
        pids = [p for p in descendants(self.pilote.processus.pid) if nom_processus(p) == nom]
        if not pids:
            raise RuntimeError(f"{self.nom} : pas de processus {nom}")
        return pids[0]

    def web(self):
        return self.trouver(WEB)

    def ecrire_scenario(self, k):
        texte = texte_reponse(k, taille_reponse(k))
        scenario = {
            "sessions": {"liste": self.autres},
            "executions": {"messages": self.messages_autres, "session_id": SESSION, "retenir": True,
                           "cadence": self.options.cadence,
                           "evenements": [{"event": "message.delta", "delta": d} for d in deltas(texte)],
                           "terminal": {"event": "run.completed", "output": texte}},
        }
        chemin = os.path.join(self.kelo_home, "factice-scenario.json")
        with open(chemin + ".tmp", "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        os.replace(chemin + ".tmp", chemin)

    def repondre(self):
        """One message sent, its answer streamed to the end."""
        self.reponses += 1
        k = self.reponses
        self.ecrire_scenario(k)
        attendre(lambda: self.executer(ENVOYER, f"Question {k} : écris la suite.", self.nouvelle), limite=60,
                 quoi=f"{self.nom} : zone de saisie")
        self.nouvelle = False
        resultat = self.executer(ATTENDRE_FIN, k, 240000, asynchrone=True)
        if resultat is not True:
            raise RuntimeError(f"{self.nom} : réponse {k} incomplète, fin affichée « {resultat} »")

    def autre_conversation(self, rang):
        self.executer(AUTRE_CONVERSATION, rang)
        attendre(lambda: self.executer(CONVERSATION_LUE), limite=60, quoi=f"{self.nom} : conversation ouverte")

    def ailleurs(self):
        if not self.executer(AILLEURS):
            raise RuntimeError(f"{self.nom} : pas d’autre conversation dans la liste")
        self.nouvelle = True
        attendre(lambda: self.executer("return !document.querySelector('.msg-kelo .curseur-ecriture') && "
                                       "document.querySelectorAll('.msg-kelo').length <= 2"),
                 limite=60, quoi=f"{self.nom} : autre conversation ouverte")

    def parcourir(self):
        self.executer(PAGES, asynchrone=True)
        attendre(lambda: self.executer(CONVERSATION_LUE), limite=60, quoi=f"{self.nom} : retour à la conversation")

    def visiter_lentille(self):
        self.executer(LENTILLE, asynchrone=True)
        attendre(lambda: self.executer(CONVERSATION_LUE), limite=60, quoi=f"{self.nom} : retour à la conversation")

    def noeuds(self):
        return self.executer("return document.getElementsByTagName('*').length;")

    def collecter(self):
        os.kill(self.coquille, signal.SIGUSR2)
        self.executer(COLLECTE)

    def tas_js(self, depuis):
        """The page's JavaScript heap after the last full collection logged since `depuis`
        (bytes of the journal), in MB, or None."""
        with open(self.journal, "rb") as f:
            f.seek(depuis)
            texte = f.read().decode("utf-8", "replace")
        return dernier_tas(texte)

    def tas_c(self, depuis):
        """The C heap the shell wrote on its last signal since `depuis`: (in use, free) in MB."""
        with open(self.journal, "rb") as f:
            f.seek(depuis)
            lignes = TAS_C.findall(f.read().decode("utf-8", "replace"))
        return (int(lignes[-1][0]) / 1048576, int(lignes[-1][1]) / 1048576) if lignes else None

    def position_journal(self):
        self.sortie.flush()
        return os.path.getsize(self.journal)

    def arreter(self):
        restants = [p for p in descendants(self.pilote.processus.pid) if p != self.pilote.processus.pid]
        self.pilote.arreter()
        # A program the driver could not close (its page stuck in a script) goes by its id, then
        # the agent it started.
        for signal_fin in (signal.SIGTERM, signal.SIGKILL):
            vivants = []
            for pid in restants:
                try:
                    os.kill(pid, signal_fin)
                    vivants.append(pid)
                except ProcessLookupError:
                    pass
            fin = time.monotonic() + 10
            while vivants and time.monotonic() < fin:
                vivants = [p for p in vivants if os.path.exists(f"/proc/{p}") and "Z" not in etat_processus(p)]
                time.sleep(0.2)
            restants = vivants
        self.sortie.close()


# "[GC<0x…>: START … => 2406kb, p=20.7ms (max 27.0ms), cycle 70.4ms END]": a heap's size once a
# collection ended. The shell's own heaps log too: the page's is the largest.
TAS_C = re.compile(r"kelo-desktop: tas C (\d+) (\d+)")
FIN_COLLECTION = re.compile(r"\[GC<(0x[0-9a-f]+)>: (?:(?!\[GC<0x).)*?=> ([\d.]+)kb, p=[^\]]*END\]", re.S)


def dernier_tas(texte):
    # The lowest size of each heap since the sample began: a collection that ran while the
    # array buffers were still counted gives a figure hundreds of MB above the level.
    plus_bas = {}
    for tas, taille in FIN_COLLECTION.findall(texte):
        plus_bas[tas] = min(float(taille), plus_bas.get(tas, math.inf))
    return max(plus_bas.values()) / 1024 if plus_bas else None


class FenetreNue:
    """The anchor: the bare window showing a static page, what the engine itself keeps and how
    its figures move when nothing happens."""

    def __init__(self, options, racine):
        self.nom = "fenêtre nue"
        adresse = "data:text/html;charset=utf-8,<!doctype html><title>Fenêtre nue</title><p>Fenêtre nue</p>"
        env = dict(os.environ, HOME=racine, XDG_CONFIG_HOME=os.path.join(racine, "config"),
                   XDG_DATA_HOME=os.path.join(racine, "data"), XDG_CACHE_HOME=os.path.join(racine, "cache"), **MOTEUR)
        self.journal = os.path.join(racine, "nue.txt")
        self.sortie = open(self.journal, "wb")
        self.processus = subprocess.Popen([sys.executable, os.path.join(ICI, "endurance-fenetre.py"), adresse,
                                           f"(() => {{ {COLLECTE} }})();"], env=env,
                                          stdout=subprocess.PIPE, stderr=self.sortie, text=True)
        if self.processus.stdout.readline().strip() != "prête":
            raise RuntimeError("la fenêtre nue n’a pas chargé sa page")
        self.coquille = self.processus.pid

    def web(self):
        pids = [p for p in descendants(self.processus.pid) if nom_processus(p) == WEB]
        if not pids:
            raise RuntimeError("fenêtre nue : pas de processus web")
        return pids[0]

    def noeuds(self):
        return None

    def tas_c(self, depuis):
        return None

    def collecter(self):
        # Its SIGUSR2 also runs COLLECTE in its page.
        os.kill(self.coquille, signal.SIGUSR2)

    def tas_js(self, depuis):
        with open(self.journal, "rb") as f:
            f.seek(depuis)
            return dernier_tas(f.read().decode("utf-8", "replace"))

    def position_journal(self):
        self.sortie.flush()
        return os.path.getsize(self.journal)

    def arreter(self):
        arreter_processus(self.processus)
        self.sortie.close()


def niveau(lire, lectures=7, pas=0.5, cle="anon"):
    """The reading of `lire()` (a dict of KB) whose `cle` is the lowest of `lectures` readings,
    `pas` s apart: with a collection every second, the level just after one."""
    valeurs = [lire()]
    for _ in range(lectures - 1):
        time.sleep(pas)
        valeurs.append(lire())
    return min(valeurs, key=lambda v: v[cle])


def echantillon(sujets):
    """One sample of every subject at the same moment, each after its collection."""
    brut = {s.nom: statut(s.coquille)["RssAnon"] for s in sujets}
    positions = {s.nom: s.position_journal() for s in sujets}
    resultats = {}
    fils = []

    def lire(s):
        s.collecter()
        web = s.web()
        page = niveau(lambda: lecture_web(web))
        resultats[s.nom] = {"brut": brut[s.nom] / 1024, "coquille": statut(s.coquille)["RssAnon"] / 1024,
                            "page": page["anon"] / 1024, "rss": page["rss"] / 1024, "pss": page["pss"] / 1024,
                            "principal": page["principal"] / 1024,
                            "tas": s.tas_js(positions[s.nom]), "noeuds": s.noeuds()}
        tas_c = s.tas_c(positions[s.nom])
        resultats[s.nom]["tas C"] = tas_c[0] if tas_c else None
        resultats[s.nom]["tas C libre"] = tas_c[1] if tas_c else None
    for s in sujets:
        fil = threading.Thread(target=lire, args=(s,))
        fil.start()
        fils.append(fil)
    for fil in fils:
        fil.join()
    return resultats


def ligne_echantillon(etiquette, resultats, sujets):
    morceaux = [etiquette]
    for s in sujets:
        r = resultats[s.nom]
        tas = f"{r['tas']:5.1f}" if r["tas"] is not None else "    –"
        noeuds = f" nœuds {r['noeuds']:4d}" if r["noeuds"] is not None else ""
        tas_c = f" tas C {r['tas C']:5.1f} (libre {r['tas C libre']:4.1f})" if r["tas C"] is not None else ""
        morceaux.append(f"{s.nom} : coquille {r['coquille']:6.1f} (brut {r['brut']:6.1f}){tas_c} page {r['page']:6.1f} "
                        f"(RSS {r['rss']:6.1f} PSS {r['pss']:6.1f} tas principal {r['principal']:5.1f}) tas JS {tas}{noeuds}")
    morceaux.append(f"charge {charge()}")
    print(" | ".join(morceaux), flush=True)


def en_parallele(travail, sujets):
    """`travail(s)` for every program at once; the first error is raised once all are done."""
    erreurs = []

    def faire(s):
        try:
            travail(s)
        except Exception as erreur:  # noqa: BLE001
            erreurs.append(erreur)
    fils = [threading.Thread(target=faire, args=(s,)) for s in sujets]
    for fil in fils:
        fil.start()
    for fil in fils:
        fil.join()
    if erreurs:
        raise erreurs[0]


def pente(points):
    """Least-squares slope of (x, y) points and its standard error."""
    n = len(points)
    mx = statistics.fmean(x for x, _ in points)
    my = statistics.fmean(y for _, y in points)
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if n < 3 or sxx == 0:
        return 0.0, math.inf
    b = sum((x - mx) * (y - my) for x, y in points) / sxx
    a = my - b * mx
    residus = sum((y - a - b * x) ** 2 for x, y in points)
    return b, math.sqrt(residus / (n - 2) / sxx)


def repeter(action, fois, quoi, options, programmes, sujets):
    """`action(p)` `fois` times in every program at once, a sample before and every
    --echantillon times: the samples, as (times done, results)."""
    serie = []
    resultats = echantillon(sujets)
    serie.append((0, resultats))
    ligne_echantillon(f"{quoi} {0:4d}", resultats, sujets)
    fait = 0
    while fait < fois:
        lot = min(options.echantillon, fois - fait)
        for _ in range(lot):
            en_parallele(action, programmes)
        fait += lot
        resultats = echantillon(sujets)
        serie.append((fait, resultats))
        ligne_echantillon(f"{quoi} {fait:4d}", resultats, sujets)
    return serie


def bilan(serie, sujets, figures, unite):
    """For each subject and figure of `repeter`'s samples: first, last, change and slope per `unite`."""
    for s in sujets:
        premier, dernier = serie[0][1][s.nom], serie[-1][1][s.nom]
        for cle, titre in figures:
            if premier[cle] is None or dernier[cle] is None:
                continue
            b, e = pente([(n, r[s.nom][cle]) for n, r in serie])
            print(f"{s.nom:<20} {titre:<15} début {premier[cle]:6.1f} Mo  fin {dernier[cle]:6.1f} Mo  "
                  f"écart {dernier[cle] - premier[cle]:+6.1f} Mo  pente {b * 1024:+7.1f} ko/{unite} (± {e * 1024:.1f})")


def mode_reponses(options, programmes, sujets):
    debut = time.monotonic()
    serie = repeter(lambda p: p.repondre(), options.reponses, "réponses", options, programmes, sujets)
    fait = options.reponses
    print(f"{options.reponses} réponses en {time.monotonic() - debut:.0f} s")
    if options.pause:
        time.sleep(options.pause)
        resultats = echantillon(sujets)
        ligne_echantillon(f"réponses {fait:4d} après {options.pause:.0f} s sans rien", resultats, sujets)
    if options.ailleurs:
        en_parallele(lambda p: p.ailleurs(), programmes)
        resultats = echantillon(sujets)
        ligne_echantillon(f"réponses {fait:4d} puis une autre conversation ouverte", resultats, sujets)
    if options.rapide:
        return True
    bilan(serie, sujets, (("coquille", "coquille"), ("brut", "coquille brute"), ("tas C", "tas C"), ("page", "page"),
                          ("rss", "page RSS"), ("pss", "page PSS"), ("tas", "tas JS")), "réponse")
    premier, dernier = serie[0][1][programmes[0].nom], serie[-1][1][programmes[0].nom]
    atteint = abs(dernier["coquille"] - premier["coquille"]) <= 2
    print(f"objectif (coquille de {programmes[0].nom} à 2 Mo au plus de son début après {options.reponses} réponses) : "
          f"{'atteint' if atteint else 'manqué'}")
    return atteint


def mode_lentille(options, programmes, sujets):
    # The canvases are drawn in a conversation first, as a user reaches the page.
    for p in programmes:
        p.repondre()
    debut = time.monotonic()
    serie = repeter(lambda p: p.visiter_lentille(), options.lentille, "visites", options, programmes, sujets)
    print(f"{options.lentille} visites de la Lentille en {time.monotonic() - debut:.0f} s")
    if options.rapide:
        return True
    bilan(serie, sujets, (("page", "page"), ("principal", "tas principal"), ("pss", "page PSS"), ("tas", "tas JS")), "visite")
    premier, dernier = serie[0][1][programmes[0].nom], serie[-1][1][programmes[0].nom]
    atteint = abs(dernier["principal"] - premier["principal"]) <= 2
    print(f"objectif (tas principal de la page de {programmes[0].nom} à 2 Mo au plus de son début après "
          f"{options.lentille} visites) : {'atteint' if atteint else 'manqué'}")
    return atteint


# The figures of the long mode; those of the shell and of the web process are judged.
FIGURES_LONGUES = (("coquille", "coquille"), ("page", "page"), ("rss", "page RSS"), ("pss", "page PSS"), ("tas C", "tas C"),
                   ("tas", "tas JS"), ("principal", "tas principal"))
FIGURES_JUGEES = FIGURES_LONGUES[:4]


def mode_long(options, programmes, sujets):
    serie = []
    debut = time.monotonic()
    total = options.repos + options.active
    prochain = 0.0
    action = 0
    while True:
        t = time.monotonic() - debut
        if t >= total:
            break
        if t < prochain:
            time.sleep(prochain - t)
            continue
        resultats = echantillon(sujets)
        t = time.monotonic() - debut
        serie.append((t, resultats))
        ligne_echantillon(f"t {t:6.0f} s réponses {programmes[0].reponses:4d}", resultats, sujets)
        if t >= options.repos:
            # Every 90 s of the active part, another conversation or the pages, in turn.
            if int((t - options.repos) // 90) > action:
                action += 1
                if action % 2:
                    en_parallele(lambda p: p.autre_conversation(action // 2), programmes)
                else:
                    en_parallele(lambda p: p.parcourir(), programmes)
            en_parallele(lambda p: p.repondre(), programmes)
        prochain += 20
    print(f"{len(serie)} échantillons en {time.monotonic() - debut:.0f} s, "
          f"{programmes[0].reponses} réponses, {action} changements de conversation ou de page")
    # The figure is the slope of the second half of the hour, once the page has settled;
    # the whole run's is given beside it.
    milieu = total / 2
    seconde = [(t, r) for t, r in serie if t >= milieu]
    if len(seconde) < 3:
        print("trop peu d’échantillons dans la seconde moitié pour une pente")
        return options.rapide
    print(f"seconde moitié : t ≥ {milieu:.0f} s, {len(seconde)} échantillons sur {len(serie)}")
    pentes = {}
    for s in sujets:
        for cle, titre in FIGURES_LONGUES:
            points = [(t / 3600, r[s.nom][cle]) for t, r in seconde if r[s.nom][cle] is not None]
            tous = [(t / 3600, r[s.nom][cle]) for t, r in serie if r[s.nom][cle] is not None]
            if len(points) < 3:
                continue
            b, e = pente(points)
            bt, et = pente(tous)
            pentes[(s.nom, cle)] = (b, e)
            valeurs = [y for _, y in points]
            print(f"{s.nom:<20} {titre:<13} seconde moitié : début {valeurs[0]:6.1f} Mo  fin {valeurs[-1]:6.1f} Mo  "
                  f"({min(valeurs):.1f}–{max(valeurs):.1f})  pente {b:+6.1f} Mo/h (± {e:.1f})  |  toute la durée : "
                  f"début {tous[0][1]:6.1f} Mo  pente {bt:+6.1f} Mo/h (± {et:.1f})")
    if options.rapide:
        return True
    atteint = True
    for s in programmes:
        for cle, titre in FIGURES_JUGEES:
            b, e = pentes[(s.nom, cle)]
            bn, en = pentes[(sujets[-1].nom, cle)]
            au_dela = b - bn > 2 * math.sqrt(e ** 2 + en ** 2)
            print(f"{s.nom:<20} {titre:<13} pente de la seconde moitié moins celle de la fenêtre nue : {b - bn:+6.1f} Mo/h "
                  f"(bruit ± {2 * math.sqrt(e ** 2 + en ** 2):.1f}) {'au-delà' if au_dela else 'dans le bruit'}")
            if s is programmes[0] and au_dela:
                atteint = False
    print(f"objectif (aucune pente de {programmes[0].nom} au-dessus de celle de la fenêtre nue au-delà du bruit) : "
          f"{'atteint' if atteint else 'manqué'}")
    return atteint


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--programme", required=True)
    arguments.add_argument("--agent", required=True, help="tests/agent_factice")
    arguments.add_argument("--ancien", action="append", default=[],
                           help="another build of the program, run beside it (repeat for more: ancien, ancien-2…)")
    arguments.add_argument("--pilote", default="/usr/bin/WebKitWebDriver")
    arguments.add_argument("--reponses", type=int, default=100)
    arguments.add_argument("--echantillon", type=int, default=10, help="answers between two samples")
    arguments.add_argument("--pause", type=float, default=0, help="seconds idle before a last sample")
    arguments.add_argument("--ailleurs", action="store_true", help="a last sample with another conversation open")
    arguments.add_argument("--cadence", type=int, default=200, help="events a second the agent writes")
    arguments.add_argument("--longue", action="store_true", help="an hour of use (see --repos and --active)")
    arguments.add_argument("--repos", type=float, default=600)
    arguments.add_argument("--active", type=float, default=2400)
    arguments.add_argument("--lentille", type=int, default=0, help="visits of the Lentille page instead of answers")
    arguments.add_argument("--rapide", action="store_true", help="three answers and three visits, nothing judged")
    options = arguments.parse_args()
    if options.rapide:
        options.reponses, options.echantillon, options.repos, options.active = 3, 3, 20, 40
        options.lentille = min(options.lentille, 3)
    if not os.environ.get("DISPLAY"):
        print("no display: run under xvfb-run")
        return 1
    sur_bus_prive()

    print(f"charge au début {charge()}, {os.cpu_count()} processeurs", flush=True)
    racine = tempfile.mkdtemp(prefix="kelo-banc-endurance-")
    sujets = []
    try:
        sujets.append(Programme("kelo-desktop", options.programme, options, os.path.join(racine, "nouveau")))
        for i, ancien in enumerate(options.ancien):
            nom = "ancien" if i == 0 else f"ancien-{i + 1}"
            sujets.append(Programme(nom, ancien, options, os.path.join(racine, nom)))
        programmes = list(sujets)
        # The anchor last: the judgements read it there.
        sujets.append(FenetreNue(options, racine))
        mode = mode_long if options.longue else mode_lentille if options.lentille else mode_reponses
        atteint = mode(options, programmes, sujets)
        if options.rapide and mode is mode_reponses:
            # The visits' measures run too.
            options.lentille = 3
            mode_lentille(options, programmes, sujets)
    except BaseException:
        # The programs' output (the driver's, the engine's) says where a run that failed stopped.
        for s in sujets:
            garde = os.path.join(tempfile.gettempdir(), f"endurance-{s.nom.replace(' ', '-')}-{os.getpid()}.txt")
            shutil.copy(s.journal, garde)
            print(f"sortie de {s.nom} : {garde}", file=sys.stderr)
        raise
    finally:
        for s in sujets:
            s.arreter()
        shutil.rmtree(racine, ignore_errors=True)
    print(f"charge à la fin {charge()}")
    if options.rapide:
        print("mode rapide : toutes les mesures prises")
        return 0
    return 0 if atteint else 1


if __name__ == "__main__":
    sys.exit(main())
