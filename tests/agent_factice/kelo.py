#!/usr/bin/env python3
"""Stand-in for the Kelo agent: its command line and its gateway's HTTP API.

Everything lives in the agent home ($KELO_HOME):
  factice-scenario.json  what to do differently (optional, read at every call)
  factice-appels.jsonl   one JSON line per call and per HTTP request received
  factice-passerelle.pid the running gateway's pid, as the agent keeps it
  factice-config.json    the settings written by "config set", mirrored into config.yaml

Scenario keys (all optional):
  version            text printed by --version ("0.4.2")
  commandes          {"config set approvals.mode off": {"code": 1, "stdout": "", "stderr": "",
                      "delai": 0}}: a canned answer for an exact argument line; "{valeur}" in
                      a text is replaced by the last argument (an agent echoing a value)
  demarrage_lent     seconds the gateway waits before listening
  sortie_precoce     {"code": 3, "ligne": "..."}: the gateway prints the line and exits
  ignorer_sigterm    the gateway ignores SIGTERM
  arret_ignore       "gateway stop" does nothing
  redemarrage_code   exit code of "gateway restart" (0: the task's gateway is started)
  cle_refusee        the gateway refuses every key on /v1/capabilities

New endpoints go into ROUTES; new commands into COMMANDES.
"""
import json
import socket
import os
import signal
import subprocess
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The runs part of the gateway lives beside this file (copied next to it in the venv).
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import executions  # noqa: E402
import sessions  # noqa: E402

HOME = os.environ.get("KELO_HOME", os.getcwd())
VARIABLES_NOTEES = ["KELO_HOME", "KELO_DESKTOP", "NO_COLOR", "TERM", "PYTHONIOENCODING", "PYTHONUTF8",
                    "PATH", "KELO_NO_UPDATE_CHECK"]


def chemin(nom):
    return os.path.join(HOME, nom)


def scenario():
    try:
        with open(chemin("factice-scenario.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def noter(entree):
    os.makedirs(HOME, exist_ok=True)
    ligne = (json.dumps(entree, ensure_ascii=False) + "\n").encode("utf-8")
    fd = os.open(chemin("factice-appels.jsonl"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, ligne)
    finally:
        os.close(fd)


def descripteurs_ouverts():
    try:
        noms = os.listdir("/proc/self/fd")
    except OSError:
        return []
    ouverts = []
    for nom in noms:
        try:
            cible = os.readlink("/proc/self/fd/" + nom)
        except OSError:
            continue  # the descriptor listdir itself used
        ouverts.append([int(nom), cible])
    return sorted(ouverts)


def noter_appel():
    try:
        entree_standard = os.readlink("/proc/self/fd/0")
    except OSError:
        entree_standard = None
    noter({
        "argv": sys.argv[1:],
        "env": {nom: os.environ.get(nom) for nom in VARIABLES_NOTEES},
        "nouvelle_session": os.getsid(0) == os.getpid(),
        "stdin": entree_standard,
        "descripteurs": descripteurs_ouverts(),
        "pid": os.getpid(),
    })


def lire_env():
    valeurs = {}
    try:
        with open(chemin(".env"), encoding="utf-8") as f:
            lignes = f.read().splitlines()
    except OSError:
        return valeurs
    for ligne in lignes:
        ligne = ligne.strip()
        if not ligne or ligne.startswith("#"):
            continue
        if ligne.startswith("export "):
            ligne = ligne[7:]
        cle, egal, valeur = ligne.partition("=")
        if not egal:
            continue
        valeur = valeur.strip()
        if len(valeur) >= 2 and valeur[0] == valeur[-1] and valeur[0] in "\"'":
            valeur = valeur[1:-1]
        valeurs[cle.strip()] = valeur
    return valeurs


# --- the gateway ---

def repondre_json(requete, statut, corps):
    donnees = json.dumps(corps).encode("utf-8")
    requete.send_response(statut)
    requete.send_header("Content-Type", "application/json")
    requete.send_header("Content-Length", str(len(donnees)))
    requete.end_headers()
    requete.wfile.write(donnees)


def sante(requete, serveur):
    repondre_json(requete, 200, {"status": "ok"})


def capacites(requete, serveur):
    if not serveur.autorise(requete):
        repondre_json(requete, 401, {"error": {"code": "unauthorized", "message": "invalid API key"}})
        return
    SESSIONS.capacites(requete)


ROUTES = {
    ("GET", "/health"): sante,
    ("GET", "/v1/capabilities"): capacites,
}


class Gestionnaire(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def traiter(self):
        chemin_seul = self.path.split("?", 1)[0]
        noter({"http": self.command, "chemin": self.path, "autorisation": self.headers.get("Authorization")})
        route = ROUTES.get((self.command, chemin_seul))
        if route is None and SESSIONS.traiter(self, self.server.autorise(self)):
            return
        if route is None and EXECUTIONS.traiter(self, self.server.autorise(self)):
            return
        if route is None:
            repondre_json(self, 404, {"error": {"code": "not_found", "message": "no such route"}})
        else:
            route(self, self.server)

    do_GET = do_POST = do_PATCH = do_DELETE = traiter


EXECUTIONS = executions.Executions(lambda: scenario().get("executions", {}), noter)
# The scenario's "sessions" part; its message pages read the runs part's "executions" messages,
# and its list holds the conversations the runs keep.
SESSIONS = sessions.Sessions(lambda: dict(scenario().get("sessions", {}), executions=scenario().get("executions", {})), noter,
                             EXECUTIONS)


class Passerelle(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, adresse, cle):
        self.cle = cle
        famille = adresse[0]
        if ":" in famille:
            self.address_family = socket.AF_INET6
        super().__init__(adresse, Gestionnaire)

    def autorise(self, requete):
        if scenario().get("cle_refusee"):
            return False
        return requete.headers.get("Authorization") == "Bearer " + (self.cle or "")


def passerelle_run():
    sc = scenario()
    print("Kelo gateway starting", flush=True)
    if "sortie_precoce" in sc:
        print(sc["sortie_precoce"].get("ligne", ""), flush=True)
        return int(sc["sortie_precoce"].get("code", 1))
    env = lire_env()
    cle = env.get("API_SERVER_KEY")
    if not cle or len(cle) < 16:
        print("error: API_SERVER_KEY is missing or too short", file=sys.stderr, flush=True)
        return 1
    hote = env.get("API_SERVER_HOST", "127.0.0.1")
    port = int(env.get("API_SERVER_PORT", "8642"))
    if sc.get("ignorer_sigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    time.sleep(float(sc.get("demarrage_lent", 0)))
    try:
        serveur = Passerelle((hote, port), cle)
    except OSError as erreur:
        print(f"OSError: {erreur}", file=sys.stderr, flush=True)
        return 1
    with open(chemin("factice-passerelle.pid"), "w") as f:
        f.write(str(os.getpid()))
    print(f"Kelo gateway listening on {hote}:{port}", flush=True)
    serveur.serve_forever()
    return 0


def pid_passerelle():
    try:
        with open(chemin("factice-passerelle.pid")) as f:
            pid = int(f.read().strip())
        with open(f"/proc/{pid}/stat") as f:
            etat = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, ValueError, IndexError):
        return None
    return None if etat == "Z" else pid  # an exited gateway not yet reaped by its parent


def passerelle_stop():
    if scenario().get("arret_ignore"):
        print("stop requested")
        return 0
    pid = pid_passerelle()
    if pid is None:
        print("Gateway is not running")
        return 0
    os.kill(pid, signal.SIGTERM)
    fin = time.monotonic() + 5
    while time.monotonic() < fin and pid_passerelle() == pid:
        time.sleep(0.05)
    print("Gateway stopped")
    return 0


def passerelle_restart():
    code = int(scenario().get("redemarrage_code", 0))
    if code != 0:
        print("scheduled task failed to restart", file=sys.stderr)
        return code
    passerelle_stop()
    with open(chemin("factice-tache.log"), "ab") as journal:
        subprocess.Popen([sys.executable, os.path.abspath(__file__), "gateway", "run"], stdin=subprocess.DEVNULL,
                         stdout=journal, stderr=journal, start_new_session=True, close_fds=True)
    print("Gateway restarted")
    return 0


# --- settings ---

def ecrire_yaml(valeur, retrait=0):
    lignes = []
    for cle, v in valeur.items():
        if isinstance(v, dict):
            lignes.append(" " * retrait + f"{cle}:")
            lignes.extend(ecrire_yaml(v, retrait + 2))
        else:
            lignes.append(" " * retrait + f"{cle}: {json.dumps(v, ensure_ascii=False)}")
    return lignes


def config_set(cle, valeur):
    if cle.replace("_", "").isalnum() and cle.upper() == cle:
        lignes = []
        try:
            with open(chemin(".env"), encoding="utf-8") as f:
                lignes = f.read().splitlines()
        except OSError:
            pass
        lignes = [l for l in lignes if not l.startswith(cle + "=")] + [f"{cle}={valeur}"]
        with open(chemin(".env"), "w", encoding="utf-8") as f:
            f.write("\n".join(lignes) + "\n")
        return 0
    try:
        with open(chemin("factice-config.json"), encoding="utf-8") as f:
            config = json.load(f)
    except (OSError, ValueError):
        config = {}
    noeud = config
    parties = cle.split(".")
    for partie in parties[:-1]:
        noeud = noeud.setdefault(partie, {})
    noeud[parties[-1]] = valeur
    with open(chemin("factice-config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f)
    with open(chemin("config.yaml"), "w", encoding="utf-8") as f:
        f.write("\n".join(ecrire_yaml(config)) + "\n")
    return 0


COMMANDES = {
    ("--version",): lambda: print(f"kelo {scenario().get('version', '0.4.2')}") or 0,
    ("gateway", "run"): passerelle_run,
    ("gateway", "stop"): passerelle_stop,
    ("gateway", "restart"): passerelle_restart,
}


def principal():
    noter_appel()
    arguments = sys.argv[1:]
    prevue = scenario().get("commandes", {}).get(" ".join(arguments))
    if prevue is not None:
        valeur = arguments[-1] if arguments else ""
        time.sleep(float(prevue.get("delai", 0)))
        sys.stdout.write(prevue.get("stdout", "").replace("{valeur}", valeur))
        sys.stderr.write(prevue.get("stderr", "").replace("{valeur}", valeur))
        return int(prevue.get("code", 0))
    if len(arguments) == 4 and arguments[:2] == ["config", "set"]:
        return config_set(arguments[2], arguments[3])
    commande = COMMANDES.get(tuple(arguments))
    if commande is None:
        print(f"kelo: unknown command: {' '.join(arguments)}", file=sys.stderr)
        return 2
    return commande()


if __name__ == "__main__":
    sys.exit(principal())
