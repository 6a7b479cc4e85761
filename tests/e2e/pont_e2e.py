#!/usr/bin/env python3
"""End to end, commands answered long after their message, the page quiet meanwhile.

The web engine reads the page's messages in a shared script context that it lets go after
10 s without use; a command that runs longer than that answers after its message's context
is gone. Each round starts several commands at once through the page's own command module,
each running 11 to 14 s (the stand-in's "config set" made slow, some refused), leaves the page
quiet until they have all answered, then checks every answer, the answers of quick commands
made after them, and that the program still runs. Answering in a released context corrupted
the heap and ended the program about one run in four with ten rounds of three. Before the
rounds, messages refused before their id is read are posted while the main thread's queue is
busy: each is answered in its own reply.

Run under a display and a session bus (xvfb-run + dbus-run-session), like shell_e2e.py, whose
WebDriver client it uses. Every wait is a condition with a limit, none is a sleep.
"""
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_e2e import (Pilote, analyseur, attendre, finir_essai, module_page, page_prete,  # noqa: E402
                       processus_du_programme, sans_ecran, sur_bus_prive)
from fenetre_e2e import profil_avec_agent  # noqa: E402
from passerelle_e2e import fin_du_journal  # noqa: E402

LIMITE = 90.0
TOURS = 10

# Each mode's "config set" runs this long; "manual" is refused with a text naming the round.
DELAIS = {"off": 11.0, "smart": 12.5, "manual": 14.0}
# Five calls of each mode per round: fifteen answers spread over three seconds past the release.
APPELS = ["off", "smart", "manual"] * 5

# Starts the round's calls at once; each result is kept under the call's place in the round.
LANCER = """
const [core, modes, fini] = arguments;
import(core).then((c) => {
  const tour = { resultats: modes.map(() => null) };
  modes.forEach((mode, i) => {
    c.invoke('ecrire_mode_accords', { mode }).then(
      (valeur) => { tour.resultats[i] = { ok: true, valeur }; },
      (erreur) => { tour.resultats[i] = { ok: false, erreur: String(erreur) }; });
  });
  window.__tour = tour;
  fini(true);
}, (erreur) => fini(String(erreur)));
"""

# Quick commands after the round: an immediate one, and tasks answered in a new context.
SUITE = """
const [core, fini] = arguments;
import(core).then(async (c) => {
  const etat = await c.invoke('etat_kelo', {});
  const reglages = await c.invoke('lire_reglages', {});
  const nettoye = await c.invoke('nettoyer_texte', { texte: 'Bonjour' });
  const inconnue = await c.invoke('inconnue', {}).then(() => null, (e) => String(e));
  fini({ installe: etat.installe, cles: Object.keys(reglages), nettoye, inconnue });
}).catch((erreur) => fini({ erreur: String(erreur) }));
"""

# Messages refused before their id is read, and a shell command, posted between quick tasks
# whose answers keep the main thread's queue busy: each must get its envelope in its reply,
# since nothing could carry it later.
SOUS_CHARGE = """
const [core, fini] = arguments;
import(core).then(async (c) => {
  const kelo = window.webkit.messageHandlers.kelo;
  const messages = [
    '{"cmd":"lire_reglages","args":{}}',
    '{"cmd":"kelo:focus","args":{}}',
    '{"cmd":"lire_reglages","args":{},"id":7}',
    '{',
    42,
    '{"cmd":"kelo:focus","args":{},"id":"e2e.1"}',
  ];
  const taches = [];
  const reponses = [];
  for (let i = 0; i < 120; i += 1) {
    taches.push(c.invoke('lire_reglages', {}));
    reponses.push(kelo.postMessage(messages[i % messages.length]).then((r) => r, (e) => `rejet ${e}`));
  }
  const faites = await Promise.all(taches);
  fini({ faites: faites.length, recues: await Promise.all(reponses) });
}).catch((erreur) => fini({ erreur: String(erreur) }));
"""
ATTENDUES = [
    {"ok": False, "erreur": "invalid message: `id` is missing"},
    {"ok": False, "erreur": "invalid message: `id` is missing"},
    {"ok": False, "erreur": "invalid message: `id` must be a short text"},
    None,  # the reader's own sentence
    {"ok": False, "erreur": "invalid message: expected a JSON text"},
    {"ok": True, "valeur": None},
]


def verifier_refus_sous_charge(pilote, core):
    releve = pilote.script_async(SOUS_CHARGE, core)
    assert releve.get("faites") == 120, releve
    recues = releve["recues"]
    sans_reponse = [i for i, r in enumerate(recues) if not isinstance(r, str)]
    assert not sans_reponse, f"{len(sans_reponse)} messages sur {len(recues)} sans réponse : {recues[sans_reponse[0]]!r}"
    for i, texte in enumerate(recues):
        recue, attendue = json.loads(texte), ATTENDUES[i % len(ATTENDUES)]
        if attendue is None:
            assert not recue["ok"] and recue["erreur"].startswith("invalid message: "), recue
        else:
            assert recue == attendue, f"message {i} : {recue} au lieu de {attendue}"
    print(f"ok      {len(recues)} refus et commandes du shell répondus dans leur réponse, file occupée", flush=True)


def ecrire_scenario(kelo_home, tour):
    commandes = {}
    for mode, delai in DELAIS.items():
        prevue = {"delai": delai, "code": 0}
        if mode == "manual":
            prevue = {"delai": delai, "code": 1, "stderr": f"refus {mode} tour {tour}\n"}
        commandes[f"config set approvals.mode {mode}"] = prevue
    with open(os.path.join(kelo_home, "factice-scenario.json"), "w") as f:
        json.dump({"commandes": commandes}, f)


def main():
    sur_bus_prive()
    arguments = analyseur(agent=True)
    arguments.add_argument("--tours", type=int, default=TOURS)
    arguments.add_argument("--journal", help="keep the program's output in this file")
    options = arguments.parse_args()
    if sans_ecran():
        return 1

    racine = tempfile.mkdtemp(prefix="kelo-e2e-pont-")
    env, _ = profil_avec_agent(racine, options.agent, {"parcoursTermine": True, "majAuto": False})
    runtime = env["XDG_RUNTIME_DIR"]
    kelo_home = env["KELO_HOME"]
    journal = options.journal or os.path.join(racine, "programme.log")
    core = module_page(options.page, "core")
    pilote = None
    sortie = open(journal, "w")
    reussi = False
    try:
        pilote = Pilote(options.programme, options.pilote, env, sortie)
        pilote.ouvrir()
        attendre(lambda: page_prete(pilote), LIMITE, "page chargée")
        pid, = attendre(lambda: (p := processus_du_programme(options.programme, runtime)) and len(p) == 1 and p,
                        LIMITE, "programme lancé")

        def vivant():
            return pid in processus_du_programme(options.programme, runtime)

        verifier_refus_sous_charge(pilote, core)

        for tour in range(1, options.tours + 1):
            ecrire_scenario(kelo_home, tour)
            debut = time.monotonic()
            assert pilote.script_async(LANCER, core, APPELS) is True
            # No look at the page until the program's children are gone, when every answer has
            # left the program: the driver's own calls must not keep the engine's context alive.
            attendre(lambda: not vivant() or not any(
                "approvals.mode" in ligne for ligne in enfants_du_programme(pid)), LIMITE,
                f"tour {tour} : fin des commandes")
            assert vivant(), f"tour {tour} : le programme ne tourne plus"
            # A program that died is told at once, not after the whole limit.
            releve = attendre(lambda: (r := pilote.script("return window.__tour") if vivant() else {"mort": True})
                              and (r.get("mort") or all(r["resultats"])) and r, LIMITE, f"tour {tour} : réponses")
            assert not releve.get("mort"), f"tour {tour} : le programme ne tourne plus"
            duree = time.monotonic() - debut
            resultats = releve["resultats"]
            for mode, resultat in zip(APPELS, resultats):
                if mode == "manual":
                    attendu = {"ok": False, "erreur": f"Kelo a refusé le réglage approvals.mode : refus manual tour {tour}"}
                else:
                    attendu = {"ok": True, "valeur": None}
                assert resultat == attendu, f"tour {tour}, {mode} : {resultat} au lieu de {attendu}"
            suite = pilote.script_async(SUITE, core)
            assert suite == {"installe": True, "cles": ["theme", "reduireAnimations", "garderActif", "notifications",
                                                        "parcoursTermine", "voixSource", "voixVitesse", "voixAuto",
                                                        "majAuto"],
                             "nettoye": "Bonjour", "inconnue": "Command inconnue not found"}, f"tour {tour} : {suite}"
            assert vivant(), f"tour {tour} : le programme ne tourne plus"
            print(f"ok      tour {tour}/{options.tours} : {len(APPELS)} réponses en {duree:.1f} s, page au repos",
                  flush=True)
        reussi = True
    except Exception as erreur:
        print(f"ÉCHEC   {erreur}", flush=True)
        sortie.flush()
        print(f"--- sortie du programme ---\n{fin_du_journal(journal)}", flush=True)
    finally:
        sortie.close()
        finir_essai(pilote, options.programme, runtime, racine)
    return 0 if reussi else 1


def enfants_du_programme(pid):
    """The command lines of the program's descendants (the agent's runs)."""
    lignes = []
    a_voir = [pid]
    while a_voir:
        parent = a_voir.pop()
        try:
            with open(f"/proc/{parent}/task/{parent}/children") as f:
                enfants = [int(p) for p in f.read().split()]
        except OSError:
            continue
        for enfant in enfants:
            a_voir.append(enfant)
            try:
                with open(f"/proc/{enfant}/cmdline", "rb") as f:
                    lignes.append(f.read().replace(b"\0", b" ").decode(errors="replace"))
            except OSError:
                pass
    return lignes


if __name__ == "__main__":
    sys.exit(main())
