#!/usr/bin/env python3
"""End to end, the main road: a message sent through the page's command module starts a
run on the stand-in agent, and every event of the run reaches a page listener in order,
across dropped streams. Then the same road measured: throughput and latency of run events
from the stand-in's write to the page's listener (figures printed; loss and order checked).

Run under a display and a session bus (xvfb-run + dbus-run-session), with the start,
fakes and waits of essai.py.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from essai import analyseur, environnement_jetable, sans_ecran, sur_bus_prive, Pilote, attendre, module_page, page_prete, port_libre, processus_du_programme  # noqa: E402

CLE = "0123456789abcdef0123456789abcdef"

# Listens to the run events once, recording each payload with the page's time of arrival,
# then sends the message; answers the command's result.
ENVOI = """
const [core, event, texte, fini] = arguments;
Promise.all([import(core), import(event)]).then(async ([c, e]) => {
  if (!window.__recus) {
    window.__recus = [];
    await e.listen('kelo://evenement', (evenement) => {
      window.__recus.push({ quand: (performance.timeOrigin + performance.now()) / 1000, horloge: Date.now() / 1000,
                            charge: evenement.payload });
    });
  }
  window.__recus.length = 0;
  c.invoke('envoyer_message', { sessionId: null, texte }).then(
    valeur => fini({ ok: true, valeur }), erreur => fini({ ok: false, erreur: String(erreur) }));
});
"""


def ecrire_scenario(kelo_home, executions):
    chemin = os.path.join(kelo_home, "factice-scenario.json")
    with open(chemin + ".tmp", "w", encoding="utf-8") as f:
        json.dump({"executions": executions}, f)
    os.replace(chemin + ".tmp", chemin)


def deltas(nombre):
    return [{"event": "message.delta", "delta": str(i)} for i in range(nombre)]


def suivre(pilote, core, event, run_attendu=None):
    reponse = pilote.script_async(ENVOI, core, event, "Bonjour")
    assert reponse.get("ok"), reponse
    run_id = reponse["valeur"]["runId"]
    if run_attendu:
        assert run_id == run_attendu, reponse

    def termine():
        recus = pilote.script("return window.__recus.filter(r => r.charge.run_id === arguments[0] "
                              "&& r.charge.event.startsWith('run.')).length", run_id)
        return recus > 0
    attendre(termine, 120, "événement terminal")
    return run_id, pilote.script("return window.__recus.filter(r => r.charge.run_id === arguments[0])", run_id)


def verifier_ordre(recus, nombre):
    noms = [r["charge"]["event"] for r in recus]
    assert noms[-1] == "run.completed", noms[-5:]
    valeurs = [r["charge"]["delta"] for r in recus if r["charge"]["event"] == "message.delta"]
    assert valeurs == [str(i) for i in range(nombre)], (len(valeurs), valeurs[:5])


def centile(triees, p):
    return triees[min(len(triees) - 1, int(p * (len(triees) - 1) + 0.5))]


def main():
    sur_bus_prive()
    options = analyseur(page=True, agent=True).parse_args()
    if sans_ecran():
        return 1

    racine = tempfile.mkdtemp(prefix="kelo-e2e-api-")
    env = environnement_jetable(racine)
    runtime = env["XDG_RUNTIME_DIR"]
    kelo_home = env["KELO_HOME"]
    os.makedirs(kelo_home)
    agent = os.path.join(racine, "agent")
    os.makedirs(agent)
    # The stand-in is its main script and the route modules beside it.
    for nom in os.listdir(options.agent):
        if nom.endswith(".py"):
            shutil.copy(os.path.join(options.agent, nom), agent)
    port = port_libre()
    with open(os.path.join(kelo_home, ".env"), "w") as f:
        f.write(f"API_SERVER_ENABLED=true\nAPI_SERVER_HOST=127.0.0.1\nAPI_SERVER_KEY={CLE}\nAPI_SERVER_PORT={port}\n")
    ecrire_scenario(kelo_home, {})
    passerelle = subprocess.Popen([sys.executable, os.path.join(agent, "kelo.py"), "gateway", "run"],
                                  env={"KELO_HOME": kelo_home, "PATH": "/usr/bin:/bin"},
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pilote = None
    echec = False
    try:
        attendre(lambda: urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=2).status == 200,
                 quoi="passerelle du stand-in")
        core = module_page(options.page, "core")
        event = module_page(options.page, "event")
        pilote = Pilote(options.programme, options.pilote, env)
        pilote.ouvrir()
        attendre(lambda: page_prete(pilote), quoi="page prête")

        # The main road, across two dropped streams and keep-alive comments.
        ecrire_scenario(kelo_home, {"evenements": deltas(60), "coupures": [10, 35], "commentaires": True,
                                    "terminal": {"event": "run.completed", "output": "fin"}})
        run_id, recus = suivre(pilote, core, event)
        verifier_ordre(recus, 60)
        flux = [json.loads(l) for l in open(os.path.join(kelo_home, "factice-appels.jsonl"))
                if '"execution"' in l and f"/v1/runs/{run_id}/events" in l]
        reprises = [f["entetes"].get("Last-Event-ID") for f in flux]
        assert reprises == [None, "10", "35"], reprises
        print("ok      un message envoyé par la page : tous les événements arrivent dans l’ordre malgré deux coupures",
              flush=True)

        # Throughput: as fast as the stand-in writes.
        ecrire_scenario(kelo_home, {"evenements": deltas(20000), "horodatage": True,
                                    "terminal": {"event": "run.completed"}})
        _, recus = suivre(pilote, core, event)
        verifier_ordre(recus, 20000)
        duree = recus[-1]["quand"] - recus[0]["quand"]
        debit = len(recus) / duree if duree > 0 else float("inf")

        # Latency: paced at 1000 events a second, so nothing queues behind the stand-in.
        ecrire_scenario(kelo_home, {"evenements": deltas(3000), "horodatage": True, "cadence": 1000,
                                    "terminal": {"event": "run.completed"}})
        _, recus = suivre(pilote, core, event)
        verifier_ordre(recus, 3000)
        # The page's fine clock is not the wall clock the stand-in stamps with: its offset is
        # taken from Date.now(), whose whole milliseconds are floored (hence half a one added).
        decalages = sorted(r["horloge"] + 0.0005 - r["quand"] for r in recus)
        decalage = decalages[len(decalages) // 2]
        latences = sorted((r["quand"] + decalage - r["charge"]["t_envoi"]) * 1000
                          for r in recus if "t_envoi" in r["charge"])
        print(f"mesure  par le programme : {debit:.0f} événements/s (20000, aucun perdu) ; latence écriture du "
              f"stand-in → écouteur de la page : médiane {centile(latences, 0.5):.3f} ms, "
              f"p99 {centile(latences, 0.99):.3f} ms", flush=True)
        if debit < 2000:
            print("ÉCHEC   débit sous 2000 événements/s", flush=True)
            echec = True
    except Exception as erreur:
        print(f"ÉCHEC   {erreur}", flush=True)
        echec = True
    finally:
        if pilote:
            pilote.arreter()
        passerelle.kill()
        passerelle.wait(10)
        for pid in processus_du_programme(options.programme, runtime):
            os.kill(pid, 15)
        shutil.rmtree(racine, ignore_errors=True)
    return 1 if echec else 0


if __name__ == "__main__":
    sys.exit(main())
