#!/usr/bin/env python3
"""End to end, a user's first start: the real kelo-desktop on a fresh profile with no agent,
walked through its window as a user would, by the texts on screen and the buttons' labels.

Welcome, "on this computer", approvals, reports, the installation followed to its end against
a loopback publisher's site (the stand-in agent as the release) and a stand-in uv already in
its tools folder (the shipped uv digest pins no file of ours), the model step checked against a
stand-in OpenAI-style service on loopback, then "Commencer": the main window, the gateway of
the installed agent running, the agent's settings written through its "config set".

Run under a display and a session bus (xvfb-run + dbus-run-session), like shell_e2e.py, whose
WebDriver client it uses. Screenshots of a failed stage go to --captures, else a temp folder
that is kept and named.
"""
import base64
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_e2e import analyseur, environnement_jetable, sans_ecran, sur_bus_prive, Pilote, attendre, port_libre, processus_du_programme  # noqa: E402

VERSION = "0.5.0"
# The program's own version, as its configuration states it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "kelo-desktop.conf.json"), encoding="utf-8") as f:
    VERSION_APPLICATION = json.load(f)["version"]
BONNE_CLE = "cle-locale-7f3a9c"
MAUVAISE_CLE = "cle-perimee"
MODELES = ["gemma3:4b", "llama3.2:3b", "qwen2.5:7b"]
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# uv as the installation runs it: "--version" names the pinned release; "sync" waits for the
# test's go-ahead ("uv-feu" beside "outils", so the screen can be looked at mid-way), then
# builds the environment from the release's stand-in agent as uv installs a project's entry point.
UV = r"""#!/bin/sh
ici=$(dirname "$0")/..
if [ "$1" = "--version" ]; then echo "uv 0.12.23 (x86_64-unknown-linux-gnu)"; exit 0; fi
printf '%s|' "$@" >> "$ici/uv-appels"
printf '\n' >> "$ici/uv-appels"
n=0
while [ ! -e "$ici/uv-feu" ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done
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
        """The page through WebDriver; else the whole virtual display (WebKitWebDriver's
        snapshot never comes on some screens of this page, though they are drawn)."""
        os.makedirs(dossier, exist_ok=True)
        chemin = os.path.join(dossier, nom)
        try:
            image = self.pilote.requete("GET", f"/session/{self.pilote.session}/screenshot", limite=5)["value"]
            with open(chemin, "wb") as f:
                f.write(base64.b64decode(image))
        except Exception:
            subprocess.run(["import", "-window", "root", chemin], timeout=20, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return chemin


def profil_neuf(racine, kelo_home, scenario=None):
    """A fresh profile with only what the journey cannot choose: the agent's API port (a free
    one, not the agent's default), no application update check, whose feed is off this machine,
    and uv already in the tools folder, as a second installation finds it; `scenario` is what
    the stand-in agent plays. Gives the installation folder, the application's data folder and
    the API port."""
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
        f.write(UV)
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


def main():
    sur_bus_prive()
    arguments = analyseur(page=False, agent=True)
    arguments.add_argument("--captures", help="folder for the screenshots of a failed stage")
    arguments.add_argument("--garder", action="store_true", help="keep the throwaway profile to look at")
    options = arguments.parse_args()
    if sans_ecran():
        return 1

    racine = tempfile.mkdtemp(prefix="kelo-e2e-parcours-")
    env = environnement_jetable(racine)
    runtime = env["XDG_RUNTIME_DIR"]
    kelo_home = env["KELO_HOME"]
    installation, donnees, port_api = profil_neuf(racine, kelo_home)

    etat_site = {"empreinte_fausse": True}
    site = site_editeur(archive_agent(options.agent), etat_site)
    fournisseur = service_modeles()
    adresse_service = f"{fournisseur.url}/v1"
    captures = options.captures or tempfile.mkdtemp(prefix="kelo-e2e-parcours-captures-")
    env.update(KELO_DESKTOP_BASE_URL=site.url, KELO_DESKTOP_RAPPORTS_URL=site.url + "/api/rapports")
    env.pop("KELO_DESKTOP_ESPACE_REQUIS_FICHIER", None)
    reussis, rate = 0, None
    pilote = None
    try:
        pilote = Pilote(options.programme, options.pilote, env)
        pilote.ouvrir()
        u = Utilisateur(pilote)

        def bienvenue():
            u.voit("je suis Kelo.", "Je prépare un plan, mon équipe s’en occupe. Vous gardez toujours la main.")
            # Welcome, where, control, reports, installation, model, ready.
            assert pilote.script("return !!document.querySelector('[aria-label=\"Étape 1 sur 7\"]')"), u.texte()[:300]
            assert not os.path.exists(os.path.join(installation, "current.txt"))
            u.cliquer("Faire connaissance")
            u.voit("Où tourne Kelo ?", "Kelo sur cet ordinateur", "Kelo sur un serveur")

        def sur_cet_ordinateur():
            u.choisir("Kelo sur cet ordinateur")
            u.cliquer("Continuer")
            u.voit("Vous gardez le contrôle", "Quand me demander votre accord ?")

        def accords():
            u.choisir("Seulement en cas de doute")
            u.cliquer("Continuer")
            # Nothing to write it into yet: it waits for the installation.
            assert pilote.script("return sessionStorage.getItem('kelo-mode-accords')") == "smart"
            u.voit("Envoyer automatiquement les rapports d’erreur pour aider à améliorer Kelo ?")

        def rapports():
            u.cliquer("Non")
            u.voit("J’installe Kelo sur votre ordinateur")
            decision = json.loads(lire(os.path.join(kelo_home, "rapports.json")))
            assert decision["automatique"] is False, decision

        def installation_refusee():
            assert [libelle for libelle, _ in u.marques()] == [
                "Préparation", "Téléchargement de Kelo et vérification de son empreinte", "Outils d’installation",
                "Python et composants de Kelo", "Commande kelo"], u.marques()
            # The installation cannot be left backwards.
            assert not pilote.script(TROUVER, "//button[normalize-space(.)='Retour']"), "Retour offert"
            u.cliquer("Installer Kelo")
            u.voit("Je suis désolé : l’installation n’a pas abouti.",
                   "Empreinte SHA-256 incorrecte : l’archive est corrompue ou a été modifiée.")
            assert [m for _, m in u.marques()] == ["faite", "echec", "attente", "attente", "attente"], u.marques()
            # No automatic report was allowed: the user is offered one instead.
            assert pilote.script(TROUVER, "//button[normalize-space(.)='Envoyer un rapport']"), "pas d’offre de rapport"
            assert not os.path.exists(os.path.join(installation, "current.txt"))
            assert not os.path.exists(os.path.join(installation, "uv-appels")), "uv lancé malgré l’empreinte"
            assert lire(os.path.join(donnees, "installation.log")).splitlines()[-1] == (
                "=== échec : Empreinte SHA-256 incorrecte : l’archive est corrompue ou a été modifiée.")

        def installation_suivie():
            etat_site["empreinte_fausse"] = False
            u.cliquer("Réessayer")
            # uv holds the installation at the dependencies: the screen shows where it stands.
            attendre(lambda: [m for _, m in u.marques()] == ["faite", "faite", "faite", "en-cours", "attente"], 60,
                     "étapes 1 à 3 faites, la quatrième en cours")
            assert u.progression() == 3, u.progression()
            u.cliquer("Voir le détail")
            u.voit(f"✓ Archive kelo-{VERSION}.tar.gz téléchargée, empreinte SHA-256 vérifiée", "✓ uv 0.12.23",
                   "Python et composants de Kelo (une à trois minutes la première fois)…")
            assert pilote.script(TROUVER, "//button[normalize-space(.)='Annuler']"), "pas de bouton Annuler"
            open(os.path.join(installation, "uv-feu"), "w").close()
            u.voit("Kelo est installé.", f"Kelo {VERSION} est installé.", limite=60)
            assert [m for _, m in u.marques()] == ["faite"] * 5, u.marques()
            assert u.progression() == 5, u.progression()

        def installation_sur_disque():
            assert lire(os.path.join(installation, "current.txt")) == VERSION
            venv = os.path.join(installation, "versions", VERSION, "venv", "bin")
            assert os.access(os.path.join(venv, "kelo"), os.X_OK)
            assert lire(os.path.join(installation, "versions", VERSION, ".kelo-installation")) == (
                f"version={VERSION}\nsource={site.url}/releases/kelo-{VERSION}.tar.gz\ninstalle_par=kelo-desktop\n")
            assert "# kelo-prefixe: " + installation in lire(os.path.join(installation, "bin", "kelo"))
            journal = lire(os.path.join(donnees, "installation.log")).splitlines()
            assert journal[-1] == "=== installation terminée ===", journal[-3:]
            assert f"✓ Commande installée : {installation}/bin/kelo" in journal, journal
            appels_uv = [l.split("|") for l in lire(os.path.join(installation, "uv-appels")).splitlines()]
            assert appels_uv == [["sync", "--project", os.path.join(installation, "versions", VERSION), "--no-dev",
                                  "--frozen", "--compile-bytecode", "--python", "3.12", "--extra", "all", ""]], appels_uv
            assert site.chemins()[:6] == ["/releases/latest.txt", f"/releases/kelo-{VERSION}.tar.gz",
                                          f"/releases/kelo-{VERSION}.tar.gz.sha256"] * 2, site.chemins()
            # The retry emptied the log of the refused attempt.
            assert not any(l.startswith("=== échec") for l in journal), journal
            # The approval mode chosen before the agent existed, written once it does.
            attendre(lambda: ["config", "set", "approvals.mode", "smart"] in [a["argv"] for a in appels_agent(kelo_home)],
                     10, "approvals.mode écrit")

        def modele():
            u.voit("Avec quel service d’IA dois-je réfléchir ?", "OpenRouter", "Conseillé")
            u.choisir("Sur cet ordinateur")
            assert u.valeur_champ("Adresse du service") == "http://127.0.0.1:11434/v1"
            u.saisir("Adresse du service", adresse_service)
            u.saisir("Clé d’accès (facultative)", MAUVAISE_CLE)
            u.cliquer("Vérifier la clé")
            u.voit("Le service refuse cette clé (401). Vérifiez qu’elle est complète et active.")
            u.saisir("Clé d’accès (facultative)", BONNE_CLE)
            u.cliquer("Vérifier la clé")
            u.voit("Le service répond. 3 modèles disponibles.")
            # The list as the service gave it, and the preferred one chosen for a local service.
            options_liste = pilote.script("return [...document.getElementById('modele-modele').options].map(o => o.value)")
            assert options_liste == MODELES, options_liste
            assert u.valeur_champ("Modèle") == "qwen2.5:7b"
            demandes = [r for r in fournisseur.requetes if r["chemin"] == "/v1/models"]
            assert [r["entetes"].get("Authorization") for r in demandes] == [
                "Bearer " + MAUVAISE_CLE, "Bearer " + BONNE_CLE], demandes
            assert demandes[-1]["entetes"].get("User-Agent") == f"kelo-desktop/{VERSION_APPLICATION}", demandes[-1]
            u.cliquer("Enregistrer et continuer")
            u.voit("Tout est prêt.", "qwen2.5:7b", "Seulement en cas de doute", kelo_home)
            assert not pilote.script(TROUVER, "//button[normalize-space(.)='Retour']"), "Retour offert"

        def reglages_agent():
            ecrits = [a["argv"][2:] for a in appels_agent(kelo_home) if a["argv"][:2] == ["config", "set"]]
            assert ecrits == [["approvals.mode", "smart"], ["model.provider", "custom"],
                              ["model.base_url", adresse_service], ["model.api_key", BONNE_CLE],
                              ["model.default", "qwen2.5:7b"]], ecrits
            config = json.loads(lire(os.path.join(kelo_home, "factice-config.json")))
            assert config["model"] == {"provider": "custom", "base_url": adresse_service, "api_key": BONNE_CLE,
                                       "default": "qwen2.5:7b"}, config

        def commencer():
            u.cliquer("Commencer")
            u.voit("Que puis-je faire pour vous ?", limite=60)
            u.voit("Prêt", limite=60)
            assert json.loads(lire(os.path.join(donnees, "reglages.json")))["parcoursTermine"] is True

        def passerelle_installee():
            pid = int(lire(os.path.join(kelo_home, "factice-passerelle.pid")).strip())
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                ligne = f.read().split(b"\0")
            assert os.path.join(installation, "versions", VERSION, "venv", "bin", "kelo").encode() in ligne, ligne
            assert ligne[-3:-1] == [b"gateway", b"run"], ligne
            env_agent = dict(l.split("=", 1) for l in lire(os.path.join(kelo_home, ".env")).splitlines() if "=" in l)
            assert env_agent["API_SERVER_ENABLED"] == "true" and env_agent["API_SERVER_PORT"] == str(port_api), env_agent
            requete = urllib.request.Request(f"http://127.0.0.1:{port_api}/v1/capabilities",
                                             headers={"Authorization": "Bearer " + env_agent["API_SERVER_KEY"]})
            with urllib.request.urlopen(requete, timeout=10) as reponse:
                assert reponse.status == 200
            # The key went into the agent's settings only, not into the application's own files.
            for dossier, _, fichiers in os.walk(donnees):
                for nom in fichiers:
                    with open(os.path.join(dossier, nom), "rb") as f:
                        assert BONNE_CLE.encode() not in f.read(), nom
            assert not any(c.startswith("/api/rapports") for c in site.chemins()), site.chemins()

        etapes = [
            ("l’accueil « bienvenue » mène à « Où tourne Kelo ? »", bienvenue),
            ("« Kelo sur cet ordinateur » mène au contrôle", sur_cet_ordinateur),
            ("le mode d’accord choisi attend l’installation", accords),
            ("« Non » aux rapports automatiques est enregistré", rapports),
            ("une archive à l’empreinte fausse : l’échec est dit, uv n’est pas lancé", installation_refusee),
            ("« Réessayer » : l’installation suivie étape par étape jusqu’à « Kelo est installé. »", installation_suivie),
            ("l’agent installé depuis le site local, uv et le lanceur en place", installation_sur_disque),
            ("le modèle : clé refusée puis acceptée, liste proposée, enregistré", modele),
            ("les réglages de l’agent écrits par « config set », dans l’ordre", reglages_agent),
            ("« Commencer » ouvre la fenêtre principale, passerelle prête", commencer),
            ("la passerelle est celle de l’agent installé, la clé hors des fichiers de l’application",
             passerelle_installee),
        ]
        for numero, (nom, etape) in enumerate(etapes, 1):
            try:
                etape()
            except Exception as erreur:
                rate = nom
                print(f"ÉCHEC   {nom}: {erreur}", flush=True)
                try:
                    print(f"capture : {u.capturer(captures, f'echec-{numero:02d}.png')}", flush=True)
                    print(u.texte()[:600], flush=True)
                except Exception as autre:  # the window may be gone
                    print(f"pas de capture : {autre}", flush=True)
                break
            reussis += 1
            print(f"ok      {nom}", flush=True)
    except Exception as erreur:
        rate = rate or "démarrage"
        print(f"ÉCHEC   démarrage: {erreur}", flush=True)
    finally:
        arreter_programme_et_passerelle(pilote, options.programme, runtime, kelo_home, racine)
        site.arreter()
        fournisseur.arreter()
        if options.garder:
            print(f"profil gardé : {racine}", flush=True)
        else:
            shutil.rmtree(racine, ignore_errors=True)
        if not options.captures and not rate:
            shutil.rmtree(captures, ignore_errors=True)
    print(f"{reussis} réussis, {1 if rate else 0} en échec", flush=True)
    return 1 if rate else 0


if __name__ == "__main__":
    sys.exit(main())
