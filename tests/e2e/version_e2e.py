#!/usr/bin/env python3
"""End to end, the version of a build: the update trial's later build (the same program with
another version in its compiled configuration) states that version wherever the program shows
or sends one: the status snapshot, the update check, a prepared report, the report the service
receives and the User-Agent it comes with, and the settings page.

The stand-in agent is installed so that the main window opens; the report service is a loopback
server of this script. Run under a display and a session bus (xvfb-run + dbus-run-session), with the start,
fakes and waits of essai.py. Every wait is a condition with a limit.
"""
import json
import os
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from essai import (APPEL, Echecs, Pilote, analyseur, attendre, finir_essai, module_page,  # noqa: E402
                       page_prete, sans_ecran, sur_bus_prive)
from fenetre_e2e import profil_avec_agent  # noqa: E402

# The machine may be loaded: every wait is generous, none is a sleep.
LIMITE = 90.0
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
TEXTE = "return document.body.innerText.replace(/[\\u00a0\\u202f]/g, ' ');"

# What the page shows, shortened: the open dialog's text, else the whole page's, for the
# message of a wait that ran out.
APERCU = """
const d = document.querySelector('[role=dialog]');
const texte = (d ?? document.body).innerText.replace(/[\\u00a0\\u202f]/g, ' ').replace(/\\s+/g, ' ').trim();
return (d ? 'dialogue : ' : 'page : ') + (texte.length > 600 ? texte.slice(0, 600) + '…' : texte);
"""

# The element matched by a CSS selector, when shown and enabled.
TROUVER = """
const e = document.querySelector(arguments[0]);
if (!e || e.disabled || e.getClientRects().length === 0) return null;
return e;
"""

# The enabled button whose text is the given one.
BOUTON = """
const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]);
if (!b || b.disabled || b.getClientRects().length === 0) return null;
return b;
"""


class ServiceRapports:
    """The report service on loopback: records every request and answers a reference."""

    def __init__(self):
        self.verrou = threading.Lock()
        self.requetes = []
        service = self

        class Reponses(BaseHTTPRequestHandler):
            def do_POST(self):
                longueur = min(int(self.headers.get("Content-Length") or 0), 1 << 20)
                corps = self.rfile.read(longueur)
                with service.verrou:
                    service.requetes.append({"chemin": self.path, "entetes": dict(self.headers), "corps": corps})
                reponse = b'{"id":"rapport-essai-1"}'
                self.send_response(201)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reponse)))
                self.end_headers()
                self.wfile.write(reponse)

            def log_message(self, *args):
                pass

        self.http = ThreadingHTTPServer(("127.0.0.1", 0), Reponses)
        self.url = f"http://127.0.0.1:{self.http.server_address[1]}/api/rapports"
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def releve(self):
        with self.verrou:
            return list(self.requetes)

    def arreter(self):
        self.http.shutdown()
        self.http.server_close()


def main():
    sur_bus_prive()
    arguments = analyseur(agent=True)
    arguments.add_argument("--version", required=True, help="the version compiled into the program")
    options = arguments.parse_args()
    if sans_ecran():
        return 1
    version = options.version

    racine = tempfile.mkdtemp(prefix="kelo-e2e-version-")
    env, _ = profil_avec_agent(racine, options.agent, {"parcoursTermine": True, "majAuto": False})
    runtime = env["XDG_RUNTIME_DIR"]
    service = ServiceRapports()
    env.update(KELO_DESKTOP_RAPPORTS_URL=service.url)
    # The update feed stays on its closed loopback port: the check answers its current version
    # with the failure, and nothing leaves this machine.
    env.update(KELO_DESKTOP_MAJ_URL="https://127.0.0.1:9/desktop/latest.json")
    core = module_page(options.page, "core")
    echecs = Echecs()
    pilote = None
    try:
        pilote = Pilote(options.programme, options.pilote, env)
        pilote.ouvrir()
        attendre(lambda: page_prete(pilote), LIMITE, "page chargée")

        def invoquer(nom, args=None):
            reponse = pilote.script_async(APPEL, core, nom, args or {})
            assert reponse["ok"], f"{nom} : {reponse}"
            return reponse["valeur"]

        def attendre_page(condition, quoi):
            try:
                return attendre(condition, LIMITE, quoi)
            except AssertionError as erreur:
                try:
                    apercu = pilote.script(APERCU)
                except Exception as autre:
                    apercu = f"(illisible : {autre})"
                raise AssertionError(f"{erreur} ; {apercu}") from None

        def cliquer(script, argument, quoi):
            reference = attendre_page(lambda: pilote.script(script, argument), quoi)[ELEMENT]
            pilote.commande("POST", f"/element/{reference}/click", {})

        def voit(texte, quoi):
            attendre_page(lambda: texte in pilote.script(TEXTE), quoi)

        def instantane():
            etat = invoquer("etat_kelo")
            assert etat["versionApp"] == version, etat["versionApp"]

        def verification():
            info = invoquer("verifier_maj_app")
            assert info["actuelle"] == version, info

        def rapport_prepare():
            rapport = invoquer("preparer_rapport", {"etape": "autre", "message": "essai"})
            assert rapport["version"] == version, rapport
            assert rapport["systeme"]["detail"].startswith(f"Kelo Desktop {version} · Kelo 0.4.2 · passerelle "), rapport

        def page_reglages():
            voit("Que puis-je faire pour vous", "fenêtre principale")
            cliquer(TROUVER, ".pied-bouton", "bouton des réglages")
            voit(f"Kelo Desktop {version} · Kelo 0.4.2", "pied de la page des réglages")
            rangees = pilote.script("return [...document.querySelectorAll('.reglage .titre')].map(t => t.textContent)")
            assert f"Kelo Desktop {version}" in rangees, rangees

        def rapport_envoye():
            # The gateway's row grows by its controls once the start that the main window began
            # is done, moving what lies below by more than half a button: a click aimed before
            # that lands beside "Signaler un problème" and no dialog opens.
            attendre_page(lambda: pilote.script(BOUTON, "Arrêter"), "passerelle en marche dans les réglages")
            cliquer(BOUTON, "Signaler un problème", "bouton « Signaler un problème »")
            voit(f"Kelo Desktop {version} · Kelo 0.4.2 · passerelle", "détail du rapport préparé")
            champ = attendre_page(lambda: pilote.script(TROUVER, "#rapport-description"), "description")[ELEMENT]
            pilote.commande("POST", f"/element/{champ}/value", {"text": "La version affichée est-elle la bonne ?"})
            cliquer(BOUTON, "Envoyer le rapport", "bouton « Envoyer le rapport »")
            voit("Merci, le rapport est envoyé.", "rapport envoyé")
            requetes = service.releve()
            assert len(requetes) == 1, requetes
            assert requetes[0]["entetes"].get("User-Agent") == f"kelo-desktop/{version}", requetes[0]["entetes"]
            corps = json.loads(requetes[0]["corps"])
            assert corps["version"] == version, corps
            assert corps["systeme"]["detail"].startswith(f"Kelo Desktop {version} · "), corps["systeme"]

        echecs.verifier("etat_kelo donne la version compilée", instantane)
        echecs.verifier("la vérification de mise à jour part de la version compilée", verification)
        echecs.verifier("le rapport préparé porte la version compilée", rapport_prepare)
        echecs.verifier("la page des réglages montre « Kelo Desktop <version> »", page_reglages)
        echecs.verifier("le rapport reçu et son User-Agent portent la version compilée", rapport_envoye)
    except Exception as erreur:
        print(f"ÉCHEC   démarrage : {erreur}", flush=True)
        echecs.rates.append("démarrage")
    finally:
        service.arreter()
        finir_essai(pilote, options.programme, runtime, racine)
    print(f"{echecs.reussis} réussis, {len(echecs.rates)} en échec", flush=True)
    return 1 if echecs.rates else 0


if __name__ == "__main__":
    sys.exit(main())
