#!/usr/bin/env python3
"""End to end, the server link through the real program: the stand-in agent's gateway plays
the server on loopback. A direct link is made, used (a message and its run events, the
conversation list), re-established by command and at the next start, then dropped for the
local agent; a refused key leaves nothing behind, a server gone or refusing the key later
gives the server's sentences. With the desktop keyring on a private session bus the key
survives a restart; on a bus where no keyring answers the link works from memory and the
next start asks for a new pairing. Then the same server over SSH: a real sshd on loopback
whose forced command lets the pairing command reach a stand-in `kelo`, the host key
confirmed by the user, the API reached through the tunnel, links replaced with their
sessions closed, and the link re-established at the next start.

Run under a display (xvfb-run); each program gets a private session bus of the script's own.
"""
import getpass
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from essai import analyseur, environnement_jetable, sans_ecran, APPEL, Echecs, Pilote, attendre, module_page, page_prete, port_libre, processus_du_programme  # noqa: E402

CLE = "cle-du-serveur-0123456789abcdef"
APPAREIL = "POSTE_E2E 1"  # becomes the device name "desktop:poste-e2e-1"
SERVICE = "fr.kelo.desktop"

# Listens to the run events once, then sends a message; answers the command's result.
ENVOI = """
const [core, event, texte, fini] = arguments;
Promise.all([import(core), import(event)]).then(async ([c, e]) => {
  if (!window.__recus) {
    window.__recus = [];
    await e.listen('kelo://evenement', (evenement) => window.__recus.push(evenement.payload));
  }
  window.__recus.length = 0;
  c.invoke('envoyer_message', { sessionId: null, texte }).then(
    valeur => fini({ ok: true, valeur }), erreur => fini({ ok: false, erreur: String(erreur) }));
});
"""

# Records every status snapshot sent from now on.
ECOUTE_ETAT = """
const [event, fini] = arguments;
import(event).then(async (e) => {
  window.__etats = [];
  await e.listen('kelo://etat', (evenement) => window.__etats.push(evenement.payload));
  fini(true);
});
"""

TEXTE_SERVEUR_LOCAL = ('{\n  "mode": "local",\n  "ssh": null,\n  "port_api": null,\n  "url": null,\n'
                       '  "version": null,\n  "empreintes": [],\n  "nom": null\n}\n')


def lancer(argv, **options):
    """A helper process in its own process group, so that it is ended with its children."""
    return subprocess.Popen(argv, start_new_session=True, **options)


def finir(processus):
    if processus is None or processus.poll() is not None:
        return
    try:
        os.killpg(processus.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        processus.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(processus.pid, signal.SIGKILL)
        processus.wait(10)


class Bus:
    """A private session bus; with `trousseau`, an unlocked gnome-keyring serving it."""

    def __init__(self, racine, nom, trousseau):
        self.dossier = os.path.join(racine, nom)
        os.makedirs(self.dossier)
        self.env = dict(os.environ, HOME=self.dossier, XDG_DATA_HOME=os.path.join(self.dossier, "donnees"),
                        XDG_RUNTIME_DIR=self.dossier)
        # No service folder: nothing is started on demand (no portal, no second keyring),
        # so what answers on this bus is only what is started here.
        config = os.path.join(self.dossier, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
                    '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f'<busconfig><type>session</type><listen>unix:dir={self.dossier}</listen>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        commande = ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"]
        self.bus = lancer(commande, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env)
        self.adresse = self.bus.stdout.readline().strip()
        assert self.adresse, "dbus-daemon n’a pas donné d’adresse"
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.adresse
        self.trousseau = None
        if trousseau:
            self.trousseau = lancer(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=self.env)
            self.trousseau.stdin.write(b"mot-de-passe-du-trousseau-d-essai")
            self.trousseau.stdin.close()
            attendre(lambda: "boolean true" in self.dbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus.NameHasOwner",
                                                         "string:org.freedesktop.secrets"),
                     10, "trousseau sur le bus")

    def dbus(self, destination, objet, methode, *arguments):
        return subprocess.run(["dbus-send", "--session", "--print-reply", f"--dest={destination}", objet, methode,
                               *arguments], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, timeout=10).stdout

    def entrees(self, compte):
        """Object paths of the keyring's items for this program's entry `compte`."""
        reponse = self.dbus("org.freedesktop.secrets", "/org/freedesktop/secrets",
                            "org.freedesktop.Secret.Service.SearchItems",
                            f"dict:string:string:service,{SERVICE},compte,{compte}")
        return [ligne.split('"')[1] for ligne in reponse.splitlines() if "object path" in ligne]

    def arreter(self):
        finir(self.trousseau)
        finir(self.bus)


class Serveur:
    """The stand-in agent's gateway in an agent home of its own, as the server."""

    def __init__(self, racine, agent):
        self.home = os.path.join(racine, "serveur")
        os.makedirs(self.home)
        self.port = port_libre()
        with open(os.path.join(self.home, ".env"), "w") as f:
            f.write(f"API_SERVER_ENABLED=true\nAPI_SERVER_HOST=127.0.0.1\nAPI_SERVER_KEY={CLE}\n"
                    f"API_SERVER_PORT={self.port}\n")
        self.scenario({})
        self.processus = lancer([sys.executable, os.path.join(agent, "kelo.py"), "gateway", "run"],
                                env={"KELO_HOME": self.home, "PATH": "/usr/bin:/bin"},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        attendre(lambda: urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=2).status == 200,
                 quoi="passerelle du serveur")

    def scenario(self, valeur):
        chemin = os.path.join(self.home, "factice-scenario.json")
        with open(chemin + ".tmp", "w", encoding="utf-8") as f:
            json.dump(valeur, f)
        os.replace(chemin + ".tmp", chemin)

    def appels(self):
        try:
            with open(os.path.join(self.home, "factice-appels.jsonl"), encoding="utf-8") as f:
                return [json.loads(ligne) for ligne in f]
        except OSError:
            return []


SSH_FACTICES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sshd_factice")


class Sshd:
    """OpenSSH's sshd on a free loopback port, with a host key made now. Its forced command
    (tests/sshd_factice/appairer_factice.sh) lets only the pairing command line through, run by a login
    shell with HOME in the server's folder, whose ~/.local/bin/kelo prints `code`."""

    def __init__(self, racine, code):
        self.dossier = os.path.join(racine, "sshd")
        self.serveur = os.path.join(self.dossier, "serveur")
        kelo = os.path.join(self.serveur, "maison", ".local", "bin", "kelo")
        os.makedirs(os.path.dirname(kelo))
        shutil.copy(os.path.join(SSH_FACTICES, "kelo_serveur_factice.sh"), kelo)
        os.chmod(kelo, 0o755)
        with open(os.path.join(self.serveur, "issue"), "w") as f:
            f.write("code\n")
        with open(os.path.join(self.serveur, "code.json"), "w") as f:
            json.dump(code, f, ensure_ascii=False)
        os.makedirs("/run/sshd", exist_ok=True)
        hote = os.path.join(self.dossier, "hote_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "hote", "-f", hote], check=True)
        ligne = subprocess.run(["ssh-keygen", "-lf", hote + ".pub"], check=True, stdout=subprocess.PIPE,
                               text=True).stdout
        self.empreinte = ligne.split()[1]
        self.autorisees = os.path.join(self.dossier, "authorized_keys")
        open(self.autorisees, "w").close()
        forcee = os.path.join(SSH_FACTICES, "appairer_factice.sh")
        config = os.path.join(self.dossier, "sshd_config")
        with open(config, "w") as f:
            f.write(f"HostKey {hote}\nListenAddress 127.0.0.1\nAuthorizedKeysFile {self.autorisees}\n"
                    f"PidFile {self.dossier}/sshd.pid\nStrictModes no\nUsePAM no\nPermitRootLogin yes\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nAllowTcpForwarding yes\n"
                    f"ForceCommand sh {forcee} {self.serveur}\nLogLevel ERROR\n")
        self.processus = None
        # A port free a moment ago may be taken by the time sshd binds it: a few tries.
        for _ in range(5):
            self.port = port_libre()
            processus = lancer(["/usr/sbin/sshd", "-D", "-e", "-f", config, "-p", str(self.port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            def pret():
                if processus.poll() is not None:
                    return True
                with socket.socket() as s:
                    return s.connect_ex(("127.0.0.1", self.port)) == 0
            attendre(pret, 30, "sshd")
            if processus.poll() is None:
                self.processus = processus
                break
        assert self.processus, "sshd ne démarre pas"

    def connexions(self):
        """Established TCP connections towards this sshd, as the system lists them."""
        nombre = 0
        with open("/proc/net/tcp") as f:
            for ligne in f.readlines()[1:]:
                champs = ligne.split()
                if int(champs[2].split(":")[1], 16) == self.port and champs[3] == "01":
                    nombre += 1
        return nombre

    def commande_recue(self):
        with open(os.path.join(self.serveur, "commande-recue"), encoding="utf-8") as f:
            return f.read()

    def autoriser(self, cle_publique):
        with open(cle_publique) as entree, open(self.autorisees, "a") as sortie:
            sortie.write(entree.read())

    def arreter(self):
        finir(self.processus)


class Programme:
    """The real program, driven through WebKitWebDriver, in a throwaway profile on one bus."""

    def __init__(self, options, racine, bus):
        self.options = options
        self.donnees = os.path.join(racine, "config", SERVICE)
        env = environnement_jetable(racine, COMPUTERNAME=APPAREIL, DBUS_SESSION_BUS_ADDRESS=bus.adresse)
        self.runtime = env["XDG_RUNTIME_DIR"]
        env.pop("SSH_AUTH_SOCK", None)  # only the throwaway profile's key may open the session
        self.core = module_page(options.page, "core")
        self.event = module_page(options.page, "event")
        self.pilote = Pilote(options.programme, options.pilote, env)
        self.demarrer()

    def demarrer(self):
        self.pilote.ouvrir()
        attendre(lambda: page_prete(self.pilote), quoi="page prête")

    def redemarrer(self):
        self.pilote.fermer()
        attendre(lambda: not processus_du_programme(self.options.programme, self.runtime), 20, "fin du programme")
        self.demarrer()

    def appeler(self, nom, args=None):
        return self.pilote.script_async(APPEL, self.core, nom, args or {})

    def valeur(self, nom, args=None):
        reponse = self.appeler(nom, args)
        assert reponse.get("ok"), (nom, reponse)
        return reponse["valeur"]

    def serveur_json(self):
        try:
            with open(os.path.join(self.donnees, "serveur.json"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def envoyer(self, texte):
        """Sends a message and waits for its run's terminal event; the run's events in order."""
        reponse = self.pilote.script_async(ENVOI, self.core, self.event, texte)
        assert reponse.get("ok"), reponse
        run_id = reponse["valeur"]["runId"]
        attendre(lambda: self.pilote.script("return window.__recus.some(r => r.run_id === arguments[0] "
                                            "&& r.event.startsWith('run.'))", run_id), 30, "fin de l’exécution")
        return run_id, self.pilote.script("return window.__recus.filter(r => r.run_id === arguments[0])", run_id)

    def arreter(self):
        self.pilote.arreter()
        for pid in processus_du_programme(self.options.programme, self.runtime):
            os.kill(pid, signal.SIGTERM)
        # A program still ending holds the single-instance lock: the next start would only
        # hand it its line and leave.
        attendre(lambda: not processus_du_programme(self.options.programme, self.runtime), 20, "fin du programme")


SCENARIO = {
    "executions": {"evenements": [{"event": "message.delta", "delta": d} for d in ("Bon", "jour", " !")],
                   "terminal": {"event": "run.completed", "output": "Bonjour !"}},
    "sessions": {"liste": [{"id": "s-serveur", "title": "Sur le serveur", "message_count": 2}]},
}


def verifier_lien_utilise(programme, serveur, hote_attendu):
    """A message and its events, then the list, through the link; what the server saw."""
    avant = len(serveur.appels())
    run_id, recus = programme.envoyer("Bonjour le serveur")
    assert [r["event"] for r in recus] == ["message.delta"] * 3 + ["run.completed"], recus
    assert "".join(r["delta"] for r in recus if r["event"] == "message.delta") == "Bonjour !", recus
    liste = programme.valeur("lister_conversations")
    assert [c["id"] for c in liste] == ["s-serveur"] and liste[0]["titre"] == "Sur le serveur", liste
    nouvelles = serveur.appels()[avant:]
    runs = [a for a in nouvelles if a.get("execution") == "POST" and a["chemin"] == "/v1/runs"]
    assert len(runs) == 1, nouvelles
    entetes = runs[0]["entetes"]
    assert entetes.get("Authorization") == f"Bearer {CLE}", entetes
    assert entetes.get("X-Kelo-Session-Key") == "desktop:poste-e2e-1", entetes
    assert hote_attendu(entetes.get("Host")), entetes
    assert any(a.get("execution") == "GET" and a["chemin"] == f"/v1/runs/{run_id}/events" for a in nouvelles), nouvelles
    assert any(a.get("sessions") == "GET" and a["chemin"].startswith("/api/sessions?") for a in nouvelles), nouvelles


def attendre_lien_pret(programme, mode, limite=30):
    def pret():
        etat = programme.valeur("etat_kelo")
        return etat if etat["connexion"]["mode"] == mode and etat["passerelle"]["statut"] == "prete" else None
    return attendre(pret, limite, f"lien {mode} prêt")


def partie_directe(echecs, programme, serveur, bus):
    url = f"http://127.0.0.1:{serveur.port}"
    compte = f"api:{url}"

    def cle_refusee():
        reponse = programme.appeler("connecter_serveur_direct", {"url": url + "/", "cle": "une-autre-cle-de-32-caracteres!!"})
        assert reponse == {"ok": False, "erreur": "Le serveur refuse la clé de l’API : appairez-le de nouveau "
                                                 "(kelo appairer)."}, reponse
        assert programme.serveur_json() is None
        assert bus.entrees(compte) == []
        assert programme.valeur("etat_kelo")["connexion"]["mode"] == "local"
    echecs.verifier("une clé refusée par le serveur : sa phrase, rien d’écrit", cle_refusee)

    def connexion():
        programme.pilote.script_async(ECOUTE_ETAT, programme.event)
        reponse = programme.appeler("connecter_serveur_direct", {"url": f"  {url}//  ", "cle": f"  {CLE} "})
        assert reponse.get("ok") and reponse["cles"] == ["etape", "etat"], reponse
        assert reponse["valeur"]["etape"] == "connecte", reponse
        etat = reponse["valeur"]["etat"]
        assert etat["connexion"] == {"mode": "direct", "libelle": url, "nom": None, "versionServeur": None,
                                     "trousseau": True}, etat["connexion"]
        assert etat["passerelle"]["statut"] == "prete", etat["passerelle"]
        assert programme.pilote.script("return window.__etats.at(-1)") == etat
        assert programme.serveur_json() == (
            f'{{\n  "mode": "direct",\n  "ssh": null,\n  "port_api": null,\n  "url": "{url}",\n'
            '  "version": null,\n  "empreintes": [],\n  "nom": null\n}\n'), programme.serveur_json()
        assert len(bus.entrees(compte)) == 1, bus.entrees(compte)
    echecs.verifier("lien direct : « connecte », mode direct, serveur.json et la clé au trousseau", connexion)

    def echecs_sans_effet():
        ferme = port_libre()
        reponse = programme.appeler("connecter_serveur_direct", {"url": f"http://127.0.0.1:{ferme}", "cle": CLE})
        assert not reponse["ok"] and reponse["erreur"].startswith("L’API de Kelo ne répond pas sur le serveur : ") \
            and reponse["erreur"].endswith(". Lancez « kelo appairer » sur le serveur, puis réessayez."), reponse
        reponse = programme.appeler("connecter_serveur_direct", {"url": url, "cle": "une-autre-cle-de-32-caracteres!!"})
        assert reponse["erreur"] == "Le serveur refuse la clé de l’API : appairez-le de nouveau (kelo appairer).", reponse
        # The link in place and its saved connection are untouched.
        assert json.loads(programme.serveur_json())["url"] == url
        assert programme.valeur("etat_kelo")["passerelle"]["statut"] == "prete"
        assert programme.valeur("lister_conversations") == []
    echecs.verifier("un lien direct qui échoue laisse le lien en place", echecs_sans_effet)

    serveur.scenario(SCENARIO)
    echecs.verifier("lien direct : un message et ses événements, la liste des conversations",
                    lambda: verifier_lien_utilise(programme, serveur, lambda h: h == f"127.0.0.1:{serveur.port}"))

    def cle_refusee_par_la_suite():
        serveur.scenario(dict(SCENARIO, cle_refusee=True))
        try:
            reponse = programme.appeler("lister_conversations")
        finally:
            serveur.scenario(SCENARIO)
        assert reponse == {"ok": False, "erreur": "Le serveur Kelo refuse la clé : appairez-le de nouveau "
                                                 "(Réglages › Kelo)."}, reponse
    echecs.verifier("lien direct : une clé refusée ensuite donne la phrase du serveur", cle_refusee_par_la_suite)

    def reconnexion():
        avant = len(serveur.appels())
        etat = programme.valeur("reconnecter_serveur")
        assert etat["connexion"]["mode"] == "direct" and etat["passerelle"]["statut"] == "prete", etat
        chemins = [a.get("chemin") for a in serveur.appels()[avant:] if "http" in a]
        assert chemins[:2] == ["/health", "/v1/capabilities"], chemins
    echecs.verifier("reconnecter_serveur rétablit le lien direct", reconnexion)

    def au_redemarrage():
        programme.redemarrer()
        # Only the snapshot is read: the saved link comes back by itself.
        etat = attendre_lien_pret(programme, "direct")
        assert etat["connexion"]["libelle"] == url and etat["connexion"]["trousseau"] is True, etat
        assert len(programme.valeur("lister_conversations")) == 1
    echecs.verifier("au lancement suivant, le lien direct revient seul (clé lue au trousseau)", au_redemarrage)

    def retablissement_refuse():
        refus = "Le serveur refuse la clé de l’API : appairez-le de nouveau (kelo appairer)."
        serveur.scenario(dict(SCENARIO, cle_refusee=True))
        programme.redemarrer()

        def en_erreur():
            etat = programme.valeur("etat_kelo")
            return etat if etat["passerelle"]["statut"] == "erreur" else None
        etat = attendre(en_erreur, 30, "échec du rétablissement")
        assert etat["passerelle"]["message"] == refus and etat["connexion"]["mode"] == "direct", etat
        # Requests fail with the link's last error, before anything is sent.
        avant = len(serveur.appels())
        assert programme.appeler("lister_conversations") == {"ok": False, "erreur": refus}
        assert not [a for a in serveur.appels()[avant:] if a.get("sessions")], serveur.appels()[avant:]
        assert programme.appeler("reconnecter_serveur") == {"ok": False, "erreur": refus}
        serveur.scenario(SCENARIO)
        assert programme.valeur("reconnecter_serveur")["passerelle"]["statut"] == "prete"
        assert len(programme.valeur("lister_conversations")) == 1
    echecs.verifier("au lancement, un serveur qui refuse la clé : l’erreur est montrée, Se reconnecter rétablit",
                    retablissement_refuse)

    def retour_local():
        etat = programme.valeur("utiliser_kelo_local")
        assert etat["connexion"] == {"mode": "local", "libelle": None, "nom": None, "versionServeur": None,
                                     "trousseau": True}, etat["connexion"]
        assert programme.serveur_json() == TEXTE_SERVEUR_LOCAL, programme.serveur_json()
        assert bus.entrees(compte) == []
        reponse = programme.appeler("lister_conversations")
        assert reponse == {"ok": False, "erreur": "L’API locale de Kelo n’est pas encore configurée : démarrez Kelo "
                                                 "depuis l’application."}, reponse
        # The key is gone from memory too.
        reponse = programme.appeler("reconnecter_serveur")
        assert reponse == {"ok": False, "erreur": "La clé du serveur n’est plus disponible : appairez-le de nouveau "
                                                 "(Réglages › Kelo)."}, reponse
    echecs.verifier("utiliser_kelo_local : mode local, serveur.json local, la clé effacée", retour_local)


class ServeurEphemere(ThreadingHTTPServer):
    """A server that tells its version on /health, then goes away."""
    daemon_threads = True

    def __init__(self):
        class Gestionnaire(BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/health":
                    statut, corps = 200, {"status": "ok", "version": "9.9.9"}
                elif self.path == "/v1/capabilities" and self.headers.get("Authorization") == f"Bearer {CLE}":
                    statut, corps = 200, {"object": "capabilities", "features": {}}
                else:
                    statut, corps = 401, {"error": {"code": "unauthorized", "message": "no"}}
                donnees = json.dumps(corps).encode()
                self.send_response(statut)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(donnees)))
                self.end_headers()
                self.wfile.write(donnees)

            def log_message(self, *args):
                pass
        super().__init__(("127.0.0.1", 0), Gestionnaire)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def arreter(self):
        self.shutdown()
        self.server_close()


def partie_serveur_parti(echecs, programme):
    def parti():
        ephemere = ServeurEphemere()
        try:
            url = f"http://127.0.0.1:{ephemere.server_address[1]}"
            reponse = programme.appeler("connecter_serveur_direct", {"url": url, "cle": CLE})
            assert reponse.get("ok") and reponse["valeur"]["etat"]["connexion"]["versionServeur"] == "9.9.9", reponse
            assert json.loads(programme.serveur_json())["version"] == "9.9.9"
        finally:
            ephemere.arreter()
        reponse = programme.appeler("lister_conversations")
        assert not reponse["ok"] and reponse["erreur"].startswith("Le serveur Kelo ne répond pas (") \
            and reponse["erreur"].endswith("). La connexion se rétablit toute seule ; sinon, Réglages › Kelo › "
                                           "Se reconnecter."), reponse
        programme.valeur("utiliser_kelo_local")
    echecs.verifier("la version dite par le serveur est gardée ; un serveur parti donne la phrase du serveur "
                    "injoignable", parti)


def partie_sans_trousseau(echecs, programme, serveur):
    url = f"http://127.0.0.1:{serveur.port}"

    def de_memoire():
        reponse = programme.appeler("connecter_serveur_direct", {"url": url, "cle": CLE})
        assert reponse.get("ok") and reponse["valeur"]["etape"] == "connecte", reponse
        assert reponse["valeur"]["etat"]["connexion"]["trousseau"] is False, reponse
        assert len(programme.valeur("lister_conversations")) == 1
        assert programme.valeur("reconnecter_serveur")["passerelle"]["statut"] == "prete"
    echecs.verifier("sans trousseau : le lien marche de mémoire, trousseau false", de_memoire)

    def apres_redemarrage():
        programme.redemarrer()
        texte = "La clé du serveur n’est plus disponible : appairez-le de nouveau (Réglages › Kelo)."

        def en_erreur():
            etat = programme.valeur("etat_kelo")
            return etat if etat["passerelle"]["statut"] == "erreur" else None
        etat = attendre(en_erreur, 30, "échec du rétablissement")
        assert etat["passerelle"]["message"] == texte and etat["connexion"]["mode"] == "direct", etat
        assert programme.appeler("lister_conversations") == {"ok": False, "erreur": texte}
        programme.valeur("utiliser_kelo_local")
    echecs.verifier("sans trousseau : au lancement suivant, la clé manque et l’appairage est demandé", apres_redemarrage)


def partie_ssh(echecs, programme, serveur, bus, racine):
    sshd = Sshd(racine, {"cle": CLE, "port": serveur.port, "nom": "serveur d’essai", "version": "0.4.2"})
    try:
        cle = os.path.join(racine, ".ssh", "id_ed25519")
        os.makedirs(os.path.dirname(cle), 0o700)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "poste", "-f", cle], check=True)
        sshd.autoriser(cle + ".pub")
        utilisateur = getpass.getuser()
        adresse = f"{utilisateur}@127.0.0.1:{sshd.port}"

        def cle_refusee_par_l_api():
            code = json.dumps({"cle": "ffffffffffffffffffff", "port": serveur.port, "empreinte": sshd.empreinte})
            reponse = programme.appeler("connecter_serveur", {"params": {"adresse": adresse, "code": code}})
            assert reponse == {"ok": False, "erreur": "Le serveur refuse la clé de l’API : appairez-le de nouveau "
                                                     "(kelo appairer)."}, reponse
            assert programme.serveur_json() == TEXTE_SERVEUR_LOCAL
            assert bus.entrees(f"api:{adresse}") == []
            assert programme.valeur("etat_kelo")["connexion"]["mode"] == "local"
            # The tunnel is closed with its session.
            attendre(lambda: sshd.connexions() == 0, 30, "session SSH fermée")
        echecs.verifier("appairage SSH refusé par l’API : sa phrase, rien d’écrit, la session fermée",
                        cle_refusee_par_l_api)

        def appairage():
            reponse = programme.appeler("connecter_serveur", {"params": {"adresse": adresse}})
            assert reponse.get("ok"), reponse
            assert reponse["valeur"] == {"etape": "obstacle", "obstacle": {"type": "empreinte-a-confirmer",
                                                                           "empreinte": sshd.empreinte}}, reponse
            assert programme.serveur_json() == TEXTE_SERVEUR_LOCAL
            reponse = programme.appeler("connecter_serveur", {"params": {"adresse": adresse,
                                                                         "empreinteConfirmee": sshd.empreinte}})
            assert reponse.get("ok") and reponse["valeur"]["etape"] == "connecte", reponse
            assert sshd.commande_recue().startswith("sh -lc "), sshd.commande_recue()
            etat = reponse["valeur"]["etat"]
            assert etat["connexion"] == {"mode": "ssh", "libelle": adresse, "nom": "serveur d’essai",
                                         "versionServeur": "0.4.2", "trousseau": True}, etat["connexion"]
            assert etat["passerelle"]["statut"] == "prete", etat
            assert json.loads(programme.serveur_json()) == {
                "mode": "ssh", "ssh": {"utilisateur": utilisateur, "hote": "127.0.0.1", "port": sshd.port},
                "port_api": serveur.port, "url": None, "version": "0.4.2", "empreintes": [sshd.empreinte],
                "nom": "serveur d’essai"}, programme.serveur_json()
            assert len(bus.entrees(f"api:{adresse}")) == 1
            assert sshd.connexions() == 1, sshd.connexions()
        echecs.verifier("appairage SSH : empreinte à confirmer, puis « connecte » en mode ssh", appairage)

        def nouvel_appairage():
            # The saved fingerprint serves for the same target: nothing to confirm again.
            reponse = programme.appeler("connecter_serveur", {"params": {"adresse": f" ssh://{adresse} "}})
            assert reponse.get("ok") and reponse["valeur"]["etape"] == "connecte", reponse
            # The replaced link's session is closed: one connection to the server is left.
            attendre(lambda: sshd.connexions() == 1, 30, "une seule session SSH")
            assert json.loads(programme.serveur_json())["empreintes"] == [sshd.empreinte]
        echecs.verifier("un nouvel appairage du même serveur remplace le lien et ferme l’ancienne session",
                        nouvel_appairage)

        # Through the tunnel the client names the tunnel's own port, never the gateway's.
        par_tunnel = lambda h: h.startswith("127.0.0.1:") and h != f"127.0.0.1:{serveur.port}"  # noqa: E731
        echecs.verifier("lien SSH : un message et ses événements, la liste, par le tunnel",
                        lambda: verifier_lien_utilise(programme, serveur, par_tunnel))

        def remplace_par_un_lien_direct():
            hote = [a["entetes"]["Host"] for a in serveur.appels() if "entetes" in a][-1]
            port_tunnel = int(hote.rsplit(":", 1)[1])
            reponse = programme.appeler("connecter_serveur_direct", {"url": f"http://127.0.0.1:{serveur.port}", "cle": CLE})
            assert reponse.get("ok") and reponse["valeur"]["etat"]["connexion"]["mode"] == "direct", reponse
            attendre(lambda: sshd.connexions() == 0, 30, "session SSH fermée")
            with socket.socket() as s:
                assert s.connect_ex(("127.0.0.1", port_tunnel)) != 0, "le tunnel écoute encore"
            # Back to the SSH server: its fingerprint is no longer saved, so it is confirmed again.
            reponse = programme.appeler("connecter_serveur", {"params": {"adresse": adresse}})
            assert reponse["valeur"]["etape"] == "obstacle", reponse
            reponse = programme.appeler("connecter_serveur", {"params": {"adresse": adresse,
                                                                         "empreinteConfirmee": sshd.empreinte}})
            assert reponse["valeur"]["etape"] == "connecte", reponse
        echecs.verifier("un lien direct installé à la place du lien SSH ferme sa session et son tunnel",
                        remplace_par_un_lien_direct)

        def au_redemarrage():
            programme.redemarrer()
            etat = attendre_lien_pret(programme, "ssh")
            assert etat["connexion"]["libelle"] == adresse and etat["connexion"]["trousseau"] is True, etat
            verifier_lien_utilise(programme, serveur, par_tunnel)
            # Without its key the session would need a password: at start nobody is asked.
            os.rename(cle, cle + ".rangee")
            programme.redemarrer()

            def en_erreur():
                etat = programme.valeur("etat_kelo")
                return etat if etat["passerelle"]["statut"] == "erreur" else None
            etat = attendre(en_erreur, 30, "échec du rétablissement")
            assert etat["passerelle"]["message"] == (f"La connexion à {adresse} demande votre intervention : "
                                                     "reconnectez le serveur dans Réglages › Kelo."), etat
            os.rename(cle + ".rangee", cle)
            assert programme.valeur("reconnecter_serveur")["passerelle"]["statut"] == "prete"
            verifier_lien_utilise(programme, serveur, par_tunnel)
            # Closing the link while the run's tunnelled connections wind down.
            assert sshd.connexions() == 1, sshd.connexions()
            assert programme.valeur("utiliser_kelo_local")["connexion"]["mode"] == "local"
            attendre(lambda: sshd.connexions() == 0, 30, "session SSH fermée")
            assert programme.serveur_json() == TEXTE_SERVEUR_LOCAL
            assert bus.entrees(f"api:{adresse}") == []
        echecs.verifier("au lancement suivant, le lien SSH revient seul et sert ; sans clé, rien n’est demandé ; "
                        "puis retour au local", au_redemarrage)
    finally:
        sshd.arreter()


def main():
    options = analyseur(page=True, agent=True).parse_args()
    if sans_ecran():
        return 1

    racine = tempfile.mkdtemp(prefix="kelo-e2e-distant-")
    agent = os.path.join(racine, "agent")
    os.makedirs(agent)
    for nom in os.listdir(options.agent):
        if nom.endswith(".py"):
            shutil.copy(os.path.join(options.agent, nom), agent)
    echecs = Echecs()
    serveur = bus = programme = None
    debut = time.monotonic()
    try:
        serveur = Serveur(racine, agent)
        bus = Bus(racine, "bus-trousseau", trousseau=True)
        programme = Programme(options, racine, bus)
        partie_directe(echecs, programme, serveur, bus)
        partie_ssh(echecs, programme, serveur, bus, racine)
        programme.arreter()
        programme = None
        bus.arreter()

        bus = Bus(racine, "bus-sans-trousseau", trousseau=False)
        programme = Programme(options, racine, bus)
        partie_sans_trousseau(echecs, programme, serveur)
        partie_serveur_parti(echecs, programme)
    except Exception as erreur:
        echecs.rates.append("mise en place")
        print(f"ÉCHEC   mise en place : {erreur}", flush=True)
    finally:
        if programme:
            programme.arreter()
        if bus:
            bus.arreter()
        if serveur:
            finir(serveur.processus)
        shutil.rmtree(racine, ignore_errors=True)
    print(f"durée   {time.monotonic() - debut:.1f} s", flush=True)
    print(f"{echecs.reussis} passed, {len(echecs.rates)} failed")
    return 1 if echecs.rates else 0


if __name__ == "__main__":
    sys.exit(main())
