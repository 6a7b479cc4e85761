#!/usr/bin/env python3
"""What every end-to-end run shares: the throwaway profile (HOME and the XDG folders, the
stand-in agent installed or a fresh journey's), the real program started with --automatisation
through WebKitWebDriver, the loopback fakes it talks to (the publisher's site, a model service),
the waits on conditions, the user's gestures by text and label, and the end of a run.

Every folder is a throwaway one, every port a free loopback port, every wait a condition with a
limit, none a sleep.
"""
import argparse
import base64
import hashlib
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# ---- Waits and the driver

LIMITE = 60.0


def port_libre():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def attendre(condition, limite=LIMITE, quoi="condition"):
    fin = time.monotonic() + limite
    derniere = None
    while time.monotonic() < fin:
        try:
            valeur = condition()
            if valeur:
                return valeur
        except Exception as erreur:  # the page may still be loading
            derniere = erreur
        time.sleep(0.05)
    raise AssertionError(f"délai dépassé : {quoi} (dernière erreur : {derniere})")


def arreter_processus(processus, delai=10):
    """SIGTERM, then SIGKILL if it has not ended within `delai` seconds; reaped either way."""
    processus.terminate()
    try:
        processus.wait(delai)
    except subprocess.TimeoutExpired:
        processus.kill()
        processus.wait()


class Pilote:
    """A minimal W3C WebDriver client over urllib."""

    def __init__(self, programme, pilote, env, sortie=subprocess.DEVNULL):
        """`sortie` receives the driver's output and the program's, which the driver starts."""
        self.port = port_libre()
        self.processus = subprocess.Popen(
            [pilote, f"--port={self.port}", "--host=127.0.0.1"],
            env=env, stdout=sortie, stderr=sortie)
        self.programme = programme
        self.session = None
        attendre(lambda: self.requete("GET", "/status")["value"].get("ready"), quoi="WebKitWebDriver prêt")

    def requete(self, methode, chemin, corps=None, limite=LIMITE):
        donnees = None if corps is None else json.dumps(corps).encode()
        requete = urllib.request.Request(f"http://127.0.0.1:{self.port}{chemin}", data=donnees, method=methode,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(requete, timeout=limite) as reponse:
                return json.loads(reponse.read() or b"{}")
        except urllib.error.HTTPError as erreur:
            return json.loads(erreur.read() or b"{}")

    def ouvrir(self):
        capacites = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.programme, "args": ["--automatisation"]}}}}
        reponse = self.requete("POST", "/session", capacites, limite=60)
        assert "sessionId" in reponse.get("value", {}), reponse
        self.session = reponse["value"]["sessionId"]

    def commande(self, methode, chemin, corps=None):
        reponse = self.requete(methode, f"/session/{self.session}{chemin}", corps)
        valeur = reponse.get("value")
        if isinstance(valeur, dict) and "error" in valeur:
            raise RuntimeError(f"{chemin}: {valeur['error']}: {valeur.get('message')}")
        return valeur

    def script(self, code, *arguments):
        return self.commande("POST", "/execute/sync", {"script": code, "args": list(arguments)})

    def script_async(self, code, *arguments):
        return self.commande("POST", "/execute/async", {"script": code, "args": list(arguments)})

    def fermer(self):
        if self.session:
            self.requete("DELETE", f"/session/{self.session}")
            self.session = None

    def arreter(self):
        self.fermer()
        arreter_processus(self.processus)


# Calls a command through the page's own command module, as the page does.
APPEL = """
const [core, nom, args, fini] = arguments;
import(core).then(module => module.invoke(nom, args))
  .then(valeur => fini({ ok: true, valeur, cles: valeur && typeof valeur === 'object' ? Object.keys(valeur) : null }),
        erreur => fini({ ok: false, erreur: String(erreur) }));
"""


class Echecs:
    def __init__(self):
        self.reussis = 0
        self.rates = []
        self.ignores = []

    def verifier(self, nom, fonction):
        try:
            fonction()
            self.reussis += 1
            print(f"ok      {nom}", flush=True)
        except Exception as erreur:
            self.rater(nom, erreur)

    def rater(self, nom, erreur):
        self.rates.append(nom)
        print(f"ÉCHEC   {nom}: {erreur}", flush=True)

    def ignorer(self, nom, raison):
        # Named apart from the passed ones: a check that could not run is not a success.
        self.ignores.append(nom)
        print(f"IGNORÉ  {nom}: {raison}", flush=True)


def page_prete(pilote):
    return pilote.script("return location.href.startsWith('kelo://localhost/') && document.readyState === 'complete' "
                         "&& document.getElementById('racine').childElementCount > 0")


def module_page(dossier, prefixe):
    """The built name of one of the page's bridge modules ("core-…js")."""
    noms = [n for n in os.listdir(os.path.join(dossier, "assets")) if n.startswith(prefixe + "-") and n.endswith(".js")]
    assert len(noms) == 1, noms
    return "./assets/" + noms[0]


def processus_du_programme(programme, dossier):
    """The running kelo-desktop processes whose XDG_RUNTIME_DIR is this run's."""
    trouves = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != os.path.realpath(programme):
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"XDG_RUNTIME_DIR={dossier}".encode() in f.read().split(b"\0"):
                    trouves.append(int(pid))
        except OSError:
            continue
    return trouves


def terminer_programmes(programme, dossier):
    """Ends the programs processus_du_programme finds, by SIGTERM, then SIGKILL for those that
    still run after a few seconds."""
    for pid in processus_du_programme(programme, dossier):
        os.kill(pid, 15)
    # A program stuck before its main loop runs never handles SIGTERM.
    try:
        attendre(lambda: not processus_du_programme(programme, dossier), 5, "fin des programmes restants")
    except AssertionError:
        for pid in processus_du_programme(programme, dossier):
            os.kill(pid, 9)


def arreter_lances_de(racine, filtre=lambda arguments: True):
    """Sends SIGTERM to the processes, this one aside, one of whose arguments lies in `racine`
    and whose arguments `filtre` keeps: what a session started there and left behind."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                arguments = f.read().split(b"\0")
        except OSError:
            continue
        if any(a.startswith(racine.encode() + b"/") for a in arguments) and filtre(arguments):
            try:
                os.kill(int(pid), 15)
            except OSError:
                pass


def arreter_passerelles_factices(racine):
    """Stand-in gateways left running (the program leaves its gateway to the agent, and a
    scheduled task's is no child of it): only those started from this run's folder."""
    arreter_lances_de(racine, lambda arguments: b"gateway" in arguments and b"run" in arguments)


def finir_essai(pilote, programme, runtime, racine):
    """The end of a run with the stand-in agent: the driver and its session, this run's programs,
    the stand-in gateways left running, then the run's folder."""
    if pilote:
        pilote.arreter()
    terminer_programmes(programme, runtime)
    arreter_passerelles_factices(racine)
    shutil.rmtree(racine, ignore_errors=True)


# ---- A run's arguments, bus and folders

def analyseur(*, page=True, agent=False):
    """The arguments every end-to-end script takes: the program, its driver, and as asked the
    built page and the stand-in agent's folder."""
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--programme", required=True)
    arguments.add_argument("--pilote", required=True)
    if page:
        arguments.add_argument("--page", required=True, help="the built page folder embedded in the program")
    if agent:
        arguments.add_argument("--agent", required=True, help="tests/agent_factice")
    return arguments


def sans_ecran():
    """True, once said, when there is no display to open a window on."""
    if os.environ.get("DISPLAY"):
        return False
    print("no display: run under xvfb-run")
    return True


def environnement_jetable(racine, base=None, **autres):
    """The environment of a program run whose every folder lies in `racine`: the home and the XDG
    folders under it, a private runtime folder "run" (made here), the agent's home "kelo". Starts
    from `base` (this process's environment by default); `autres` adds or replaces variables."""
    runtime = os.path.join(racine, "run")
    os.makedirs(runtime, 0o700, exist_ok=True)
    env = dict(os.environ if base is None else base)
    env.update(HOME=racine, XDG_CONFIG_HOME=os.path.join(racine, "config"), XDG_DATA_HOME=os.path.join(racine, "data"),
               XDG_CACHE_HOME=os.path.join(racine, "cache"), XDG_RUNTIME_DIR=runtime, KELO_HOME=os.path.join(racine, "kelo"))
    env.update(autres)
    return env


def sur_bus_prive():
    """Runs this script again on a session bus of its own, unless it already is: services that
    another run started on a shared bus (a desktop portal, a keyring) must not answer here."""
    if os.environ.get("KELO_E2E_BUS_PRIVE") == "1":
        return
    env = dict(os.environ, KELO_E2E_BUS_PRIVE="1")
    os.execvpe("dbus-run-session", ["dbus-run-session", "--", sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]], env)


# ---- Profiles: the stand-in agent installed, or a fresh one for the journey

def installer_agent(racine, sources):
    """The stand-in agent where the discovery looks for it: versions/<v>/venv/bin/kelo."""
    installation = os.path.join(racine, "data", "Programs", "Kelo")
    venv = os.path.join(installation, "versions", "0.4.2", "venv")
    os.makedirs(os.path.join(venv, "bin"))
    with open(os.path.join(sources, "kelo.py"), encoding="utf-8") as f:
        source = f.read()
    programme = os.path.join(venv, "bin", "kelo")
    with open(programme, "w", encoding="utf-8") as f:
        f.write("#!/usr/bin/python3" + source[source.index("\n"):])
    os.chmod(programme, 0o755)
    for nom in os.listdir(sources):
        if nom.endswith(".py") and nom != "kelo.py":
            shutil.copy(os.path.join(sources, nom), os.path.join(venv, "bin"))
    os.symlink("/usr/bin/python3", os.path.join(venv, "bin", "python"))
    with open(os.path.join(venv, "pyvenv.cfg"), "w") as f:
        f.write("home = /usr/bin\ninclude-system-site-packages = false\n")
    with open(os.path.join(installation, "current.txt"), "w") as f:
        f.write("0.4.2\n")


def profil_avec_agent(racine, sources, reglages, modele="modele-factice"):
    """A throwaway profile in `racine` with the stand-in agent installed and set up (its API on a
    free loopback port with the key CLE, manual approvals) and the application's `reglages`: its
    environment and the agent's API port."""
    env = environnement_jetable(racine)
    kelo_home = env["KELO_HOME"]
    os.makedirs(kelo_home)
    installer_agent(racine, sources)
    port = port_libre()
    with open(os.path.join(kelo_home, ".env"), "w") as f:
        f.write(f"API_SERVER_ENABLED=true\nAPI_SERVER_HOST=127.0.0.1\nAPI_SERVER_KEY={CLE}\nAPI_SERVER_PORT={port}\n")
    with open(os.path.join(kelo_home, "config.yaml"), "w") as f:
        f.write(f"model:\n  provider: openrouter\n  default: {modele}\napprovals:\n  mode: manual\n")
    dossier = os.path.join(racine, "config", "fr.kelo.desktop")
    os.makedirs(dossier)
    with open(os.path.join(dossier, "reglages.json"), "w") as f:
        json.dump(reglages, f)
    return env, port


# ---- The journey's fakes: the publisher's site, a model service, a stand-in uv; the user

VERSION = "0.5.0"
# The program's own version, as its configuration states it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "kelo-desktop.conf.json"), encoding="utf-8") as f:
    VERSION_APPLICATION = json.load(f)["version"]
BONNE_CLE = "cle-locale-7f3a9c"
MAUVAISE_CLE = "cle-perimee"
MODELES = ["gemma3:4b", "llama3.2:3b", "qwen2.5:7b"]
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
# The stand-in agent's API key in a profile made by profil_avec_agent.
CLE = "0123456789abcdef0123456789abcdef"

# uv as the installation runs it: "--version" names the pinned release; "sync" waits for the
# test's go-ahead ("uv-feu" beside "outils", so the screen can be looked at mid-way; {pas}
# steps of 50 ms at most, set by profil_neuf), then
# builds the environment from the release's stand-in agent as uv installs a project's entry point.
UV = r"""#!/bin/sh
ici=$(dirname "$0")/..
if [ "$1" = "--version" ]; then echo "uv 0.12.23 (x86_64-unknown-linux-gnu)"; exit 0; fi
printf '%s|' "$@" >> "$ici/uv-appels"
printf '\n' >> "$ici/uv-appels"
n=0
while [ ! -e "$ici/uv-feu" ] && [ $n -lt {pas} ]; do sleep 0.05; n=$((n + 1)); done
projet=$3
mkdir -p "$UV_PROJECT_ENVIRONMENT/bin"
ln -sf /usr/bin/python3 "$UV_PROJECT_ENVIRONMENT/bin/python"
printf 'home = /usr/bin\n' > "$UV_PROJECT_ENVIRONMENT/pyvenv.cfg"
for f in "$projet"/*.py; do cp "$f" "$UV_PROJECT_ENVIRONMENT/bin/"; done
mv "$UV_PROJECT_ENVIRONMENT/bin/kelo.py" "$UV_PROJECT_ENVIRONMENT/bin/kelo"
chmod 755 "$UV_PROJECT_ENVIRONMENT/bin/kelo"
echo "Installed 12 packages" >&2
exit 0
"""

# Finds an element by XPath and answers its WebDriver reference when shown and enabled, scrolled
# into view as a user scrolls to it: WebDriver's own scrolling does not reckon with the step's
# actions that stay over the foot of the journey's scrolling area, and its click would land on them.
TROUVER = """
const [chemin] = arguments;
const e = document.evaluate(chemin, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
if (!e || e.disabled || e.getClientRects().length === 0) return null;
e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
return e;
"""

TEXTE = "return document.body.innerText.replace(/[\\u00a0\\u202f]/g, ' ');"


def normal(texte):
    return texte.replace("\u00a0", " ").replace("\u202f", " ")


def xpath_texte(texte):
    """An XPath string literal for any text (concat() when it holds both quotes)."""
    if "'" not in texte:
        return f"'{texte}'"
    return "concat(" + ", \"'\", ".join(f"'{p}'" for p in texte.split("'")) + ")"


def archive_agent(sources):
    """The release: "kelo-{VERSION}/" holding a project file and the stand-in's modules."""
    tampon = io.BytesIO()
    with tarfile.open(fileobj=tampon, mode="w:gz") as tar:
        def ajouter(nom, octets, mode=0o644, genre=tarfile.REGTYPE):
            info = tarfile.TarInfo(f"kelo-{VERSION}/{nom}" if nom else f"kelo-{VERSION}")
            info.type, info.mode = genre, mode
            info.size = len(octets) if genre == tarfile.REGTYPE else 0
            tar.addfile(info, io.BytesIO(octets) if genre == tarfile.REGTYPE else None)
        ajouter("", b"", 0o755, tarfile.DIRTYPE)
        ajouter("pyproject.toml", b'[project]\nname = "kelo"\n')
        for nom in sorted(os.listdir(sources)):
            if not nom.endswith(".py"):
                continue
            with open(os.path.join(sources, nom), "rb") as f:
                octets = f.read()
            if nom == "kelo.py":
                octets = b"#!/usr/bin/python3" + octets[octets.index(b"\n"):]
            ajouter(nom, octets, 0o755 if nom == "kelo.py" else 0o644)
    return tampon.getvalue()


class Serveur:
    """A loopback HTTP server answering from `repondre(chemin, entetes)`, recording each request."""

    def __init__(self, repondre, port=0):
        self.requetes = []
        serveur = self

        class Gestionnaire(BaseHTTPRequestHandler):
            def do_GET(self):
                serveur.requetes.append({"chemin": self.path, "entetes": dict(self.headers)})
                statut, type_, corps = repondre(self.path, self.headers)
                self.send_response(statut)
                self.send_header("Content-Type", type_)
                self.send_header("Content-Length", str(len(corps)))
                self.end_headers()
                self.wfile.write(corps)

            def do_POST(self):
                serveur.requetes.append({"chemin": self.path, "entetes": dict(self.headers), "methode": "POST"})
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.http = ThreadingHTTPServer(("127.0.0.1", port), Gestionnaire)
        self.port = self.http.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def chemins(self):
        return [r["chemin"] for r in self.requetes]

    def arreter(self):
        self.http.shutdown()
        self.http.server_close()


def site_editeur(archive, etat):
    """The publisher's site; while etat["empreinte_fausse"], the digest is another file's."""
    nom = f"kelo-{VERSION}.tar.gz"

    def repondre(chemin, _entetes):
        if chemin == "/releases/latest.txt":
            return 200, "text/plain", f"{VERSION}\n".encode()
        if chemin == f"/releases/{nom}":
            return 200, "application/gzip", archive
        if chemin == f"/releases/{nom}.sha256":
            octets = archive + b"!" if etat["empreinte_fausse"] else archive
            return 200, "text/plain", f"{hashlib.sha256(octets).hexdigest()}  {nom}\n".encode()
        return 404, "text/plain", b""
    return Serveur(repondre)


def service_modeles():
    """An OpenAI-style service: "/v1/models" lists MODELES for the right key, 401 otherwise.
    Its port never begins like Ollama's or LM Studio's, which the check names apart."""
    def repondre(chemin, entetes):
        if chemin != "/v1/models":
            return 404, "application/json", b"{}"
        if entetes.get("Authorization") != "Bearer " + BONNE_CLE:
            return 401, "application/json", b'{"error":"invalid key"}'
        return 200, "application/json", json.dumps({"data": [{"id": m} for m in reversed(MODELES)]}).encode()
    while True:
        port = port_libre()
        if not str(port).startswith(("1234", "11434")):
            try:
                return Serveur(repondre, port)
            except OSError:
                continue


def lire(chemin):
    with open(chemin, encoding="utf-8") as f:
        return f.read()


def appels_agent(kelo_home):
    try:
        with open(os.path.join(kelo_home, "factice-appels.jsonl"), encoding="utf-8") as f:
            return [json.loads(ligne) for ligne in f if ligne.strip()]
    except OSError:
        return []


class Utilisateur:
    """What a user does: reads the window, clicks a labelled button, types into a labelled field."""

    def __init__(self, pilote):
        self.pilote = pilote

    def texte(self):
        return self.pilote.script(TEXTE)

    def voit(self, *textes, limite=30):
        for texte in textes:
            attendre(lambda: normal(texte) in self.texte(), limite, f"« {texte} » à l’écran")

    def element(self, chemin, quoi, limite=30):
        trouve = attendre(lambda: self.pilote.script(TROUVER, chemin), limite, quoi)
        return trouve[ELEMENT]

    def cliquer(self, libelle, limite=30):
        """The enabled button whose visible text or accessible label is `libelle`."""
        t = xpath_texte(libelle)
        reference = self.element(f"//button[normalize-space(.)={t} or @aria-label={t}]", f"bouton « {libelle} »", limite)
        self.pilote.commande("POST", f"/element/{reference}/click", {})

    def choisir(self, titre):
        """The radio card whose title is `titre`."""
        t = xpath_texte(titre)
        chemin = f"//*[@role='radio'][.//*[normalize-space(.)={t}]]"
        self.pilote.commande("POST", f"/element/{self.element(chemin, f'carte « {titre} »')}/click", {})
        attendre(lambda: self.pilote.script(
            "return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue"
            ".getAttribute('aria-checked') === 'true'", chemin), 30, f"carte « {titre} » cochée")

    def saisir(self, etiquette, texte):
        """Types `texte` over the whole text of the field labelled `etiquette`, as a user would.
        Not /clear: it empties the element behind the page's back, and the page's own state,
        which still holds the old text, can put it back before the typing lands (seen on a
        loaded machine). WebKitWebDriver drops what follows a key release in one send, so the
        selection and the typing are two sends."""
        t = xpath_texte(etiquette)
        reference = self.element(f"//*[@id=//label[normalize-space(.)={t}]/@for]", f"champ « {etiquette} »")
        self.pilote.commande("POST", f"/element/{reference}/value", {"text": "\ue009a\ue000"})
        self.pilote.commande("POST", f"/element/{reference}/value", {"text": texte})
        attendre(lambda: self.pilote.script(
            "return document.getElementById(document.evaluate(arguments[0], document, null, 9, null)"
            ".singleNodeValue.htmlFor).value", f"//label[normalize-space(.)={t}]") == texte, 60, f"« {etiquette} » saisi")

    def valeur_champ(self, etiquette):
        return self.pilote.script(
            "const l = [...document.querySelectorAll('label')].find(l => l.textContent.trim() === arguments[0]);"
            "return l ? document.getElementById(l.htmlFor).value : null;", etiquette)

    def marques(self):
        """The installation steps as shown: label and its mark."""
        return self.pilote.script(
            "return [...document.querySelectorAll('.etape-install')].map(e => "
            "[e.querySelector('.libelle').textContent, e.className.replace('etape-install', '').trim()]);")

    def progression(self):
        return self.pilote.script(
            "const b = document.querySelector('[role=progressbar]'); return b ? Number(b.getAttribute('aria-valuenow')) : null;")

    def capturer(self, dossier, nom):
        capturer(self.pilote, dossier, nom)
        return os.path.join(dossier, nom)


def profil_neuf(racine, kelo_home, scenario=None, attente_uv=60):
    """A fresh profile with only what the journey cannot choose: the agent's API port (a free
    one, not the agent's default), no application update check, whose feed is off this machine,
    and uv already in the tools folder, as a second installation finds it; `scenario` is what
    the stand-in agent plays; `attente_uv` the seconds uv waits for its go-ahead at most. Gives the
    installation folder, the application's data folder and the API port."""
    installation = os.path.join(racine, "data", "Programs", "Kelo")
    donnees = os.path.join(racine, "config", "fr.kelo.desktop")
    os.makedirs(kelo_home)
    port_api = port_libre()
    with open(os.path.join(kelo_home, ".env"), "w") as f:
        f.write(f"API_SERVER_PORT={port_api}\n")
    if scenario is not None:
        with open(os.path.join(kelo_home, "factice-scenario.json"), "w", encoding="utf-8") as f:
            json.dump(scenario, f)
    os.makedirs(donnees)
    with open(os.path.join(donnees, "reglages.json"), "w") as f:
        json.dump({"majAuto": False}, f)
    os.makedirs(os.path.join(installation, "outils"))
    uv = os.path.join(installation, "outils", "uv")
    with open(uv, "w") as f:
        f.write(UV.replace("{pas}", str(int(attente_uv * 20))))
    os.chmod(uv, 0o755)
    return installation, donnees, port_api


def arreter_programme_et_passerelle(pilote, programme, runtime, kelo_home, racine):
    """Ends the driver, the program and a gateway the program did not end: only the stand-in
    of this run's folder."""
    if pilote:
        pilote.arreter()
    for pid in processus_du_programme(programme, runtime):
        os.kill(pid, 15)
    try:
        pid = int(lire(os.path.join(kelo_home, "factice-passerelle.pid")).strip())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if racine.encode() in f.read():
                os.kill(pid, 15)
    except (OSError, ValueError):
        pass


# ---- Screenshots, the program's output, the desktop's portal

# The driver's screenshot waits for the next frame, which a still page never draws: a dot that
# changes at every frame gives it frames until the screenshot is taken.
REPEINDRE = """
const point = document.createElement('div');
point.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.01;pointer-events:none';
document.body.appendChild(point);
let actif = true;
const battre = () => {
  if (!actif) return point.remove();
  point.style.opacity = point.style.opacity === '0.01' ? '0.02' : '0.01';
  requestAnimationFrame(battre);
};
requestAnimationFrame(battre);
window.__keloFinCapture = () => { actif = false; };
return true;
"""


def capturer(pilote, dossier, nom):
    """The page through WebDriver, kept repainting meanwhile; else the whole virtual display
    (WebKitWebDriver's snapshot never comes on some screens of this page, though they are drawn).
    Nothing without a folder."""
    if not dossier:
        return
    os.makedirs(dossier, exist_ok=True)
    chemin = os.path.join(dossier, nom)
    try:
        pilote.script(REPEINDRE)
        try:
            image = pilote.requete("GET", f"/session/{pilote.session}/screenshot", limite=20)["value"]
        finally:
            pilote.script("window.__keloFinCapture(); return true;")
        with open(chemin, "wb") as f:
            f.write(base64.b64decode(image))
    except Exception:
        subprocess.run(["import", "-window", "root", chemin], timeout=20, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def fin_du_journal(chemin, lignes=40):
    try:
        with open(chemin, encoding="utf-8", errors="replace") as f:
            texte = f.read().splitlines()
    except OSError:
        return "(pas de journal)"
    # The allocator's panic first: it may sit far above the driver's last lines.
    paniques = [ligne for ligne in texte if "panic" in ligne or "Segmentation" in ligne or "Abort" in ligne]
    return "\n".join(paniques[:10] + ["…"] + texte[-lignes:])


class Portail:
    """The stand-in desktop portal (portail_factice.py) on this run's bus, owning its name before
    the program starts: the desktop's colour scheme, 1 dark, 2 light, changed live."""

    def __init__(self, schema):
        self.processus = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "portail_factice.py"), str(schema)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.processus.stdout.readline().strip() == "pret"

    def schema(self, schema):
        self.processus.stdin.write(f"schema {schema}\n")
        self.processus.stdin.flush()
        assert self.processus.stdout.readline().strip() == "change"

    def arreter(self):
        self.processus.stdin.close()
        try:
            self.processus.wait(5)
        except subprocess.TimeoutExpired:
            self.processus.kill()


# ---- A run's start and its stages

def debut(prefixe, arguments):
    """The start every run shares: this script again on a bus of its own, its `arguments` (an
    analyseur) read, a display found, a throwaway folder "kelo-e2e-<prefixe>-…" made. Gives the
    options and the folder, or (None, None) when there is no display."""
    sur_bus_prive()
    options = arguments.parse_args()
    if sans_ecran():
        return None, None
    return options, tempfile.mkdtemp(prefix=f"kelo-e2e-{prefixe}-")


def lancer(options, env, sortie=subprocess.DEVNULL, limite=90.0):
    """The program under its driver, its session open, its page loaded."""
    pilote = Pilote(options.programme, options.pilote, env, sortie)
    try:
        pilote.ouvrir()
        attendre(lambda: page_prete(pilote), limite, "page chargée")
    except Exception:
        pilote.arreter()
        raise
    return pilote


def processus_unique(programme, runtime, limite=90.0):
    """The one program process of this run: in the instant of a launch its new child still
    shows the program."""
    pid, = attendre(lambda: (p := processus_du_programme(programme, runtime)) and len(p) == 1 and p,
                    limite, "programme lancé")
    return pid


def derouler(etapes, pilote, captures, apres_chaque=False):
    """Runs the named stages in order up to the first that fails, which is told with a
    screenshot in `captures` and the start of the window's text (a screenshot of each passed
    stage too with `apres_chaque`). Gives the count passed and the failed stage's name, or None."""
    for numero, (nom, etape) in enumerate(etapes, 1):
        try:
            etape()
        except Exception as erreur:
            print(f"ÉCHEC   {nom}: {erreur}", flush=True)
            try:
                capturer(pilote, captures, f"echec-{numero:02d}.png")
                print(f"capture : {os.path.join(captures, f'echec-{numero:02d}.png')}", flush=True)
                print(pilote.script(TEXTE)[:600], flush=True)
            except Exception as autre:  # the window may be gone
                print(f"pas de capture : {autre}", flush=True)
            return numero - 1, nom
        print(f"ok      {nom}", flush=True)
        if apres_chaque:
            capturer(pilote, captures, f"{numero:02d}.png")
    return len(etapes), None
