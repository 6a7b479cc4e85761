"""A gateway of the stand-in agent serving only the runs part (executions.py), for the
suites of the agent API client and the relay benchmark.

    python3 servir_executions.py --scenario FILE --journal FILE [--cle KEY]

Listens on 127.0.0.1 and a free port, prints "PORT n" once ready. The scenario file is
JSON; its "executions" object (or the whole file when it has none) drives the runs and is
read again whenever the file changes. Each request is appended to the journal as one JSON
line: methode, chemin, entetes, corps. A missing or wrong bearer key gets 401.
"""

import argparse
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executions import Executions  # noqa: E402


class Scenario:
    def __init__(self, chemin):
        self.chemin = chemin
        self.verrou = threading.Lock()
        self.date = None
        self.valeur = {}

    def __call__(self):
        with self.verrou:
            try:
                date = os.stat(self.chemin).st_mtime_ns
                if date != self.date:
                    with open(self.chemin, encoding="utf-8") as fichier:
                        contenu = json.load(fichier)
                    self.valeur = contenu.get("executions", contenu)
                    self.date = date
            except (OSError, ValueError):
                pass
            return self.valeur


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--scenario", required=True)
    arguments.add_argument("--journal", required=True)
    arguments.add_argument("--cle", default="cle-de-test-0123456789")
    options = arguments.parse_args()

    verrou_journal = threading.Lock()

    def journaliser(entree):
        with verrou_journal, open(options.journal, "a", encoding="utf-8") as fichier:
            fichier.write(json.dumps(entree) + "\n")

    executions = Executions(Scenario(options.scenario), journaliser)

    class Gestion(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def repondre_texte(self, statut, texte, type_contenu="application/json"):
            donnees = texte.encode("utf-8") if isinstance(texte, str) else texte
            self.send_response(statut)
            self.send_header("Content-Type", type_contenu)
            self.send_header("Content-Length", str(len(donnees)))
            self.end_headers()
            self.wfile.write(donnees)
            self.wfile.flush()

        def repondre_json(self, statut, valeur):
            self.repondre_texte(statut, json.dumps(valeur))

        def commencer_flux(self):
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()

        def ecrire_flux(self, texte):
            self.wfile.write(texte.encode("utf-8"))
            self.wfile.flush()

        def traiter(self, methode):
            longueur = int(self.headers.get("Content-Length") or 0)
            corps = self.rfile.read(longueur) if longueur else b""
            journaliser({
                "methode": methode,
                "chemin": self.path,
                "entetes": {nom: valeur for nom, valeur in self.headers.items()},
                "corps": corps.decode("utf-8", "replace"),
            })
            if self.headers.get("Authorization") != "Bearer " + options.cle:
                self.repondre_json(401, {"error": {"code": "unauthorized", "message": "bad key"}})
                return
            try:
                if self.path == "/health":
                    self.repondre_json(200, {"status": "ok"})
                elif self.path == "/v1/capabilities":
                    self.repondre_json(200, {"runs": True})
                elif not executions.traiter(self, methode, self.path, self.headers, corps):
                    self.repondre_json(404, {"error": {"code": "not_found", "message": "no route"}})
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

        def do_GET(self):
            self.traiter("GET")

        def do_POST(self):
            self.traiter("POST")

    serveur = ThreadingHTTPServer(("127.0.0.1", 0), Gestion)
    serveur.daemon_threads = True
    print("PORT %d" % serveur.server_address[1], flush=True)
    serveur.serve_forever()


if __name__ == "__main__":
    main()
