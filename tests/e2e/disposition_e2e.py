#!/usr/bin/env python3
"""End to end, the page's layout at the window sizes a user can give it: the real kelo-desktop on
a fresh profile, from the first-launch journey to the main window, in one start.

At each screen the elements a user must reach are measured in the engine itself: the element's
rectangle lies inside the window and inside the visible part of every scrolling area around it,
and what `elementFromPoint` finds at its centre and at four points inside its edges is the element
or one of its descendants (nothing covers it). No pixel is compared.

The journey at 960×640 (the smallest window): each step's primary action in view, the pagination
at the same height with and without "Retour", the server form's fingerprint obstacle and refused
password (a real sshd on loopback), the report dialog's card as wide as its fields, the running
installation's "Annuler" (a loopback publisher's site and a stand-in uv held mid-way); the model
step's result at 1240×800 (a loopback model service). Then the main window at 960×640: rows of the
conversation list and the search's placeholder, the update banner with its notes unfolded and its
progress (a feed and a held package over HTTPS on loopback), and the home with the gateway stopped
at the three sizes.

Run under a display and a session bus (xvfb-run + dbus-run-session), like shell_e2e.py.
"""
import base64
import json
import os
import platform
import shutil
import ssl
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from essai import (BONNE_CLE, MAUVAISE_CLE, Pilote, Utilisateur, analyseur, archive_agent,  # noqa: E402
                   arreter_programme_et_passerelle, attendre, debut, derouler, environnement_jetable, profil_neuf,
                   service_modeles, site_editeur)
from distant_e2e import Sshd  # noqa: E402
from maj_e2e import certificats  # noqa: E402

PETITE = (960, 640)
MOYENNE = (1240, 800)
GRANDE = (1600, 1000)
VERSION_OFFERTE = "99.0.0"

# Where an element stands: its rectangle, and what keeps a user from seeing or clicking it. The
# element is the first one matching the selector whose text or accessible label is `texte` (any
# when null), with no-break spaces read as spaces.
MESURE = """
const [selecteur, texte] = arguments;
const plat = (t) => (t ?? '').replace(/[\\u202f\\u00a0]/g, ' ').replace(/\\s+/g, ' ').trim();
const el = [...document.querySelectorAll(selecteur)].find((e) => texte === null
  || plat(e.textContent) === texte || plat(e.getAttribute('aria-label')) === texte);
if (!el) return null;
const nom = (e) => !e ? 'rien' : e.tagName.toLowerCase()
  + (typeof e.className === 'string' && e.className.trim() ? '.' + e.className.trim().split(/\\s+/).join('.') : '');
const r = el.getBoundingClientRect();
const problemes = [];
if (r.width < 1 || r.height < 1) problemes.push('sans taille');
if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
  problemes.push('hors de la fenêtre');
// A box fixed to the window (a dialog over the page) is clipped by none of the areas around it.
for (let n = el, a = el.parentElement; a && a !== document.body && getComputedStyle(n).position !== 'fixed';
     n = a, a = a.parentElement) {
  const s = getComputedStyle(a);
  if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
  // The part of the area that shows its content: inside its borders, less its scroll bars.
  const q = a.getBoundingClientRect();
  const haut = q.top + a.clientTop, gauche = q.left + a.clientLeft;
  if (r.top < haut - 0.5 || r.bottom > haut + a.clientHeight + 0.5 || r.left < gauche - 0.5
      || r.right > gauche + a.clientWidth + 0.5) {
    problemes.push('coupé par ' + nom(a));
    break;
  }
}
// Inside the edges by half the height, so that a pill's round ends count as its own.
const bord = Math.min(r.height / 2, r.width / 2);
const cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
for (const [x, y] of [[cx, cy], [cx, r.top + 2], [cx, r.bottom - 2], [r.left + bord, cy], [r.right - bord, cy]]) {
  const e = document.elementFromPoint(x, y);
  if (!e || (e !== el && !el.contains(e))) {
    problemes.push(`couvert en ${Math.round(x)},${Math.round(y)} par ${nom(e)}`);
    break;
  }
}
return { rect: [r.left, r.top, r.width, r.height].map((v) => Math.round(v * 10) / 10), problemes };
"""

# The computed colours of the first element matching the selector, and the colours the page's
# tokens give, resolved the same way.
COULEURS = """
const [selecteur, jetons] = arguments;
const el = document.querySelector(selecteur);
if (!el) return null;
const s = getComputedStyle(el);
const sonde = document.createElement('span');
el.parentElement.appendChild(sonde);
const resolus = {};
for (const j of jetons) {
  sonde.style.color = `var(${j})`;
  resolus[j] = getComputedStyle(sonde).color;
}
sonde.remove();
return { couleur: s.color, fond: s.backgroundColor, ombre: s.boxShadow, curseur: s.cursor, jetons: resolus };
"""

# Whether each of the search field's two placeholders fits it, measured by the engine itself: the
# text put in the field (behind the page's back, then taken out) overflows when its scroll width
# passes the field's client width, whatever the field's inner decorations take.
PLACEHOLDER = """
const champ = document.querySelector('.recherche-conv input');
if (!champ) return null;
const ecrire = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
const mesures = { client: champ.clientWidth };
for (const t of ['Chercher une conversation', 'Chercher dans les archivées']) {
  ecrire.call(champ, t);
  mesures[t] = champ.scrollWidth;
}
ecrire.call(champ, '');
return mesures;
"""

# The conversation rows that a user sees whole, out of those in the list.
LIGNES_VUES = """
const zone = document.querySelector('.laterale .conversations');
if (!zone) return null;
const z = zone.getBoundingClientRect();
const lignes = [...zone.querySelectorAll('.conv-ligne')];
const vues = lignes.filter((l) => {
  const r = l.getBoundingClientRect();
  if (r.top < z.top - 0.5 || r.bottom > z.top + zone.clientHeight + 0.5 || r.bottom > innerHeight + 0.5) return false;
  const e = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  return !!e && l.contains(e);
});
return { lignes: lignes.length, vues: vues.length, zone: [z.top, zone.clientHeight].map(Math.round) };
"""

CLIC = """
const plat = (t) => (t ?? '').replace(/[\\u202f\\u00a0]/g, ' ').replace(/\\s+/g, ' ').trim();
const b = [...document.querySelectorAll('button')].find((e) => !e.disabled
  && (plat(e.textContent) === arguments[0] || plat(e.getAttribute('aria-label')) === arguments[0]));
if (b) b.click();
return !!b;
"""

RECT = """
const e = document.querySelector(arguments[0]);
if (!e) return null;
const r = e.getBoundingClientRect();
return [r.left, r.top, r.width, r.height].map((v) => Math.round(v * 10) / 10);
"""

CONVERSATIONS = [
    {"id": f"s-{n}", "title": titre, "preview": "", "started_at": 1_765_800_000 - 3600 * n,
     "last_active": 1_765_800_000 - 600 * n, "message_count": 2}
    for n, titre in enumerate(["Potager de printemps", "Budget du mois", "Été à Lyon", "Déménagement",
                               "Factures de l’année", "Photos de vacances", "Cours de piano", "Recettes"], 1)]

NOTES = "\n".join(["### Nouveautés"] + [f"- Amélioration numéro {n} : la fenêtre se souvient de sa taille." for n in range(1, 15)])


class Flux:
    """The update feed and its package over HTTPS on loopback; the package stops half-way until
    `lacher` is set, so that the download can be looked at while it runs."""

    def __init__(self, dossier):
        ca, certificat, cle = certificats(dossier)
        self.ca = ca
        self.lacher = threading.Event()
        self.paquet = os.urandom(200_000)
        flux = self

        class Reponses(BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/latest.json":
                    corps = json.dumps(flux.contenu).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(corps)))
                    self.end_headers()
                    self.wfile.write(corps)
                elif self.path == "/paquet":
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(flux.paquet)))
                    self.end_headers()
                    moitie = len(flux.paquet) // 2
                    self.wfile.write(flux.paquet[:moitie])
                    self.wfile.flush()
                    flux.lacher.wait(120)
                    self.wfile.write(flux.paquet[moitie:])
                else:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()

            def log_message(self, *args):
                pass

        class Serveur(ThreadingHTTPServer):
            daemon_threads = True

        contexte = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        contexte.load_cert_chain(certificat, cle)
        self.http = Serveur(("127.0.0.1", 0), Reponses)
        self.http.socket = contexte.wrap_socket(self.http.socket, server_side=True)
        self.port = self.http.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}/latest.json"
        # A signature that decodes but verifies nothing: the download is followed, then refused.
        signature = base64.b64encode(b"untrusted comment: essai\nRWQAAAAAAAAAAA==\n").decode()
        self.contenu = {"version": VERSION_OFFERTE, "notes": NOTES, "pub_date": "2026-12-01T10:00:00Z",
                        "platforms": {f"linux-{platform.machine()}": {"url": f"https://127.0.0.1:{self.port}/paquet",
                                                                      "signature": signature}}}
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def arreter(self):
        self.lacher.set()
        self.http.shutdown()
        self.http.server_close()


class Releve:
    """The geometry checks and what they saw, printed at the end as the run's facts."""

    def __init__(self, pilote, strict=True):
        self.pilote = pilote
        self.strict = strict
        self.faits = []
        self.ecarts = []

    def exiger(self, condition, quoi, fait):
        """A geometry fact that must hold; with --relever it is noted and the run goes on."""
        if condition:
            return
        self.ecarts.append(f"{quoi} : {fait}")
        if self.strict:
            raise AssertionError(f"{quoi} : {fait}")

    def taille(self, taille):
        largeur, hauteur = taille
        self.pilote.commande("POST", "/window/rect", {"width": largeur, "height": hauteur})
        attendre(lambda: self.pilote.script("return [innerWidth, innerHeight]") == [largeur, hauteur], 10,
                 f"page à {largeur}×{hauteur}")

    def mesure(self, selecteur, texte=None):
        return self.pilote.script(MESURE, selecteur, texte)

    def en_vue(self, quoi, selecteur, texte=None, limite=5):
        """Waits (a scroll may be under way) until the element is in view and not covered."""
        vu = {}

        def pret():
            vu["m"] = self.mesure(selecteur, texte)
            return vu["m"] is not None and not vu["m"]["problemes"]
        try:
            attendre(pret, limite, quoi)
        except AssertionError:
            self.noter(quoi, vu.get("m"))
            self.exiger(False, quoi, vu.get("m"))
            return vu.get("m")
        self.noter(quoi, vu["m"])
        return vu["m"]

    def noter(self, quoi, fait):
        taille = self.pilote.script("return `${innerWidth}×${innerHeight}`")
        self.faits.append(f"{taille}  {quoi} : {fait}")

    def rect(self, selecteur):
        return self.pilote.script(RECT, selecteur)


def main():
    arguments = analyseur(page=False, agent=True)
    arguments.add_argument("--captures", help="folder for the screenshots of a failed stage")
    arguments.add_argument("--relever", action="store_true", help="note the geometry faults and go on")
    options, racine = debut("disposition", arguments)
    if not options:
        return 1
    env = environnement_jetable(racine)
    # No key of the machine's agent may answer for the throwaway profile.
    env.pop("SSH_AUTH_SOCK", None)
    runtime = env["XDG_RUNTIME_DIR"]
    kelo_home = env["KELO_HOME"]
    installation, _, _ = profil_neuf(racine, kelo_home, {"sessions": {"liste": CONVERSATIONS}})

    etat_site = {"empreinte_fausse": True}
    site = site_editeur(archive_agent(options.agent), etat_site)
    fournisseur = service_modeles()
    dossier_tls = os.path.join(racine, "tls")
    os.makedirs(dossier_tls)
    flux = Flux(dossier_tls)
    sshd = Sshd(racine, {"cle": "inutile", "port": 9, "nom": "serveur d’essai", "version": "0.4.2"})
    env.update(KELO_DESKTOP_BASE_URL=site.url, KELO_DESKTOP_RAPPORTS_URL=site.url + "/api/rapports",
               KELO_DESKTOP_MAJ_URL=flux.url, KELO_DESKTOP_MAJ_CA=flux.ca)
    env.pop("KELO_DESKTOP_ESPACE_REQUIS_FICHIER", None)
    captures = options.captures or tempfile.mkdtemp(prefix="kelo-e2e-disposition-captures-")
    reussis, rate = 0, None
    pilote = None
    releve = None
    try:
        pilote = Pilote(options.programme, options.pilote, env)
        pilote.ouvrir()
        u = Utilisateur(pilote)
        releve = Releve(pilote, strict=not options.relever)
        if options.relever:
            # A button that WebDriver cannot reach is still pressed, so that the rest is measured.
            cliquer = u.cliquer

            def cliquer_quand_meme(libelle, limite=30):
                try:
                    cliquer(libelle, limite)
                except RuntimeError as erreur:
                    releve.ecarts.append(f"« {libelle} » : {erreur}")
                    assert pilote.script(CLIC, libelle), libelle
            u.cliquer = cliquer_quand_meme
        pagination = {}

        def noter_pagination(etape):
            pagination[etape] = releve.rect(".pied-parcours .pagination")
            releve.noter(f"pagination à l’étape « {etape} »", pagination[etape])

        def bienvenue():
            releve.taille(PETITE)
            u.voit("je suis Kelo.")
            releve.en_vue("« Faire connaissance »", "button", "Faire connaissance")
            u.cliquer("Faire connaissance")
            u.voit("Où tourne Kelo ?")

        def serveur():
            noter_pagination("ou")
            u.choisir("Kelo sur un serveur")
            u.saisir("Adresse SSH du serveur", f"vous@127.0.0.1:{sshd.port}")
            u.cliquer("Je n’ai pas de code")
            u.cliquer("Se connecter")
            u.voit("Première connexion à ce serveur.", sshd.empreinte)
            # The obstacle appears below what was in view: it must be brought there, whole.
            releve.en_vue("l’empreinte à confirmer", ".formulaire-serveur .bandeau.vigilance")
            releve.en_vue("« Annuler » de l’empreinte", ".formulaire-serveur .bandeau.vigilance button", "Annuler")
            releve.en_vue("« C’est bien mon serveur »", ".formulaire-serveur .bandeau.vigilance button", "C’est bien mon serveur")
            u.cliquer("C’est bien mon serveur")
            u.voit("Aucune de vos clés SSH n’est acceptée par ce serveur.")
            releve.en_vue("le champ du mot de passe", "#serveur-mdp")
            u.saisir(f"Mot de passe de vous@127.0.0.1:{sshd.port}", "pas-le-bon")
            u.cliquer("Se connecter")
            u.voit("Mot de passe refusé : vérifiez-le.")
            releve.en_vue("l’aide « Mot de passe refusé »", ".formulaire-serveur .champ .aide", "Mot de passe refusé : vérifiez-le.")
            aide = pilote.script(COULEURS, "#serveur-mdp ~ .aide", ["--error-text", "--text-2"])
            ordinaire = pilote.script(COULEURS, "#serveur-adresse ~ .aide", ["--error-text", "--text-2"])
            releve.noter("couleur de l’aide refusée, d’une aide ordinaire", (aide["couleur"], ordinaire["couleur"]))
            releve.exiger(aide["couleur"] == aide["jetons"]["--error-text"], "l’aide refusée en couleur d’erreur", aide)
            assert ordinaire["couleur"] == ordinaire["jetons"]["--text-2"], ordinaire
            releve.exiger(pilote.script("return document.getElementById('serveur-mdp').getAttribute('aria-invalid')") == "true",
                          "le champ refusé marqué invalide", None)
            releve.en_vue("« Continuer » sous le formulaire", ".contenu-parcours button", "Continuer")

        def sur_cet_ordinateur():
            u.choisir("Kelo sur cet ordinateur")
            releve.en_vue("« Continuer » de « Où tourne Kelo ? »", ".contenu-parcours button", "Continuer")
            u.cliquer("Continuer")
            u.voit("Vous gardez le contrôle")
            noter_pagination("controle")
            releve.en_vue("« Continuer » de « Vous gardez le contrôle »", ".contenu-parcours button", "Continuer")
            releve.en_vue("« Retour »", ".pied-parcours button", "Retour")
            u.cliquer("Continuer")
            u.voit("Envoyer automatiquement les rapports d’erreur pour aider à améliorer Kelo ?")
            releve.en_vue("« Non » des rapports", ".contenu-parcours button", "Non")
            releve.en_vue("« Oui, les envoyer »", ".contenu-parcours button", "Oui, les envoyer")
            u.cliquer("Non")
            u.voit("J’installe Kelo sur votre ordinateur")

        def installation_et_rapport():
            noter_pagination("installation")
            releve.exiger(pagination["installation"][1] == pagination["controle"][1] == pagination["ou"][1],
                          "pagination à la même hauteur avec et sans « Retour »", pagination)
            releve.en_vue("« Installer Kelo »", ".contenu-parcours button", "Installer Kelo")
            u.cliquer("Installer Kelo")
            u.voit("Je suis désolé : l’installation n’a pas abouti.")
            u.cliquer("Envoyer un rapport")
            u.voit("Ce qui sera envoyé", "Installation de Kelo")
            carte = releve.rect(".dialogue-rapport .apercu-rapport > .carte")
            champs = [releve.rect(".dialogue-rapport .apercu-rapport > .champ"),
                      releve.rect(".dialogue-rapport .apercu-rapport > .champ:nth-of-type(3)")]
            releve.noter("carte « Ce qui sera envoyé », champs au-dessus (x, y, largeur, hauteur)", (carte, champs))
            for champ in champs:
                releve.exiger((carte[0], carte[2]) == (champ[0], champ[2]), "carte aussi large que les champs", (carte, champ))
            releve.en_vue("« Envoyer le rapport »", ".dialogue-rapport button", "Envoyer le rapport")
            releve.en_vue("« Annuler » du rapport", ".dialogue-rapport button", "Annuler")
            u.cliquer("Annuler")
            attendre(lambda: not pilote.script("return !!document.querySelector('.dialogue-rapport')"), 10, "dialogue fermé")

        def installation_suivie():
            etat_site["empreinte_fausse"] = False
            u.cliquer("Réessayer")
            attendre(lambda: [m for _, m in u.marques()] == ["faite", "faite", "faite", "en-cours", "attente"], 60,
                     "l’installation arrêtée aux dépendances")
            u.cliquer("Voir le détail")
            releve.en_vue("« Annuler » de l’installation en cours", ".contenu-parcours button", "Annuler")
            noter_pagination("installation en cours")
            releve.exiger(pagination["installation en cours"][1] == pagination["controle"][1],
                          "pagination à la même hauteur pendant l’installation", pagination)
            open(os.path.join(installation, "uv-feu"), "w").close()
            u.voit("Avec quel service d’IA dois-je réfléchir ?", limite=60)

        def modele():
            releve.taille(MOYENNE)
            u.choisir("Sur cet ordinateur")
            u.saisir("Adresse du service", f"{fournisseur.url}/v1")
            u.saisir("Clé d’accès (facultative)", MAUVAISE_CLE)
            u.cliquer("Vérifier la clé")
            u.voit("Le service refuse cette clé (401).")
            releve.en_vue("le refus de la clé", ".etape-modele .bandeau.erreur")
            releve.en_vue("« Vérifier la clé » après le refus", ".contenu-parcours button", "Vérifier la clé")
            u.saisir("Clé d’accès (facultative)", BONNE_CLE)
            u.cliquer("Vérifier la clé")
            u.voit("Le service répond. 3 modèles disponibles.")
            releve.en_vue("la réponse du service", ".etape-modele .bandeau:not(.erreur)")
            releve.en_vue("« Enregistrer et continuer »", ".contenu-parcours button", "Enregistrer et continuer")
            u.cliquer("Enregistrer et continuer")
            u.voit("Tout est prêt.")

        def pret():
            releve.taille(PETITE)
            noter_pagination("pret")
            releve.exiger(pagination["pret"][1] == pagination["controle"][1], "pagination à la même hauteur à « pret »", pagination)
            releve.en_vue("« Commencer »", ".contenu-parcours button", "Commencer")
            u.cliquer("Commencer")
            u.voit("Que puis-je faire pour vous ?", limite=60)
            u.voit("Prêt", limite=60)

        def liste():
            attendre(lambda: (pilote.script(LIGNES_VUES) or {}).get("lignes") == len(CONVERSATIONS), 30, "la liste chargée")
            vues = pilote.script(LIGNES_VUES)
            releve.noter("lignes de la liste vues entières", vues)
            releve.exiger(vues["vues"] >= 4, "au moins quatre lignes vues entières", vues)
            place = pilote.script(PLACEHOLDER)
            releve.noter("largeur de la recherche, largeur défilée avec chacun de ses textes d’attente", place)
            for texte in ("Chercher une conversation", "Chercher dans les archivées"):
                releve.exiger(place[texte] <= place["client"], f"« {texte} » tient dans la recherche", place)
            releve.en_vue("« Archivées »", ".laterale button", "Archivées")

        def mise_a_jour():
            puce = pilote.script(COULEURS, ".vide .puce", [])
            assert puce and puce["couleur"], puce
            pagination["puce active"] = puce
            u.cliquer("Réglages")
            u.voit("Mises à jour")
            u.cliquer("Vérifier")
            u.voit(f"Kelo Desktop {VERSION_OFFERTE} est disponible.")
            u.cliquer("Conversation")
            u.voit("Que puis-je faire pour vous ?")
            haut_fil = releve.rect(".conversation .fil")
            u.cliquer("Nouveautés")
            u.voit("Amélioration numéro 14")
            apres = releve.rect(".conversation .fil")
            releve.noter("fil avant et après les notes dépliées", (haut_fil, apres))
            releve.exiger(apres == haut_fil, "les notes dépliées ne poussent pas la page", (haut_fil, apres))
            releve.en_vue("« Masquer les nouveautés »", ".bandeau-maj button", "Masquer les nouveautés")
            releve.en_vue("« Mettre à jour » du bandeau", ".bandeau-maj button", "Mettre à jour")
            releve.en_vue("la saisie sous le bandeau", ".compositeur textarea")
            # A chip brought into view in its area, as a user scrolls to it: nothing covers it there.
            pilote.script("document.querySelector('.vide .puce:last-child').scrollIntoView({ block: 'nearest' })")
            releve.en_vue("la dernière suggestion, notes dépliées", ".vide .puce:last-child")
            # At the default size the home shows its chips whole: unfolding the notes leaves them there.
            releve.taille(MOYENNE)
            pilote.script("document.querySelector('.conversation .fil').scrollTop = 0")
            releve.en_vue("la première suggestion, notes dépliées", ".vide .puce:first-child")
            releve.en_vue("la dernière suggestion, notes dépliées", ".vide .puce:last-child")
            pilote.script("document.querySelector('.notes-maj li:last-child').scrollIntoView({ block: 'nearest' })")
            releve.en_vue("la dernière ligne des notes, défilée dans les notes", ".notes-maj li:last-child")
            releve.taille(PETITE)
            u.cliquer("Mettre à jour")
            attendre(lambda: pilote.script("return !!document.querySelector('.bandeau-maj .progression')"), 30, "barre de progression")
            titre = releve.rect(".bandeau-maj .t-fort")
            barre = releve.rect(".bandeau-maj .progression")
            releve.noter("titre du bandeau et sa barre de progression", (titre, barre))
            releve.exiger(barre[1] - (titre[1] + titre[3]) >= 8, "la barre à 8 px au moins sous le titre", (titre, barre))
            releve.en_vue("la barre de progression", ".bandeau-maj .progression")
            flux.lacher.set()
            u.voit("La signature de la mise à jour ne correspond pas", limite=60)

        def passerelle_arretee():
            u.cliquer("Réglages")
            u.cliquer("Arrêter")
            u.voit("Kelo est arrêté.", limite=60)
            u.cliquer("Conversation")
            u.voit("Kelo est à l’arrêt.")
            for taille in (PETITE, MOYENNE, GRANDE):
                releve.taille(taille)
                releve.en_vue("le bandeau « Kelo est à l’arrêt. »", ".vide .bandeau")
                releve.en_vue("« Démarrer Kelo »", ".vide .bandeau button", "Démarrer Kelo")
            puce = pilote.script(COULEURS, ".vide .puce", ["--text-disabled"])
            active = pagination["puce active"]
            releve.noter("suggestion désactivée, suggestion active", (puce, active))
            assert pilote.script("return document.querySelector('.vide .puce').disabled") is True
            releve.exiger(puce["couleur"] == puce["jetons"]["--text-disabled"], "suggestion désactivée en couleur désactivée", puce)
            releve.exiger((puce["couleur"], puce["fond"]) != (active["couleur"], active["fond"]),
                          "suggestion désactivée autre qu’une active", (puce, active))

        etapes = [
            ("l’accueil à 960×640", bienvenue),
            ("le formulaire du serveur : l’empreinte en vue, le mot de passe refusé dit comme une erreur", serveur),
            ("« Où tourne Kelo ? », le contrôle et les rapports : l’action principale en vue", sur_cet_ordinateur),
            ("l’échec de l’installation et son rapport : la carte aussi large que les champs, la pagination fixe",
             installation_et_rapport),
            ("l’installation en cours : « Annuler » en vue", installation_suivie),
            ("le modèle à 1240×800 : chaque réponse de la vérification amenée en vue", modele),
            ("« Tout est prêt. » : « Commencer » en vue", pret),
            ("la liste des conversations à 960×640", liste),
            ("le bandeau de mise à jour : notes dépliées et progression", mise_a_jour),
            ("l’accueil, Kelo arrêté, aux trois tailles", passerelle_arretee),
        ]
        reussis, rate = derouler(etapes, pilote, captures, apres_chaque=bool(options.captures))
    except Exception as erreur:
        rate = rate or "démarrage"
        print(f"ÉCHEC   démarrage: {erreur}", flush=True)
    finally:
        if releve:
            for fait in releve.faits:
                print(f"relevé  {fait}", flush=True)
            for ecart in releve.ecarts:
                print(f"écart   {ecart}", flush=True)
            if releve.ecarts and not rate:
                rate = "écarts relevés"
        arreter_programme_et_passerelle(pilote, options.programme, runtime, kelo_home, racine)
        sshd.arreter()
        flux.arreter()
        site.arreter()
        fournisseur.arreter()
        shutil.rmtree(racine, ignore_errors=True)
        if not options.captures and not rate:
            shutil.rmtree(captures, ignore_errors=True)
    print(f"{reussis} réussis, {1 if rate else 0} en échec", flush=True)
    return 1 if rate else 0


if __name__ == "__main__":
    sys.exit(main())
