#!/usr/bin/env python3
"""End-to-end run of the update trial at start in the real program.

The two programs are test builds of kelo-desktop whose only difference from it is their
compiled configuration: the public key of the build folder's throwaway key pair, and for the
second a later version. Each case copies the first into a throwaway folder, serves a feed and
its package over HTTPS on 127.0.0.1 with a root made here, starts the copy with the trial asked
for, and follows it: the outcome file, the restart into the file that now stands at the
program's path, and the restarted program, which must start, set up and not try again.

Run under a display and a session bus (xvfb-run + dbus-run-session, as outils/tester.sh does).
Every folder is a throwaway one, every port a free loopback port, every wait a condition with
a limit.
"""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from essai import environnement_jetable, sur_bus_prive  # noqa: E402

LIMITE = 60.0
ARGUMENT = "--essai-maj"  # carried over by the restart like any argument


def attendre(condition, limite=LIMITE, quoi="condition"):
    fin = time.monotonic() + limite
    while time.monotonic() < fin:
        valeur = condition()
        if valeur:
            return valeur
        time.sleep(0.02)
    raise AssertionError(f"délai dépassé : {quoi}")


def lancer(commande, dossier):
    sortie = subprocess.run(commande, cwd=dossier, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=LIMITE)
    if sortie.returncode != 0:
        raise RuntimeError(f"{commande[0]}: {sortie.stdout.decode(errors='replace')}")


def certificats(dossier):
    """A test root and a server certificate for 127.0.0.1 signed by it."""
    with open(os.path.join(dossier, "serveur.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    courbe = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    lancer(["openssl", "req", "-x509", *courbe, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Kelo Desktop test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign"], dossier)
    lancer(["openssl", "req", "-new", *courbe, "-keyout", "serveur.key", "-out", "serveur.csr",
            "-subj", "/CN=kelo-test-server"], dossier)
    lancer(["openssl", "x509", "-req", "-in", "serveur.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
            "-days", "2", "-extfile", "serveur.ext", "-out", "serveur.pem"], dossier)
    return os.path.join(dossier, "ca.pem"), os.path.join(dossier, "serveur.pem"), os.path.join(dossier, "serveur.key")


def signer(cle_secrete, contenu, dossier):
    """The text of a minisign signature file of `contenu`, made with the minisign tool."""
    chemin = os.path.join(dossier, "a-signer")
    with open(chemin, "wb") as f:
        f.write(contenu)
    lancer(["minisign", "-S", "-W", "-s", cle_secrete, "-m", chemin, "-x", chemin + ".minisig",
            "-t", "essai de mise à jour"], dossier)
    with open(chemin + ".minisig", "rb") as f:
        return f.read()


class Site:
    """The feed and its package; counts every connection and every request it receives."""

    def __init__(self):
        self.verrou = threading.Lock()
        self.flux = b"{}"
        self.paquet = b""
        self.connexions = []  # the moment of each connection
        self.requetes = []

    def preparer(self, flux, paquet):
        with self.verrou:
            self.flux, self.paquet = flux, paquet
            self.connexions, self.requetes = [], []

    def releve(self):
        with self.verrou:
            return list(self.connexions), list(self.requetes)


def serveur_https(site, certificat, cle):
    contexte = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    contexte.load_cert_chain(certificat, cle)

    class Reponses(BaseHTTPRequestHandler):
        def do_GET(self):
            with site.verrou:
                site.requetes.append(self.path)
                corps = {"/desktop/latest.json": site.flux, "/paquet": site.paquet}.get(self.path)
            self.send_response(404 if corps is None else 200)
            self.send_header("Content-Length", str(len(corps or b"")))
            self.end_headers()
            self.wfile.write(corps or b"")

        def log_message(self, *args):
            pass

    class Serveur(ThreadingHTTPServer):
        daemon_threads = True

        def get_request(self):
            connexion, adresse = self.socket.accept()
            with site.verrou:
                site.connexions.append(time.monotonic())
            return connexion, adresse

        def finish_request(self, requete, adresse):
            # The handshake runs on the connection's own thread.
            try:
                tls = contexte.wrap_socket(requete, server_side=True)
            except OSError:
                return
            try:
                Reponses(tls, adresse, self)
            finally:
                tls.close()

        def handle_error(self, requete, adresse):
            pass  # a client that goes away mid-answer is no failure of the server

    serveur = Serveur(("127.0.0.1", 0), Reponses)
    threading.Thread(target=serveur.serve_forever, daemon=True).start()
    return serveur


def lire(chemin):
    with open(chemin, "rb") as f:
        return f.read()


def texte_si_present(chemin):
    try:
        return lire(chemin).decode()
    except FileNotFoundError:
        return None


def programmes(dossier_app, runtime):
    """The processes of this case's program: started from its folder, with its runtime folder."""
    trouves = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if not os.readlink(f"/proc/{pid}/exe").startswith(dossier_app + "/"):
                continue
            environnement = lire(f"/proc/{pid}/environ").split(b"\0")
            if f"XDG_RUNTIME_DIR={runtime}".encode() in environnement:
                trouves.append(int(pid))
        except OSError:
            continue
    return trouves


def capte_sigterm(pid):
    """Whether the process has its SIGTERM handler: the program sets it just before its event
    loop, whose first turn runs the set-up before any signal is dispatched."""
    try:
        for ligne in lire(f"/proc/{pid}/status").decode().splitlines():
            if ligne.startswith("SigCgt:"):
                return bool(int(ligne.split()[1], 16) & (1 << (signal.SIGTERM - 1)))
    except OSError:
        return False
    return False


def descendants(pid):
    """The processes below `pid`, children first: WebKit may put its page's process inside a sandbox."""
    parents = {}
    for autre in os.listdir("/proc"):
        if autre.isdigit():
            try:
                stat = lire(f"/proc/{autre}/stat").decode()
                parents[int(autre)] = int(stat.rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
    trouves, cherches = [], [pid]
    while cherches:
        parent = cherches.pop()
        for autre, son_parent in parents.items():
            if son_parent == parent:
                trouves.append(autre)
                cherches.append(autre)
    return trouves


def processus_de_page(pid):
    for autre in descendants(pid):
        try:
            if os.readlink(f"/proc/{autre}/exe").endswith("WebKitWebProcess"):
                return True
        except OSError:
            continue
    return False


def identite(chemin):
    infos = os.stat(chemin)
    return infos.st_dev, infos.st_ino


class Essai:
    def __init__(self, options, racine, site, adresse_flux, ca):
        self.options = options
        self.racine = racine
        self.site = site
        self.adresse_flux = adresse_flux
        self.ca = ca
        self.plateforme = f"linux-{os.uname().machine}"
        self.ancien = lire(options.ancien)
        self.nouveau = lire(options.nouveau)

    def flux(self, version, signature, adresse_paquet):
        return json.dumps({"version": version, "notes": "Essai", "pub_date": "2026-12-01T10:00:00Z", "platforms": {
            self.plateforme: {"url": adresse_paquet, "signature": base64.b64encode(signature).decode()}}}).encode()

    def derouler(self, nom, version, signature, attendu, installe, adresse_flux=None):
        """One start with the trial asked for. `attendu` is the exact outcome file; `installe`
        whether the package must then stand at the program's path; `adresse_flux` another feed."""
        joignable = adresse_flux is None
        adresse_flux = adresse_flux or self.adresse_flux
        dossier = tempfile.mkdtemp(prefix=nom.replace(" ", "-") + "-", dir=self.racine)
        dossier_app = os.path.join(dossier, "app")
        os.mkdir(dossier_app)
        programme = os.path.join(dossier_app, "kelo-desktop")
        shutil.copyfile(self.options.ancien, programme)
        os.chmod(programme, 0o755)
        avant = identite(programme)
        env = environnement_jetable(dossier, base={k: v for k, v in os.environ.items() if not k.startswith("KELO_")},
                                    KELO_DESKTOP_MAJ_ESSAI="installer", KELO_DESKTOP_MAJ_URL=adresse_flux,
                                    KELO_DESKTOP_MAJ_CA=self.ca)
        runtime = env["XDG_RUNTIME_DIR"]
        donnees = os.path.join(dossier, "config", "fr.kelo.desktop")
        fichier_essai = os.path.join(donnees, "maj-essai.json")
        os.makedirs(donnees)
        # Replaced whole by the trial's outcome.
        with open(fichier_essai, "w") as f:
            f.write('{"etape":"ancien contenu, plus long que tous ceux que l’essai écrit","x":[1,2,3,4,5,6,7,8]}')

        adresse_paquet = self.adresse_flux.rsplit("/desktop/", 1)[0] + "/paquet"
        self.site.preparer(self.flux(version, signature, adresse_paquet), self.nouveau)
        attendues = (["/desktop/latest.json"] if joignable else []) + (["/paquet"] if "version" in json.loads(attendu) else [])

        journal = open(os.path.join(dossier, "programme.log"), "wb")
        debut = time.monotonic()
        premier = subprocess.Popen([programme, ARGUMENT], env=env, stdin=subprocess.DEVNULL, stdout=journal,
                                   stderr=subprocess.STDOUT)
        suivant = None
        try:
            # The first program ends by its restart, with status 0, once the outcome is written.
            code = premier.wait(LIMITE)
            assert code == 0, f"le premier programme finit par {code} : {lire(journal.name)[-2000:]!r}"
            assert texte_si_present(fichier_essai) == attendu, texte_si_present(fichier_essai)
            assert self.site.releve()[1] == attendues, self.site.releve()

            # Nothing but the program at its path: no left-over partial file either way.
            assert os.listdir(dossier_app) == ["kelo-desktop"], os.listdir(dossier_app)
            if installe:
                assert lire(programme) == self.nouveau, "le paquet installé n’est pas celui servi"
                assert identite(programme) != avant
                assert os.stat(programme).st_mode & 0o777 == 0o755, oct(os.stat(programme).st_mode)
            else:
                assert identite(programme) == avant, "le programme a été remplacé"
                assert lire(programme) == self.ancien, "le programme a changé"

            # One restart, into the file that stands at the program's path now, with the same
            # arguments and the mark of the trial done.
            suivants = attendre(lambda: programmes(dossier_app, runtime), quoi="programme relancé")
            relance = time.monotonic()
            assert len(suivants) == 1, suivants
            suivant = suivants[0]
            assert identite(f"/proc/{suivant}/exe") == identite(programme), "le programme relancé n’est pas le fichier installé"
            assert lire(f"/proc/{suivant}/cmdline").split(b"\0")[:-1] == [programme.encode(), ARGUMENT.encode()]
            assert b"KELO_DESKTOP_MAJ_ESSAI_FAIT=1" in lire(f"/proc/{suivant}/environ").split(b"\0")

            # The restarted program sets up (its window and its page's process come) and does not
            # try again: neither the feed nor the package is asked for by it, its outcome file stays.
            attendre(lambda: capte_sigterm(suivant), quoi="programme relancé prêt")
            attendre(lambda: processus_de_page(suivant), quoi="processus de la page du programme relancé")
            # An absence is only seen over a span: the one the first program took from its start to
            # its feed, twice over, from the restart on. The trial's request comes right after the
            # window, on a thread of its own that nothing of the program waits for.
            vers_le_flux = (self.site.releve()[0][0] if joignable else time.monotonic()) - debut
            time.sleep(max(0.0, relance + 2 * vers_le_flux + 0.2 - time.monotonic()))
            try:
                os.kill(suivant, signal.SIGTERM)
            except ProcessLookupError:
                pass  # already gone by itself: what it asked for tells why
            attendre(lambda: not os.path.exists(f"/proc/{suivant}") or suivant not in programmes(dossier_app, runtime),
                     quoi="fin du programme relancé")
            suivant = None
            connexions, requetes = self.site.releve()
            assert requetes == attendues, f"le programme relancé a refait l’essai : {requetes}"
            assert len(connexions) == len(attendues), f"le programme relancé a refait l’essai : {len(connexions)} connexions"
            assert texte_si_present(fichier_essai) == attendu, texte_si_present(fichier_essai)
            assert programmes(dossier_app, runtime) == [], "un autre programme a été lancé"
            # Only a program that had set up its window writes the window's state when it ends.
            assert os.path.isfile(os.path.join(donnees, ".window-state.json")), os.listdir(donnees)
        finally:
            # A program that restarts itself again and again is ended until none is left.
            fin = time.monotonic() + 10
            while (restants := ([suivant] if suivant else []) + programmes(dossier_app, runtime)) and time.monotonic() < fin:
                suivant = None
                for pid in restants:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                time.sleep(0.05)
            if premier.poll() is None:
                premier.kill()
                premier.wait()
            journal.close()


class Echecs:
    def __init__(self):
        self.reussis = 0
        self.rates = []

    def verifier(self, nom, fonction):
        debut = time.monotonic()
        try:
            fonction()
            self.reussis += 1
            print(f"ok      {nom} ({time.monotonic() - debut:.1f} s)", flush=True)
        except Exception as erreur:
            self.rates.append(nom)
            print(f"ÉCHEC   {nom}: {erreur}", flush=True)


def main():
    sur_bus_prive()
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--ancien", required=True, help="the program built with the test key")
    arguments.add_argument("--nouveau", required=True, help="the same with the test key and a later version")
    arguments.add_argument("--cle-secrete", required=True, help="the test key pair's secret key")
    arguments.add_argument("--version-ancienne", required=True)
    arguments.add_argument("--version-nouvelle", required=True)
    options = arguments.parse_args()
    for nom in ("ancien", "nouveau", "cle_secrete"):
        setattr(options, nom, os.path.abspath(getattr(options, nom)))
    if not os.environ.get("DISPLAY"):
        print("no display: run under xvfb-run")
        return 1

    racine = tempfile.mkdtemp(prefix="kelo-maj-e2e-")
    echecs = Echecs()
    serveur = None
    try:
        ca, certificat, cle = certificats(racine)
        site = Site()
        serveur = serveur_https(site, certificat, cle)
        adresse_flux = f"https://127.0.0.1:{serveur.server_address[1]}/desktop/latest.json"
        essai = Essai(options, racine, site, adresse_flux, ca)
        nouvelle = options.version_nouvelle
        bonne = signer(options.cle_secrete, essai.nouveau, racine)
        autre = signer(options.cle_secrete, essai.nouveau + b"\0", racine)
        # A key pair the programs do not know.
        lancer(["minisign", "-G", "-W", "-f", "-p", "autre.pub", "-s", "autre.key"], racine)
        etrangere = signer(os.path.join(racine, "autre.key"), essai.nouveau, racine)

        def resultat(erreur=None, etape="echec", version=None):
            objet = {"erreur": erreur, "etape": etape, "version": version}
            return json.dumps({k: v for k, v in objet.items() if v is not None}, separators=(",", ":"),
                              ensure_ascii=False, sort_keys=True)

        refus = "La signature de la mise à jour ne correspond pas: "
        cas = [
            ("installe et relance le nouveau programme", nouvelle, bonne,
             resultat(etape="installee", version=nouvelle), True),
            ("paquet altéré : rien d’installé", nouvelle, autre,
             resultat(refus + "signature invalide", version=nouvelle), False),
            ("signé d’une autre clé : rien d’installé", nouvelle, etrangere,
             resultat(refus + "la signature vient d’une autre clé", version=nouvelle), False),
            ("version en cours : rien", options.version_ancienne, bonne, resultat(etape="rien"), False),
        ]
        for nom, version, signature, attendu, installe in cas:
            echecs.verifier(nom, lambda: essai.derouler(nom, version, signature, attendu, installe))

        # A port bound without listening: every connection to it is refused.
        with socket.socket() as ferme:
            ferme.bind(("127.0.0.1", 0))
            echecs.verifier("flux injoignable : l’échec écrit", lambda: essai.derouler(
                "injoignable", nouvelle, bonne,
                resultat("Vérification impossible : Connection refused (os error 111)"), False,
                f"https://127.0.0.1:{ferme.getsockname()[1]}/desktop/latest.json"))
    finally:
        if serveur:
            serveur.shutdown()
        shutil.rmtree(racine, ignore_errors=True)

    print(f"{echecs.reussis} passed, {len(echecs.rates)} failed")
    return 1 if echecs.rates else 0


if __name__ == "__main__":
    sys.exit(main())
