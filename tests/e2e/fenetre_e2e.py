#!/usr/bin/env python3
"""End to end, the main window: the real kelo-desktop with the stand-in agent installed, driven
through its page. Sends a message and sees the streamed answer, answers an approval, stops a run,
and keeps screenshots of the home and of the chat (--captures) to be looked at.

Run under a display and a session bus (xvfb-run + dbus-run-session), like shell_e2e.py, whose
WebDriver client it uses. The conversation commands are tried and reported when the program does
not offer them yet.
"""
import argparse
import base64
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_e2e import Echecs, Pilote, attendre, port_libre, processus_du_programme  # noqa: E402

CLE = "0123456789abcdef0123456789abcdef"

# Types into the request box as a user would (React reads the native value setter), then sends.
ENVOYER = """
const [texte] = arguments;
const zone = document.querySelector('textarea[aria-label="Votre demande"]');
Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(zone, texte);
zone.dispatchEvent(new Event('input', { bubbles: true }));
zone.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
return true;
"""

CLIQUER = """
const [texte] = arguments;
const bouton = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === texte || b.getAttribute('aria-label') === texte);
if (!bouton || bouton.disabled) return false;
bouton.click();
return true;
"""

TEXTE = "return document.body.innerText;"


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


def ecrire_scenario(kelo_home, executions):
    chemin = os.path.join(kelo_home, "factice-scenario.json")
    with open(chemin + ".tmp", "w", encoding="utf-8") as f:
        json.dump({"executions": executions}, f)
    os.replace(chemin + ".tmp", chemin)


def capturer(pilote, dossier, nom):
    if not dossier:
        return
    os.makedirs(dossier, exist_ok=True)
    with open(os.path.join(dossier, nom), "wb") as f:
        f.write(base64.b64decode(pilote.commande("GET", "/screenshot")))


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--programme", required=True)
    arguments.add_argument("--pilote", required=True)
    arguments.add_argument("--agent", required=True, help="tests/agent_factice")
    arguments.add_argument("--captures", help="folder for the screenshots")
    options = arguments.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no display: run under xvfb-run")
        return 1

    racine = tempfile.mkdtemp(prefix="kelo-e2e-fenetre-")
    runtime = os.path.join(racine, "run")
    os.mkdir(runtime, 0o700)
    kelo_home = os.path.join(racine, "kelo")
    os.makedirs(kelo_home)
    installer_agent(racine, options.agent)
    port = port_libre()
    with open(os.path.join(kelo_home, ".env"), "w") as f:
        f.write(f"API_SERVER_ENABLED=true\nAPI_SERVER_HOST=127.0.0.1\nAPI_SERVER_KEY={CLE}\nAPI_SERVER_PORT={port}\n")
    with open(os.path.join(kelo_home, "config.yaml"), "w") as f:
        f.write("model:\n  provider: openrouter\n  default: modele-factice\napprovals:\n  mode: manual\n")
    reglages = os.path.join(racine, "config", "fr.kelo.desktop")
    os.makedirs(reglages)
    with open(os.path.join(reglages, "reglages.json"), "w") as f:
        json.dump({"parcoursTermine": True, "reduireAnimations": False}, f)
    ecrire_scenario(kelo_home, {})
    env = dict(os.environ, HOME=racine, XDG_CONFIG_HOME=os.path.join(racine, "config"),
               XDG_DATA_HOME=os.path.join(racine, "data"), XDG_CACHE_HOME=os.path.join(racine, "cache"),
               XDG_RUNTIME_DIR=runtime, KELO_HOME=kelo_home)
    echecs = Echecs()
    pilote = None
    try:
        pilote = Pilote(options.programme, options.pilote, env)
        pilote.ouvrir()
        texte = lambda: pilote.script(TEXTE)  # noqa: E731

        def accueil():
            try:
                attendre(lambda: "Que puis-je faire pour vous" in texte(), quoi="accueil")
            except AssertionError:
                capturer(pilote, options.captures, "echec-accueil.png")
                print(texte()[:400], flush=True)
                raise
            attendre(lambda: "Prêt" in texte(), limite=60, quoi="passerelle prête")
            capturer(pilote, options.captures, "accueil.png")
        echecs.verifier("la fenêtre principale s’ouvre sur l’accueil et démarre la passerelle", accueil)

        def envoi():
            ecrire_scenario(kelo_home, {
                "session_id": "s-e2e",
                "cadence": 40,
                "evenements": [
                    {"event": "message.delta", "delta": "## Plan\n\nJe range **vos fichiers** "},
                    {"event": "tool.started", "tool": "terminal", "preview": "ls ~/Téléchargements"},
                    {"event": "tool.completed", "tool": "terminal", "preview": "12 fichiers"},
                    {"event": "approval.request", "command": "mkdir -p ~/Téléchargements/PDF",
                     "description": "create folders", "request_id": "q1", "choices": ["once", "session", "deny"]},
                    {"event": "message.delta", "delta": "par type :\n\n- PDF\n- Images\n\nVoir https://exemple.fr/aide."},
                ],
                "terminal": {"event": "run.completed"},
            })
            pilote.script(ENVOYER, "Range mon dossier Téléchargements par type de fichier")
            attendre(lambda: "Votre accord est attendu" in texte(), quoi="carte d’accord")
            attendre(lambda: pilote.script(CLIQUER, "Autoriser une fois"), quoi="bouton Autoriser une fois")
            attendre(lambda: "Images" in texte() and "Autorisé une fois" in texte(), quoi="réponse diffusée")
            attendre(lambda: pilote.script("return !!document.querySelector('button[aria-label=\"Envoyer\"]')"),
                     quoi="fin de la tâche")
            capturer(pilote, options.captures, "conversation.png")
        echecs.verifier("un message envoyé montre la réponse diffusée, l’accord répondu passe la tâche", envoi)

        def arret():
            ecrire_scenario(kelo_home, {"attendre_arret": True,
                                        "evenements": [{"event": "message.delta", "delta": "Je commence…"}]})
            pilote.script(ENVOYER, "Une longue tâche")
            attendre(lambda: pilote.script(CLIQUER, "Arrêter la tâche"), quoi="bouton d’arrêt")
            attendre(lambda: "Tâche arrêtée à votre demande." in texte(), quoi="tâche arrêtée")
        echecs.verifier("l’arrêt d’une tâche est annoncé dans le fil", arret)

        def liste():
            pilote.script(CLIQUER, "Nouvelle conversation")
            attendre(lambda: "Que puis-je faire pour vous" in texte(), quoi="nouvelle conversation")
        echecs.verifier("une nouvelle conversation rouvre l’accueil", liste)
    except Exception as erreur:
        print(f"ÉCHEC   {erreur}", flush=True)
        echecs.rates.append("démarrage")
    finally:
        if pilote:
            pilote.arreter()
        for pid in processus_du_programme(options.programme, runtime):
            os.kill(pid, 15)
        shutil.rmtree(racine, ignore_errors=True)
    print(f"{echecs.reussis} réussis, {len(echecs.rates)} en échec", flush=True)
    return 1 if echecs.rates else 0


if __name__ == "__main__":
    sys.exit(main())
