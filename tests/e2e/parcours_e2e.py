#!/usr/bin/env python3
"""End to end, a user's first start: the real kelo-desktop on a fresh profile with no agent,
walked through its window as a user would, by the texts on screen and the buttons' labels.

Welcome, "on this computer", approvals, reports, the installation followed to its end against
a loopback publisher's site (the stand-in agent as the release) and a stand-in uv already in
its tools folder (the shipped uv digest pins no file of ours), the model step checked against a
stand-in OpenAI-style service on loopback, then "Commencer": the main window, the gateway of
the installed agent running, the agent's settings written through its "config set".

Run under a display and a session bus (xvfb-run + dbus-run-session), with the start,
fakes and waits of essai.py. Screenshots of a failed stage go to --captures, else a temp folder
that is kept and named.
"""
import json
import os
import shutil
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from essai import (BONNE_CLE, MAUVAISE_CLE, MODELES, TROUVER, VERSION, VERSION_APPLICATION, Pilote, Utilisateur,  # noqa: E402
                   analyseur, appels_agent, archive_agent, arreter_programme_et_passerelle, attendre, debut, derouler,
                   environnement_jetable, lire, profil_neuf, service_modeles, site_editeur)


def main():
    arguments = analyseur(page=False, agent=True)
    arguments.add_argument("--captures", help="folder for the screenshots of a failed stage")
    arguments.add_argument("--garder", action="store_true", help="keep the throwaway profile to look at")
    options, racine = debut("parcours", arguments)
    if not options:
        return 1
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
        reussis, rate = derouler(etapes, pilote, captures)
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
