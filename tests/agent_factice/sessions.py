"""The conversations part of the stand-in agent's gateway (loaded by kelo.py): /api/sessions
with its search, one conversation (GET, PATCH, DELETE) and its export, the export's paged
message reads, the speech endpoint, and the capability document's contents.

Driven by the "sessions" key of the scenario, read afresh on every request. Changes made by
PATCH and DELETE are kept in the gateway's memory, over the scenario's conversations: the list
shows a changed entry as changed and leaves a deleted one out, and a deleted conversation's
messages are gone, as on the agent. An entry of the list is also a conversation of its own, and
so is a conversation that the runs part keeps ("retenir"), listed first.
A PATCH giving the title of another conversation is refused (400 "invalid_title"), as the agent
does. Requests are noted as {"sessions": method, "chemin", "corps"}.

    {
      "capacites": {"features": {...}, "endpoints": {...}},  # the /v1/capabilities document
      "capacites_statut": 404,        # /v1/capabilities answers this error status instead
      "liste": [{"id": "s-1", ...}],  # "data" of GET /api/sessions (and of ?archived=only)
      "liste_archivees": [...],       # "data" of GET /api/sessions?archived=only, when given
      "reponse_liste": {...},         # GET /api/sessions answers this object instead
      "conversations": {"s-1": {...}},  # GET /api/sessions/{id} answers {"session": ...}; else 404
      "sans_session": ["s-1"],        # those answer {} (no "session" member)
      "echo_ignore": ["archived"],    # members of a PATCH the answer does not echo
      "recherche": [{"session_id": "s-1", ...}],  # "data" of GET /api/sessions/search; without
                                      # it the search looks, as the agent does, in the messages
                                      # ("executions" → "messages") of the listed conversations
      "export": {"s-1": "text"},      # GET /api/sessions/{id}/export body (latin-1 bytes of the text)
      "pages": {"s-1": 500},          # message count of s-1 for the export's paged reads
      "voix": "bytes",                # POST /v1/audio/speech body (latin-1 bytes of the text)
      "erreurs": {"POST /v1/audio/speech": [{"statut": 502, "code": "tts_failed", "message": "x"}, null]}
                                      # an object answers every such request; a list answers
                                      # its n-th element to the n-th request (null: normal)
    }

Error keys use the path pattern: "GET /api/sessions", "GET /api/sessions/search",
"GET /api/sessions/{id}", "PATCH /api/sessions/{id}", "DELETE /api/sessions/{id}",
"GET /api/sessions/{id}/export", "GET /api/sessions/{id}/messages", "POST /v1/audio/speech".
"""

import json
import threading
import urllib.parse


def repondre(requete, statut, donnees, type_contenu="application/json"):
    requete.send_response(statut)
    requete.send_header("Content-Type", type_contenu)
    requete.send_header("Content-Length", str(len(donnees)))
    requete.end_headers()
    requete.wfile.write(donnees)
    requete.wfile.flush()


def repondre_json(requete, statut, valeur):
    repondre(requete, statut, json.dumps(valeur).encode("utf-8"))


def introuvable(requete):
    repondre_json(requete, 404, {"error": {"code": "session_not_found", "message": "no such session"}})


class Sessions:
    def __init__(self, scenario_de, journaliser, executions=None):
        self.scenario_de = scenario_de
        self.journaliser = journaliser
        self.executions = executions    # the runs part, whose conversations are listed too
        self.verrou = threading.Lock()
        self.changees = {}      # id -> the conversation as changed by PATCH
        self.supprimees = set()
        self.compteurs = {}

    def scenario(self):
        return self.scenario_de() or {}

    def erreur(self, requete, cle):
        erreur = self.scenario().get("erreurs", {}).get(cle)
        if isinstance(erreur, list):
            with self.verrou:
                n = self.compteurs.get(cle, 0)
                self.compteurs[cle] = n + 1
            erreur = erreur[n] if n < len(erreur) else None
        if not erreur:
            return False
        contenu = {k: erreur[k] for k in ("code", "message") if k in erreur}
        corps = erreur.get("corps", json.dumps({"error": contenu}))
        repondre(requete, erreur.get("statut", 500), corps.encode("utf-8"))
        return True

    def conversation(self, ident):
        with self.verrou:
            if ident in self.supprimees:
                return None
            if ident in self.changees:
                return dict(self.changees[ident])
        sc = self.scenario()
        if ident in sc.get("conversations", {}):
            return sc["conversations"][ident]
        for entree in self.liste_entiere(sc):
            if isinstance(entree, dict) and entree.get("id") == ident:
                return dict(entree)
        return None

    def titre_pris(self, titre, sauf):
        """The agent refuses a title that another conversation bears."""
        sc = self.scenario()
        autres = self.avec_changements(self.liste_entiere(sc) + list(sc.get("conversations", {}).values()))
        return any(isinstance(c, dict) and c.get("id") != sauf and c.get("title") == titre for c in autres)

    def liste_entiere(self, sc):
        """The scenario's list, after the conversations of the runs (newest first) it does not hold."""
        liste = sc.get("liste", [])
        if self.executions is None:
            return liste
        connues = {e.get("id") for e in liste if isinstance(e, dict)}
        des_runs = [resume for resume, _ in reversed(self.executions.conversations()) if resume["id"] not in connues]
        return des_runs + liste

    def messages_de(self, ident):
        if self.executions is not None:
            return self.executions.messages_de(ident)
        return self.scenario().get("executions", {}).get("messages", {}).get(ident)

    def avec_changements(self, entrees):
        """The scenario's entries as the agent holds them now: changed ones changed, deleted ones gone."""
        resultat = []
        with self.verrou:
            for entree in entrees:
                ident = entree.get("id") if isinstance(entree, dict) else None
                if not isinstance(ident, str):
                    resultat.append(entree)
                elif ident not in self.supprimees:
                    resultat.append(dict(self.changees.get(ident, entree)))
        return resultat

    def chercher(self, requete_q):
        """Hits in the messages of the listed conversations, one per matching message."""
        sc = self.scenario()
        texte = requete_q.get("q", [""])[0].casefold()
        limite = int(requete_q.get("limit", ["20"])[0])
        avec_archivees = requete_q.get("archived") == ["include"]
        trouves = []
        for session in self.avec_changements(self.liste_entiere(sc)):
            if not isinstance(session, dict) or session.get("hidden") is True:
                continue
            if session.get("archived") is True and not avec_archivees:
                continue
            for message in self.messages_de(session.get("id")) or []:
                contenu = message.get("content")
                if not texte or not isinstance(contenu, str) or texte not in contenu.casefold():
                    continue
                trouves.append({"session_id": session["id"], "title": session.get("title"), "snippet": contenu[:200],
                                "role": message.get("role"), "last_active": session.get("last_active")})
        return trouves[:limite]

    def capacites(self, requete):
        sc = self.scenario()
        if "capacites_statut" in sc:
            repondre_json(requete, sc["capacites_statut"], {"error": {"code": "not_found", "message": "no such route"}})
        else:
            repondre_json(requete, 200, sc.get("capacites", {"object": "capabilities", "features": {}}))

    def traiter(self, requete, autorise):
        """True when the request belongs here (then it has been answered)."""
        methode = requete.command
        partie = urllib.parse.urlsplit(requete.path)
        requete_q = urllib.parse.parse_qs(partie.query, keep_blank_values=True)
        morceaux = [urllib.parse.unquote(m) for m in partie.path.split("/")[1:]]
        voix = morceaux == ["v1", "audio", "speech"] and methode == "POST"
        messages = len(morceaux) == 4 and morceaux[:2] == ["api", "sessions"] and morceaux[3] == "messages"
        with self.verrou:
            oubliee = messages and morceaux[2] in self.supprimees
        pages = messages and "offset" in requete_q
        # The runs part answers the plain message reads, except for a deleted conversation.
        if not voix and (morceaux[:2] != ["api", "sessions"] or (messages and not pages and not oubliee)):
            return False
        longueur = int(requete.headers.get("Content-Length") or 0)
        corps = requete.rfile.read(longueur) if longueur else b""
        self.journaliser({"sessions": methode, "chemin": requete.path, "corps": corps.decode("utf-8", "replace")})
        if not autorise:
            repondre_json(requete, 401, {"error": {"code": "unauthorized", "message": "invalid API key"}})
            return True
        sc = self.scenario()
        if voix:
            if not self.erreur(requete, "POST /v1/audio/speech"):
                repondre(requete, 200, sc.get("voix", "ID3\x03\x00\x00\xff\xfb\x90\x00").encode("latin-1"), "audio/mpeg")
            return True
        if len(morceaux) == 2 and methode == "GET":
            if self.erreur(requete, "GET /api/sessions"):
                return True
            if "reponse_liste" in sc:
                repondre_json(requete, 200, sc["reponse_liste"])
            elif requete_q.get("archived") == ["only"] and "liste_archivees" in sc:
                repondre_json(requete, 200, {"data": self.avec_changements(sc["liste_archivees"])})
            else:
                repondre_json(requete, 200, {"data": self.avec_changements(self.liste_entiere(sc))})
            return True
        if len(morceaux) == 3 and morceaux[2] == "search" and methode == "GET":
            if not self.erreur(requete, "GET /api/sessions/search"):
                trouves = sc["recherche"] if "recherche" in sc else self.chercher(requete_q)
                repondre_json(requete, 200, {"data": trouves})
            return True
        if oubliee:
            introuvable(requete)
            return True
        if len(morceaux) == 3:
            return self.une(requete, methode, morceaux[2], corps)
        if len(morceaux) == 4 and morceaux[3] == "export" and methode == "GET":
            if self.erreur(requete, "GET /api/sessions/{id}/export"):
                return True
            if morceaux[2] not in sc.get("export", {}):
                introuvable(requete)
            else:
                repondre(requete, 200, sc["export"][morceaux[2]].encode("latin-1"))
            return True
        if pages and methode == "GET":
            return self.page(requete, morceaux[2], requete_q)
        repondre_json(requete, 404, {"error": {"code": "not_found", "message": "no such route"}})
        return True

    def une(self, requete, methode, ident, corps):
        sc = self.scenario()
        if self.erreur(requete, "%s /api/sessions/{id}" % methode):
            return True
        session = self.conversation(ident)
        if session is None:
            introuvable(requete)
            return True
        if methode == "GET":
            repondre_json(requete, 200, {} if ident in sc.get("sans_session", []) else {"session": session})
        elif methode == "PATCH":
            changement = json.loads(corps or b"{}")
            if "title" in changement and self.titre_pris(changement["title"], ident):
                repondre_json(requete, 400, {"error": {"code": "invalid_title",
                                                       "message": "title %r is already in use" % changement["title"]}})
                return True
            for cle, valeur in changement.items():
                if cle not in sc.get("echo_ignore", []):
                    session[cle] = valeur
            with self.verrou:
                self.changees[ident] = session
            repondre_json(requete, 200, {} if ident in sc.get("sans_session", []) else {"session": session})
        elif methode == "DELETE":
            with self.verrou:
                self.supprimees.add(ident)
            repondre(requete, 204, b"")
        else:
            repondre_json(requete, 405, {"error": {"code": "method_not_allowed", "message": methode}})
        return True

    def page(self, requete, ident, requete_q):
        if self.erreur(requete, "GET /api/sessions/{id}/messages"):
            return True
        sc = self.scenario()
        total = sc.get("pages", {}).get(ident)
        if total is None:
            messages = self.messages_de(ident)
            if messages is None:
                introuvable(requete)
                return True
        else:
            messages = [{"role": "user" if i % 2 == 0 else "assistant", "content": "m%d" % i} for i in range(total)]
        debut = int(requete_q["offset"][0])
        limite = int(requete_q.get("limit", ["50"])[0])
        repondre_json(requete, 200, {"data": messages[debut:debut + limite]})
        return True
