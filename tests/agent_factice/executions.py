"""The runs part of the stand-in agent's gateway (loaded by kelo.py): /v1/runs, their
event streams, approvals and stops, and GET /api/sessions/{id}/messages.

Driven by the "executions" key of the stand-in's scenario, read afresh on every request
so a test can change it while the gateway runs. Each request is noted with its headers
and body as {"execution": method, "chemin", "entetes", "corps"}.

    {
      "evenements": [{"event": "message.delta", "delta": "Bon"}, ...],  # events of each run
      "terminal": {"event": "run.completed", "output": "..."},           # appended at the end
      "statut_final": {"status": "completed", "output": "..."},          # GET /v1/runs/{id} after the end
      "statut_en_cours": {"status": "running"},
      "session_id": "s-neuve",        # the conversation of a run started without one
      "reponse_runs": {...},          # POST /v1/runs answers this object instead (say, no "run_id")
      "coupures": [2, 5],             # the stream is dropped right after the event of that id, once each
      "silence": {"apres": 3, "secondes": 1.5},   # the stream stalls once after that id
      "entetes_lents": 0.5,           # seconds before the event stream's headers, on every attempt
      "commentaires": true,           # a ": ping" comment before every event
      "rejeu_max": 100,               # events kept for replay; an older Last-Event-ID gets "replay.truncated"
      "flux_absent": false,           # the event stream answers 404 (polling only)
      "attendre_arret": false,        # the run waits for /stop before its end (then "run.cancelled")
      "erreurs": {"POST /v1/runs": {"statut": 409, "code": "session_active_turn", "message": "busy"}},
      "messages": {"s-1": [{"role": "user", "content": "..."}]},
      "horodatage": true,             # each event gets "t_envoi", the time.time() of its writing
      "cadence": 2000,                # events written per second at most (none: as fast as possible)
      "retenir": true                 # runs keep their conversation as the agent does (below)
    }

With "retenir", a run that has a conversation (its own "session_id" or the scenario's) adds the
user's text to that conversation's messages, and the streamed answer once the run completes;
a conversation that did not exist is created, without a title, its preview the first text. The
conversations part lists them and reads them back; "messages" of the scenario still come first.

Each event gets "id: n" (1-based) and its "run_id"; {"_commentaire": "stream closed"} in the
list is written as a comment line instead. An "approval.request" event pauses the
run until POST /approval answers it ("approval.responded" follows with the choice).
"""

import json
import threading
import time
import urllib.parse

TERMINAUX = ("run.completed", "run.failed", "run.cancelled", "run.interrupted")


def repondre_texte(requete, statut, texte):
    donnees = texte.encode("utf-8")
    requete.send_response(statut)
    requete.send_header("Content-Type", "application/json")
    requete.send_header("Content-Length", str(len(donnees)))
    requete.end_headers()
    requete.wfile.write(donnees)
    requete.wfile.flush()


def repondre_json(requete, statut, valeur):
    repondre_texte(requete, statut, json.dumps(valeur))


def commencer_flux(requete):
    requete.close_connection = True
    requete.send_response(200)
    requete.send_header("Content-Type", "text/event-stream")
    requete.send_header("Cache-Control", "no-cache")
    requete.send_header("Connection", "close")
    requete.end_headers()
    requete.wfile.flush()


def ecrire_flux(requete, texte):
    requete.wfile.write(texte.encode("utf-8"))
    requete.wfile.flush()


def texte_demande(demande):
    """The user's text of a run request: "input" itself, or the last user turn of it."""
    entree = demande.get("input")
    if isinstance(entree, list):
        tours = [t.get("content") for t in entree if isinstance(t, dict) and t.get("role") == "user"]
        entree = tours[-1] if tours else None
    return entree if isinstance(entree, str) else None


class Execution:
    def __init__(self, run_id, session_id, script, retenue=None):
        self.run_id = run_id
        self.session_id = session_id
        self.retenue = retenue         # the conversation it writes into, with "retenir"
        self.script = list(script)   # events still to publish
        self.publies = []             # events published, in order (index + 1 = id)
        self.fini = False
        self.statut = "running"
        self.condition = threading.Condition()
        self.coupures_faites = set()
        self.silence_fait = False
        self.accord_attendu = False

    def avancer(self):
        """Publishes scripted events until an approval request, a wait for stop, or the end."""
        with self.condition:
            while self.script and not self.accord_attendu:
                evenement = self.script.pop(0)
                if evenement.get("_attendre_arret"):
                    self.script.insert(0, evenement)
                    break
                self.publier(evenement)
                if evenement.get("event") == "approval.request":
                    self.accord_attendu = True
            self.condition.notify_all()

    def publier(self, evenement):
        evenement = dict(evenement)
        evenement.setdefault("run_id", self.run_id)
        evenement.setdefault("timestamp", time.time())
        self.publies.append(evenement)
        if evenement.get("event") in TERMINAUX:
            self.fini = True
            self.statut = evenement["event"][len("run."):]
            if self.retenue is not None and self.statut == "completed":
                reponse = "".join(e.get("delta", "") for e in self.publies if e.get("event") == "message.delta")
                self.retenue.ajouter("assistant", reponse)
        self.condition.notify_all()


class Retenue:
    """One conversation as the agent keeps it: its summary and its messages."""

    def __init__(self, session_id, texte):
        maintenant = time.time()
        self.verrou = threading.Lock()
        self.session = {"id": session_id, "title": None, "preview": texte, "started_at": maintenant,
                        "last_active": maintenant, "message_count": 0, "source": "api"}
        self.messages = []

    def ajouter(self, role, contenu):
        with self.verrou:
            self.messages.append({"role": role, "content": contenu, "timestamp": time.time()})
            self.session["message_count"] = len(self.messages)
            self.session["last_active"] = time.time()

    def copie(self):
        with self.verrou:
            return dict(self.session), [dict(m) for m in self.messages]


class Executions:
    """Holds the runs; `traiter` answers the requests of this part of the gateway."""

    def __init__(self, scenario_de, journaliser):
        self.scenario_de = scenario_de   # () -> the "executions" dict
        self.journaliser = journaliser   # (dict) -> None, records one call
        self.runs = {}
        self.verrou = threading.Lock()
        self.compteur = 0
        self.retenues = {}                # session id -> Retenue, in order of creation

    def conversations(self):
        """The conversations the runs made or wrote into, as (summary, messages), oldest first."""
        with self.verrou:
            retenues = list(self.retenues.values())
        return [r.copie() for r in retenues]

    def messages_de(self, session_id):
        """The messages of `session_id`: the scenario's, then those its runs wrote; None when unknown."""
        donnees = self.scenario().get("messages", {}).get(session_id)
        with self.verrou:
            retenue = self.retenues.get(session_id)
        if retenue is None:
            return donnees
        return list(donnees or []) + retenue.copie()[1]

    def scenario(self):
        return self.scenario_de() or {}

    def erreur(self, requete, cle):
        erreur = self.scenario().get("erreurs", {}).get(cle)
        if not erreur:
            return False
        corps = erreur.get("corps")
        if corps is None:
            contenu = {}
            if "code" in erreur:
                contenu["code"] = erreur["code"]
            if "message" in erreur:
                contenu["message"] = erreur["message"]
            corps = json.dumps({"error": contenu})
        repondre_texte(requete, erreur.get("statut", 500), corps)
        return True

    def traiter(self, requete, autorise):
        """True when the request belongs here (then it has been answered). `requete` is the
        gateway's BaseHTTPRequestHandler; `autorise` tells whether its bearer key is right."""
        methode, chemin, entetes = requete.command, requete.path, requete.headers
        partie = urllib.parse.urlsplit(chemin)
        morceaux = [urllib.parse.unquote(m) for m in partie.path.split("/")[1:]]
        messages_route = len(morceaux) == 4 and morceaux[:2] == ["api", "sessions"] and morceaux[3] == "messages"
        if morceaux[:2] != ["v1", "runs"] and not messages_route:
            return False
        longueur = int(entetes.get("Content-Length") or 0)
        corps = requete.rfile.read(longueur) if longueur else b""
        self.journaliser({"execution": methode, "chemin": chemin, "entetes": dict(entetes.items()),
                          "corps": corps.decode("utf-8", "replace")})
        if not autorise:
            repondre_json(requete, 401, {"error": {"code": "unauthorized", "message": "invalid API key"}})
            return True
        if morceaux[:2] == ["v1", "runs"]:
            cle_erreur = None
            if len(morceaux) == 2 and methode == "POST":
                cle_erreur = "POST /v1/runs"
            elif len(morceaux) == 3 and methode == "GET":
                cle_erreur = "GET /v1/runs/{id}"
            elif len(morceaux) == 4:
                cle_erreur = "%s /v1/runs/{id}/%s" % (methode, morceaux[3])
            if cle_erreur and self.erreur(requete, cle_erreur):
                return True
            if len(morceaux) == 2 and methode == "POST":
                return self.creer(requete, corps)
            if len(morceaux) >= 3:
                execution = self.runs.get(morceaux[2])
                if execution is None:
                    repondre_json(requete, 404, {"error": {"code": "run_not_found", "message": "unknown run"}})
                    return True
                if len(morceaux) == 3 and methode == "GET":
                    return self.statut(requete, execution)
                if len(morceaux) == 4 and morceaux[3] == "events" and methode == "GET":
                    return self.flux(requete, execution, entetes)
                if len(morceaux) == 4 and morceaux[3] == "approval" and methode == "POST":
                    return self.accord(requete, execution, corps)
                if len(morceaux) == 4 and morceaux[3] == "stop" and methode == "POST":
                    return self.arret(requete, execution)
            repondre_json(requete, 404, {"error": {"code": "not_found", "message": "no such route"}})
            return True
        if methode == "GET":
            if self.erreur(requete, "GET /api/sessions/{id}/messages"):
                return True
            messages = self.messages_de(morceaux[2])
            if messages is None:
                repondre_json(requete, 404, {"error": {"code": "session_not_found", "message": "no such session"}})
            else:
                repondre_json(requete, 200, {"data": messages})
            return True
        repondre_json(requete, 404, {"error": {"code": "not_found", "message": "no such route"}})
        return True

    def creer(self, requete, corps):
        scenario = self.scenario()
        try:
            demande = json.loads(corps or b"{}")
        except ValueError:
            repondre_json(requete, 400, {"error": {"code": "invalid_json", "message": "bad body"}})
            return True
        with self.verrou:
            self.compteur += 1
            run_id = "run-%d" % self.compteur
        session_id = demande.get("session_id") or scenario.get("session_id")
        script = [dict(e) for e in scenario.get("evenements", [])]
        if scenario.get("attendre_arret"):
            script.append({"_attendre_arret": True})
        elif "terminal" in scenario:
            script.append(dict(scenario["terminal"]))
        retenue = None
        texte = texte_demande(demande)
        if scenario.get("retenir") and isinstance(session_id, str) and texte is not None:
            with self.verrou:
                retenue = self.retenues.setdefault(session_id, Retenue(session_id, texte))
            retenue.ajouter("user", texte)
        execution = Execution(run_id, session_id, script, retenue)
        self.runs[run_id] = execution
        execution.avancer()
        if "reponse_runs" in scenario:
            repondre_json(requete, 200, scenario["reponse_runs"])
        else:
            repondre_json(requete, 200, {"run_id": run_id, "status": "running"})
        return True

    def statut(self, requete, execution):
        scenario = self.scenario()
        if execution.fini:
            reponse = dict(scenario.get("statut_final", {"status": execution.statut}))
        else:
            reponse = dict(scenario.get("statut_en_cours", {"status": "running"}))
        if execution.session_id is not None and "session_id" not in reponse:
            reponse["session_id"] = execution.session_id
        repondre_json(requete, 200, reponse)
        return True

    def accord(self, requete, execution, corps):
        demande = json.loads(corps or b"{}")
        with execution.condition:
            if not execution.accord_attendu:
                repondre_json(requete, 409, {"error": {"code": "no_pending_approval", "message": "nothing to approve"}})
                return True
            execution.accord_attendu = False
            execution.publier({"event": "approval.responded", "choice": demande.get("choice")})
        execution.avancer()
        repondre_json(requete, 200, {"ok": True})
        return True

    def arret(self, requete, execution):
        with execution.condition:
            if execution.fini:
                repondre_json(requete, 409, {"error": {"code": "run_finished", "message": "run already ended"}})
                return True
            execution.script = []
            execution.accord_attendu = False
            execution.publier({"event": "run.cancelled"})
        repondre_json(requete, 200, {"ok": True})
        return True

    def flux(self, requete, execution, entetes):
        scenario = self.scenario()
        if scenario.get("flux_absent"):
            repondre_json(requete, 404, {"error": {"code": "run_not_found", "message": "no stream"}})
            return True
        if scenario.get("entetes_lents"):
            time.sleep(float(scenario["entetes_lents"]))
        dernier = entetes.get("Last-Event-ID")
        try:
            suivant = int(dernier) if dernier is not None else 0
        except ValueError:
            suivant = 0
        commencer_flux(requete)
        rejeu_max = scenario.get("rejeu_max")
        if rejeu_max is not None and dernier is not None and suivant < len(execution.publies) - rejeu_max:
            suivant = len(execution.publies) - rejeu_max
            ecrire_flux(requete, "data: %s\n\n" % json.dumps({"event": "replay.truncated", "run_id": execution.run_id}))
        commentaires = scenario.get("commentaires")
        horodatage = scenario.get("horodatage")
        coupures = scenario.get("coupures", [])
        silence = scenario.get("silence")
        cadence = scenario.get("cadence")
        depart = time.monotonic()
        ecrits = 0
        while True:
            with execution.condition:
                while suivant >= len(execution.publies) and not execution.fini:
                    execution.condition.wait(0.5)
                lot = execution.publies[suivant:]
                fini = execution.fini
            if not lot and fini:
                break
            bloc = []
            for evenement in lot:
                suivant += 1
                if commentaires:
                    bloc.append(": ping\n")
                if cadence:
                    attente = depart + ecrits / float(cadence) - time.monotonic()
                    if attente > 0:
                        time.sleep(attente)
                    ecrits += 1
                if horodatage:
                    evenement = dict(evenement, t_envoi=time.time())
                if "_commentaire" in evenement:
                    bloc.append(": %s\n\n" % evenement["_commentaire"])
                else:
                    bloc.append("id: %d\nevent: %s\ndata: %s\n\n" % (suivant, evenement.get("event", ""), json.dumps(evenement)))
                if suivant in coupures and suivant not in execution.coupures_faites:
                    execution.coupures_faites.add(suivant)
                    ecrire_flux(requete, "".join(bloc))
                    return True  # the connection is dropped with the run still going
                if silence and silence.get("apres") == suivant and not execution.silence_fait:
                    execution.silence_fait = True
                    ecrire_flux(requete, "".join(bloc))
                    bloc = []
                    time.sleep(float(silence.get("secondes", 1)))
                if horodatage and len(bloc) >= 1:
                    ecrire_flux(requete, "".join(bloc))
                    bloc = []
            if bloc:
                ecrire_flux(requete, "".join(bloc))
        return True
