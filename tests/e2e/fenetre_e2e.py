#!/usr/bin/env python3
"""End to end, the main window: the real kelo-desktop with the stand-in agent installed, driven
through its page. Sends a message and sees the streamed answer, answers an approval, stops a run;
then does with the side bar's conversations what a user does (open one, read it back and write in
it, rename, search by title and inside the messages, export, pin, archive and restore, delete
after the confirmation, undo) and checks each change on screen, in the stand-in agent's own store
and in archives.json. Keeps screenshots (--captures) to be looked at.

Run under a display and a session bus (xvfb-run + dbus-run-session), with the start,
fakes and waits of essai.py.
"""
import datetime
import json
import os
import shutil
import sys
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from essai import (CLE, Echecs, Pilote, appels_agent, attendre, analyseur, capturer, debut,  # noqa: E402
                   processus_du_programme, profil_avec_agent)

# Types into the request box as a user would (React reads the native value setter); true once the
# page holds the text, the send button enabled. Right after the gateway becomes ready React may
# put the box back as it was (seen about once in twenty runs): the caller types again.
TAPER_DEMANDE = """
const [texte] = arguments;
const zone = document.querySelector('textarea[aria-label="Votre demande"]');
if (zone.value !== texte) {
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(zone, texte);
  zone.dispatchEvent(new Event('input', { bubbles: true }));
}
const envoyer = document.querySelector('button[aria-label="Envoyer"]');
return zone.value === texte && !!envoyer && !envoyer.disabled;
"""

# Then Enter, in a step of its own as a key press is.
ENTREE = """
const zone = document.querySelector('textarea[aria-label="Votre demande"]');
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

# The page's typography puts no-break spaces where the texts have plain ones.
ESPACES = str.maketrans({"\u202f": " ", "\u00a0": " "})

# A button (or menu item) found by its visible text or its aria-label, inside `dans` when given;
# returned as an element so that WebDriver clicks it as a pointer would.
TROUVER = """
const [texte, dans] = arguments;
const plat = (t) => (t ?? '').replace(/[\\u202f\\u00a0]/g, ' ').trim();
const racine = dans ? document.querySelector(dans) : document;
if (!racine) return null;
return [...racine.querySelectorAll('button')].find(b => !b.disabled
  && (plat(b.textContent) === texte || plat(b.getAttribute('aria-label')) === texte)) ?? null;
"""

# A row of the side bar's list by its title, or a hit of the search by its title and extract.
LIGNE = """
const [titre, extrait] = arguments;
const plat = (t) => (t ?? '').replace(/[\\u202f\\u00a0]/g, ' ').trim();
const boutons = document.querySelectorAll(extrait === null ? '.conversations .conv-ligne .conv-item' : '.conversations .conv-item.resultat');
return [...boutons].find(b => !b.disabled && plat(b.querySelector('.titre').textContent) === titre
  && (extrait === null || plat(b.querySelector('.extrait').textContent) === extrait)) ?? null;
"""

# Types into an input as a user would (React reads the native value setter), then the key given.
SAISIR = """
const [selecteur, texte, touche] = arguments;
const champ = document.querySelector(selecteur);
if (!champ) return false;
champ.focus();
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(champ, texte);
champ.dispatchEvent(new Event('input', { bubbles: true }));
if (touche) champ.dispatchEvent(new KeyboardEvent('keydown', { key: touche, bubbles: true }));
return true;
"""

# The action button of the toast that says `texte`.
ACTION_NOTICE = """
const [texte] = arguments;
const plat = (t) => (t ?? '').replace(/[\\u202f\\u00a0]/g, ' ').trim();
const notice = [...document.querySelectorAll('.toasts .toast')].find(n => plat(n.querySelector('.texte-toast').textContent) === texte);
return notice?.querySelector('.action-toast') ?? null;
"""

# The side bar's rows, as shown: title, pinned or not, current or not.
LIGNES = """
return [...document.querySelectorAll('.conversations .conv-ligne')].map(l => {
  const b = l.querySelector('.conv-item');
  return b ? { titre: b.querySelector('.titre').textContent.replace(/[\\u202f\\u00a0]/g, ' ').trim(),
               epinglee: !!b.querySelector('.epingle[title="Épinglée"]'),
               courante: b.getAttribute('aria-current') === 'true' } : { titre: null };
});
"""

# Hits shown under "Dans les messages".
RESULTATS = """
return [...document.querySelectorAll('.conversations .conv-item.resultat')].map(b =>
  b.querySelector('.titre').textContent + ' | ' + b.querySelector('.extrait').textContent);
"""

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

DEMANDE = "Range mon dossier Téléchargements par type de fichier"
MAINTENANT = 1_765_800_000
# Given out of order: the page sorts them by last activity.
CONVERSATIONS = [
    {"id": "s-jardin", "title": "Potager", "preview": "Semis de printemps", "started_at": MAINTENANT - 9000,
     "last_active": MAINTENANT - 5000, "message_count": 2},
    {"id": "s-lyon", "title": "Été à Lyon", "preview": "Réserver le train", "started_at": MAINTENANT - 3600,
     "last_active": MAINTENANT - 600, "message_count": 2, "source": "cli"},
    {"id": "s-budget", "title": "Budget du mois", "preview": "Trier les dépenses", "started_at": MAINTENANT - 7200,
     "last_active": MAINTENANT - 1200, "message_count": 2},
]
MESSAGES = {
    "s-lyon": [{"role": "user", "content": "Trouve un hôtel près de la gare Part-Dieu"},
               {"role": "assistant", "content": "Voici **trois hôtels** à deux pas de la gare."}],
    "s-budget": [{"role": "user", "content": "Range les factures par mois, loyer à part"},
                 {"role": "assistant", "content": "Le loyer est dans un dossier à part."}],
    "s-jardin": [{"role": "user", "content": "Quand semer les tomates ?"},
                 {"role": "assistant", "content": "En mars, sous abri."}],
}
# No "archived" list filter: the application keeps its own archive (archives.json).
CAPACITES = {"object": "capabilities", "features": {"session_list_filters": []},
             "endpoints": {"session_search": {}}}


def ecrire_scenario(kelo_home, executions):
    """The runs' part as given; the conversations and their messages stay the same throughout."""
    chemin = os.path.join(kelo_home, "factice-scenario.json")
    with open(chemin + ".tmp", "w", encoding="utf-8") as f:
        json.dump({"executions": dict(executions, messages=MESSAGES, retenir=True),
                   "sessions": {"capacites": CAPACITES, "liste": CONVERSATIONS}}, f)
    os.replace(chemin + ".tmp", chemin)


def agent_session(port, ident):
    """The conversation as the stand-in agent holds it now, or None when it no longer knows it."""
    requete = urllib.request.Request(f"http://127.0.0.1:{port}/api/sessions/{ident}",
                                     headers={"Authorization": "Bearer " + CLE})
    try:
        with urllib.request.urlopen(requete, timeout=10) as reponse:
            return json.loads(reponse.read())["session"]
    except urllib.error.HTTPError as erreur:
        if erreur.code == 404:
            return None
        raise


def agent_messages(port, ident):
    requete = urllib.request.Request(f"http://127.0.0.1:{port}/api/sessions/{ident}/messages",
                                     headers={"Authorization": "Bearer " + CLE})
    with urllib.request.urlopen(requete, timeout=10) as reponse:
        return json.loads(reponse.read())["data"]


def archives_locales(donnees):
    """The "local" list of archives.json, as ids and flags; None while the file does not exist."""
    try:
        with open(os.path.join(donnees, "archives.json"), encoding="utf-8") as f:
            archive = json.load(f)
    except FileNotFoundError:
        return None
    return [(c["id"], c["archivee"], c["epinglee"]) for c in archive.get("local", [])]


def main():
    arguments = analyseur(page=False, agent=True)
    arguments.add_argument("--captures", help="folder for the screenshots")
    options, racine = debut("fenetre", arguments)
    if not options:
        return 1
    env, port = profil_avec_agent(racine, options.agent, {"parcoursTermine": True, "reduireAnimations": False})
    runtime = env["XDG_RUNTIME_DIR"]
    kelo_home = env["KELO_HOME"]
    donnees = os.path.join(env["XDG_CONFIG_HOME"], "fr.kelo.desktop")
    # A French desktop: the Downloads folder is ~/Téléchargements.
    with open(os.path.join(racine, "config", "user-dirs.dirs"), "w", encoding="utf-8") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Téléchargements"\n')
    ecrire_scenario(kelo_home, {})
    echecs = Echecs()
    pilote = None
    try:
        pilote = Pilote(options.programme, options.pilote, env)
        pilote.ouvrir()
        texte = lambda: pilote.script(TEXTE)  # noqa: E731

        def envoyer(demande):
            attendre(lambda: pilote.script(TAPER_DEMANDE, demande), quoi="demande tapée")
            pilote.script(ENTREE)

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
            envoyer(DEMANDE)
            attendre(lambda: "Votre accord est attendu" in texte(), quoi="carte d’accord")
            attendre(lambda: pilote.script(CLIQUER, "Autoriser une fois"), quoi="bouton Autoriser une fois")
            attendre(lambda: "Images" in texte() and "Autorisé une fois" in texte(), quoi="réponse diffusée")
            attendre(lambda: pilote.script("return !!document.querySelector('button[aria-label=\"Envoyer\"]')"),
                     quoi="fin de la tâche")
            # The agent now keeps the conversation: it is listed, as the open one, under its first request.
            attendre(lambda: {"titre": DEMANDE, "epinglee": False, "courante": True} in pilote.script(LIGNES),
                     quoi="conversation de la tâche dans la liste")
            assert [m["role"] for m in agent_messages(port, "s-e2e")] == ["user", "assistant"]
            capturer(pilote, options.captures, "conversation.png")
        echecs.verifier("un message envoyé montre la réponse diffusée, l’accord répondu passe la tâche", envoi)

        def arret():
            ecrire_scenario(kelo_home, {"attendre_arret": True,
                                        "evenements": [{"event": "message.delta", "delta": "Je commence…"}]})
            envoyer("Une longue tâche")
            attendre(lambda: pilote.script(CLIQUER, "Arrêter la tâche"), quoi="bouton d’arrêt")
            attendre(lambda: "Tâche arrêtée à votre demande." in texte(), quoi="tâche arrêtée")
            # Sent in the same conversation, with its earlier turns read back from the agent.
            demande = [json.loads(a["corps"]) for a in appels_agent(kelo_home)
                       if a.get("execution") == "POST" and a["chemin"] == "/v1/runs"][-1]
            assert demande["session_id"] == "s-e2e" and demande["input"] == "Une longue tâche", demande
            assert [t["role"] for t in demande["conversation_history"]] == ["user", "assistant"], demande
            assert demande["conversation_history"][0]["content"] == DEMANDE, demande
        echecs.verifier("l’arrêt d’une tâche est annoncé dans le fil", arret)

        def liste():
            pilote.script(CLIQUER, "Nouvelle conversation")
            attendre(lambda: "Que puis-je faire pour vous" in texte(), quoi="nouvelle conversation")
        echecs.verifier("une nouvelle conversation rouvre l’accueil", liste)

        def clic(element):
            pilote.commande("POST", f"/element/{element[ELEMENT]}/click", {})

        def cliquer(libelle, dans=None):
            clic(attendre(lambda: pilote.script(TROUVER, libelle, dans), quoi=f"bouton « {libelle} »"))

        def annuler(notice):
            clic(attendre(lambda: pilote.script(ACTION_NOTICE, notice), quoi=f"« Annuler » de « {notice} »"))

        def ouvrir(titre, extrait=None):
            clic(attendre(lambda: pilote.script(LIGNE, titre, extrait), quoi=f"conversation « {titre} »"))

        def menu(titre, item):
            cliquer(f"Actions pour « {titre} »")
            cliquer(item, '[role="menu"]')

        ecran = lambda: texte().translate(ESPACES)  # noqa: E731
        titres = lambda: [ligne["titre"] for ligne in pilote.script(LIGNES)]  # noqa: E731
        chercher = lambda t: pilote.script(SAISIR, 'input[aria-label="Chercher une conversation"]', t, None)  # noqa: E731
        patchs = lambda ident: [a["corps"] for a in appels_agent(kelo_home)  # noqa: E731
                                if a.get("sessions") == "PATCH" and a["chemin"] == f"/api/sessions/{ident}"]

        def ouvrir_et_lire():
            attendre(lambda: titres() == [DEMANDE, "Été à Lyon", "Budget du mois", "Potager"], quoi="liste des conversations")
            ouvrir("Été à Lyon")
            attendre(lambda: "Trouve un hôtel près de la gare Part-Dieu" in ecran()
                     and "Voici trois hôtels à deux pas de la gare." in ecran(), quoi="messages relus")
            assert pilote.script("return document.querySelector('.titre-conversation').textContent") == "Été à Lyon"
            assert [l["titre"] for l in pilote.script(LIGNES) if l["courante"]] == ["Été à Lyon"]
            assert any(a.get("execution") == "GET" and a["chemin"] == "/api/sessions/s-lyon/messages"
                       for a in appels_agent(kelo_home))
            capturer(pilote, options.captures, "relue.png")
        echecs.verifier("une conversation de la liste s’ouvre sur ses messages relus auprès de Kelo", ouvrir_et_lire)

        def continuer():
            ecrire_scenario(kelo_home, {"evenements": [{"event": "message.delta", "delta": "Le Bouchon des Filles, rue Mercière."}],
                                        "terminal": {"event": "run.completed"}})
            envoyer("Et un restaurant ?")
            attendre(lambda: "Le Bouchon des Filles, rue Mercière." in ecran(), quoi="réponse dans la conversation relue")
            assert "Voici trois hôtels à deux pas de la gare." in ecran()
            demande = [json.loads(a["corps"]) for a in appels_agent(kelo_home)
                       if a.get("execution") == "POST" and a["chemin"] == "/v1/runs"][-1]
            assert demande == {"conversation_history": [{"content": c["content"], "role": c["role"]} for c in MESSAGES["s-lyon"]],
                               "input": "Et un restaurant ?", "session_id": "s-lyon"}, demande
            attendre(lambda: pilote.script("return !!document.querySelector('button[aria-label=\"Envoyer\"]')"),
                     quoi="fin de la tâche")
        echecs.verifier("écrire dans une conversation relue envoie ses messages comme historique", continuer)

        def renommer():
            champ = 'input[aria-label="Nouveau titre de la conversation"]'
            focalise = f"return document.activeElement === document.querySelector('{champ}')"
            # Escape gives up: the field goes and nothing is sent, not even when it loses the focus.
            menu("Budget du mois", "Renommer")
            attendre(lambda: pilote.script(focalise), quoi="champ du titre")
            pilote.script(SAISIR, champ, "Abandonné", "Escape")
            attendre(lambda: not pilote.script(f"return !!document.querySelector('{champ}')"), quoi="champ refermé")
            assert "Budget du mois" in titres() and patchs("s-budget") == [], patchs("s-budget")
            menu("Budget du mois", "Renommer")
            attendre(lambda: pilote.script(focalise), quoi="champ du titre")
            pilote.script(SAISIR, champ, "  Budget de décembre ", "Enter")
            attendre(lambda: "Conversation renommée." in ecran(), quoi="annonce du renommage")
            attendre(lambda: "Budget de décembre" in titres(), quoi="titre changé dans la liste")
            assert patchs("s-budget") == ['{"title":"Budget de décembre"}'], patchs("s-budget")
            assert agent_session(port, "s-budget")["title"] == "Budget de décembre"
            # A title another conversation bears: the agent's refusal is told, the row keeps its title.
            menu("Budget de décembre", "Renommer")
            attendre(lambda: pilote.script(focalise), quoi="champ du titre")
            pilote.script(SAISIR, champ, "Potager", "Enter")
            attendre(lambda: "Une autre conversation porte déjà ce titre." in ecran(), quoi="refus du titre")
            assert "Budget de décembre" in titres() and titres().count("Potager") == 1, titres()
            assert agent_session(port, "s-budget")["title"] == "Budget de décembre"
        echecs.verifier("renommer depuis le menu change le titre chez Kelo et dans la liste", renommer)

        def rechercher():
            chercher("ete")
            attendre(lambda: titres() == ["Été à Lyon"], quoi="filtre sans accents")
            chercher("zzz")
            attendre(lambda: "Aucune conversation ne correspond." in ecran() and titres() == [], quoi="aucun résultat")
            attendre(lambda: any(a.get("sessions") == "GET" and a["chemin"].startswith("/api/sessions/search?q=zzz")
                                 for a in appels_agent(kelo_home)), quoi="recherche de Kelo")
            assert pilote.script(RESULTATS) == [], pilote.script(RESULTATS)
            # A word only inside the messages, typed key after key: the agent is asked once, for the
            # whole word; its hit, titled as renamed, opens its conversation.
            for fin in range(1, 6):
                chercher("loyer"[:fin])
            attendre(lambda: pilote.script(RESULTATS) == ["Budget de décembre | Range les factures par mois, loyer à part",
                                                          "Budget de décembre | Le loyer est dans un dossier à part."],
                     quoi="résultats dans les messages")
            assert pilote.script("return [...document.querySelectorAll('.conversations .surtitre')].map(t => t.textContent)") \
                == ["Dans les messages"]
            assert "Aucune conversation ne correspond." in ecran(), ecran()
            recherches = [a["chemin"] for a in appels_agent(kelo_home)
                          if a.get("sessions") == "GET" and a["chemin"].startswith("/api/sessions/search?q=lo")]
            assert recherches == ["/api/sessions/search?q=loyer&limit=20&archived=exclude"], recherches
            ouvrir("Budget de décembre", "Range les factures par mois, loyer à part")
            attendre(lambda: "Le loyer est dans un dossier à part." in ecran()
                     and pilote.script("return document.querySelector('.titre-conversation').textContent") == "Budget de décembre",
                     quoi="conversation trouvée ouverte")
            chercher("")
            attendre(lambda: len(titres()) == 4, quoi="liste entière")
        echecs.verifier("chercher filtre la liste, montre les messages trouvés par Kelo, ou dit qu’aucune ne correspond",
                        rechercher)

        def exporter():
            menu("Été à Lyon", "Exporter en Markdown")
            nom = f"Kelo - Été à Lyon - {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d}.md"
            attendre(lambda: f"Exportée dans « Téléchargements » : {nom}" in ecran(), quoi="annonce de l’export")
            assert pilote.script(ACTION_NOTICE, f"Exportée dans « Téléchargements » : {nom}") is not None  # "Afficher"
            with open(os.path.join(racine, "Téléchargements", nom), encoding="utf-8") as f:
                document = f.read()
            assert document.startswith("# Été à Lyon\n") and "Trouve un hôtel près de la gare Part-Dieu" in document, document
        echecs.verifier("exporter en Markdown écrit la conversation dans Téléchargements et l’annonce", exporter)

        def epingler():
            menu("Potager", "Épingler")
            attendre(lambda: "Conversation épinglée : elle reste en tête." in ecran(), quoi="annonce de l’épingle")
            attendre(lambda: pilote.script(LIGNES)[0] == {"titre": "Potager", "epinglee": True, "courante": False},
                     quoi="épinglée en tête")
            assert agent_session(port, "s-jardin")["pinned"] is True
        echecs.verifier("épingler met la conversation en tête, marquée, et chez Kelo", epingler)

        def archiver():
            menu("Potager", "Archiver")
            attendre(lambda: "Conversation archivée." in ecran(), quoi="annonce de l’archivage")
            attendre(lambda: "Potager" not in titres(), quoi="sortie de la liste")
            assert patchs("s-jardin")[-1] == '{"archived":true,"pinned":false}', patchs("s-jardin")
            session = agent_session(port, "s-jardin")
            assert session["archived"] is True and session["pinned"] is False, session
            assert archives_locales(donnees) == [("s-jardin", True, False)], archives_locales(donnees)
            # The toast's "Annuler" puts it back as it was, pinned.
            annuler("Conversation archivée.")
            attendre(lambda: pilote.script(LIGNES)[0] == {"titre": "Potager", "epinglee": True, "courante": False},
                     quoi="archivage annulé")
            assert patchs("s-jardin")[-1] == '{"archived":false,"pinned":true}', patchs("s-jardin")
            session = agent_session(port, "s-jardin")
            assert session["archived"] is False and session["pinned"] is True, session
            assert archives_locales(donnees) == [], archives_locales(donnees)
            menu("Potager", "Archiver")
            attendre(lambda: "Potager" not in titres(), quoi="archivée de nouveau")
            cliquer("Archivées")
            attendre(lambda: titres() == ["Potager"], quoi="liste des archivées")
            assert "seules celles archivées depuis cette application apparaissent ici." in ecran()
            attendre(lambda: pilote.script(
                "return document.querySelector('input[aria-label=\"Chercher une conversation\"]').placeholder")
                == "Chercher dans les archivées", quoi="recherche des archivées")
            # Restored, it comes back; archived again, it stays to be deleted from here.
            menu("Potager", "Désarchiver")
            attendre(lambda: "Conversation désarchivée." in ecran() and "Aucune conversation archivée." in ecran(),
                     quoi="désarchivée")
            assert archives_locales(donnees) == []
            cliquer("Archivées")
            attendre(lambda: titres() == [DEMANDE, "Été à Lyon", "Budget de décembre", "Potager"], quoi="retour dans les récentes")
            menu("Potager", "Archiver")
            attendre(lambda: "Potager" not in titres(), quoi="archivée une dernière fois")
            capturer(pilote, options.captures, "archivee.png")
        echecs.verifier("archiver (épinglée) la retire de la liste vers les archivées, chez Kelo et dans archives.json ; "
                        "l’annuler ou la désarchiver la ramène", archiver)

        def supprimer():
            # From the archives, through the menu and its confirmation.
            cliquer("Archivées")
            attendre(lambda: titres() == ["Potager"], quoi="liste des archivées")
            menu("Potager", "Supprimer…")
            attendre(lambda: "Supprimer « Potager » ?" in ecran()
                     and "Les messages seront effacés de la mémoire de Kelo." in ecran(), quoi="confirmation")
            cliquer("Supprimer", '[role="dialog"]')
            attendre(lambda: "Conversation « Potager » supprimée." in ecran() and titres() == [], quoi="masquée")
            assert agent_session(port, "s-jardin") is not None  # not before the 8 seconds to undo
            cliquer("Archivées")
            # The open conversation, through the header's button: the home comes back at once.
            cliquer("Supprimer la conversation", ".entete")
            attendre(lambda: "Supprimer « Budget de décembre » ?" in ecran(), quoi="confirmation du fil ouvert")
            cliquer("Supprimer", '[role="dialog"]')
            attendre(lambda: "Que puis-je faire pour vous" in ecran() and "Budget de décembre" not in titres(),
                     quoi="accueil après suppression")
            # One more, given up in time: it comes back and is never deleted.
            menu("Été à Lyon", "Supprimer…")
            cliquer("Supprimer", '[role="dialog"]')
            attendre(lambda: titres() == [DEMANDE], quoi="masquée avant l’annulation")
            annuler("Conversation « Été à Lyon » supprimée.")
            attendre(lambda: titres() == [DEMANDE, "Été à Lyon"], quoi="suppression annulée")
            attendre(lambda: agent_session(port, "s-jardin") is None and agent_session(port, "s-budget") is None,
                     limite=20, quoi="suppression chez Kelo")
            attendre(lambda: archives_locales(donnees) == [], quoi="archives.json vidé")
            attendre(lambda: titres() == [DEMANDE, "Été à Lyon"], quoi="liste après suppression")
            cliquer("Archivées")
            attendre(lambda: "Aucune conversation archivée." in ecran(), quoi="plus d’archivée")
            cliquer("Archivées")
            assert agent_session(port, "s-lyon") is not None
            assert [a["chemin"] for a in appels_agent(kelo_home) if a.get("sessions") == "DELETE"] \
                == ["/api/sessions/s-jardin", "/api/sessions/s-budget"]
        echecs.verifier("supprimer après confirmation efface chez Kelo et dans archives.json 8 s plus tard, sauf annulée",
                        supprimer)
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
