#!/usr/bin/env python3
"""End to end, the gateway started and stopped again and again through the real bridge: the
real kelo-desktop with the stand-in agent installed, its page calling demarrer_passerelle and
arreter_passerelle through the page's own command module, every other cycle through the agent's
scheduled task (a gateway-service/*.vbs file in the agent's home), while the page listens to the
status snapshots and another loop in the page keeps calling etat_kelo.

Each cycle checks both answers and their statuses, the mode the agent saw, that the program
still runs (the same process) and that snapshots kept coming. A last cycle, the page quiet, has
a start slower than the time the web engine keeps an idle context for the page's messages. The
program's output (through the driver, which starts it) is kept and shown when a check fails.

Run under a display and a session bus (xvfb-run + dbus-run-session), with the start,
fakes and waits of essai.py. Every wait is a condition with a limit, none is a sleep.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from essai import (analyseur, appels_agent, attendre, debut, fin_du_journal, finir_essai, lancer,  # noqa: E402
                   module_page, processus_du_programme, processus_unique, profil_avec_agent)

# The machine may be loaded or have two cores: each call gets a generous limit.
LIMITE = 90.0
CYCLES = 12

# Installs in the page, through its own bridge modules, what the cycles use: a listener of the
# status snapshots, a loop that keeps asking for the snapshot until told to stop, and a way to
# start a command whose answer is kept under a number.
BANC = """
const [core, event, pause, fini] = arguments;
Promise.all([import(core), import(event)]).then(async ([c, e]) => {
  const banc = { evenements: 0, dernier: null, reponses: 0, erreurs: [], fin: false, boucle: true,
                 resultats: {}, suivant: 0 };
  const statut = (valeur) => valeur && valeur.passerelle ? valeur.passerelle : null;
  await e.listen('kelo://etat', (evenement) => {
    banc.evenements += 1;
    banc.dernier = statut(evenement.payload)?.statut ?? null;
  });
  banc.appeler = (nom) => {
    const numero = banc.suivant++;
    c.invoke(nom, {}).then(
      (valeur) => { banc.resultats[numero] = { ok: true, passerelle: statut(valeur) }; },
      (erreur) => { banc.resultats[numero] = { ok: false, erreur: String(erreur) }; });
    return numero;
  };
  (async () => {
    while (!banc.fin) {
      try {
        const valeur = await c.invoke('etat_kelo', {});
        if (statut(valeur)) banc.reponses += 1;
        else banc.erreurs.push('instantané sans passerelle');
      } catch (erreur) {
        banc.erreurs.push(String(erreur));
      }
      if (pause > 0) await new Promise((r) => setTimeout(r, pause));
    }
    banc.boucle = false;
  })();
  window.__banc = banc;
  fini(true);
}, (erreur) => fini(String(erreur)));
"""

RELEVE = """
const b = window.__banc;
return { evenements: b.evenements, dernier: b.dernier, reponses: b.reponses, erreurs: b.erreurs.slice(0, 5),
         nombre_erreurs: b.erreurs.length, boucle: b.boucle };
"""


def main():
    arguments = analyseur(agent=True)
    arguments.add_argument("--cycles", type=int, default=CYCLES)
    arguments.add_argument("--pause", type=int, default=2,
                           help="milliseconds between two etat_kelo calls of the page's loop")
    arguments.add_argument("--lent", type=float, default=12.0,
                           help="seconds the stand-in gateway waits before listening in the last cycle")
    arguments.add_argument("--journal", help="keep the program's output in this file")
    options, racine = debut("passerelle", arguments)
    if not options:
        return 1
    env, _ = profil_avec_agent(racine, options.agent, {"parcoursTermine": True, "majAuto": False})
    runtime = env["XDG_RUNTIME_DIR"]
    kelo_home = env["KELO_HOME"]
    tache = os.path.join(kelo_home, "gateway-service", "kelo-gateway.vbs")
    journal = options.journal or os.path.join(racine, "programme.log")
    core = module_page(options.page, "core")
    event = module_page(options.page, "event")
    pilote = None
    sortie = open(journal, "w")
    reussi = False
    try:
        pilote = lancer(options, env, sortie, LIMITE)
        pid = processus_unique(options.programme, runtime, LIMITE)
        assert pilote.script_async(BANC, core, event, options.pause) is True

        def releve():
            return pilote.script(RELEVE)

        def vivant():
            return pid in processus_du_programme(options.programme, runtime)

        def appeler(nom):
            numero = pilote.script("return window.__banc.appeler(arguments[0])", nom)
            # A program that died is told at once, not after the whole limit.
            resultat = attendre(lambda: pilote.script("return window.__banc.resultats[arguments[0]] ?? null", numero)
                                if vivant() else {"ok": False, "erreur": "le programme ne tourne plus"},
                                LIMITE, f"réponse à {nom}")
            assert resultat["ok"], f"{nom} : {resultat}"
            return resultat["passerelle"]

        # The main window starts the gateway once at opening: the cycles begin after that start,
        # from a stopped gateway (a start finds a running child ready and leaves it).
        attendre(lambda: appeler("etat_kelo")["statut"] == "prete", LIMITE, "passerelle démarrée à l’ouverture")
        assert appeler("arreter_passerelle")["statut"] == "arretee"

        def cycle(quoi, par_tache):
            if par_tache:
                os.makedirs(os.path.dirname(tache), exist_ok=True)
                with open(tache, "w") as f:
                    f.write("' task\n")
            elif os.path.exists(tache):
                os.remove(tache)
            quoi = f"{quoi} ({'tâche planifiée' if par_tache else 'enfant'})"
            redemarrages = sum(a.get("argv") == ["gateway", "restart"] for a in appels_agent(kelo_home))
            avant = releve()

            demarree = appeler("demarrer_passerelle")
            assert demarree["statut"] == "prete" and demarree["gereeParApp"] is True, f"{quoi} : {demarree}"
            apres = sum(a.get("argv") == ["gateway", "restart"] for a in appels_agent(kelo_home))
            assert apres == redemarrages + (1 if par_tache else 0), f"{quoi} : {redemarrages} → {apres} redémarrages"
            arretee = appeler("arreter_passerelle")
            assert arretee["statut"] == "arretee" and arretee["gereeParApp"] is False, f"{quoi} : {arretee}"

            assert vivant(), f"{quoi} : le programme ne tourne plus"
            # The stop's snapshot reaches the listener; a start sends two (starting, ready).
            attendre(lambda: (r := releve())["dernier"] == "arretee" and r["evenements"] >= avant["evenements"] + 3,
                     LIMITE, f"{quoi} : instantanés reçus")
            print(f"ok      {quoi}", flush=True)

        for numero in range(options.cycles):
            cycle(f"cycle {numero + 1}/{options.cycles}", numero % 2 == 0)

        pilote.script("window.__banc.fin = true")
        fin = attendre(lambda: (r := releve()) and not r["boucle"] and r, LIMITE, "fin de la boucle d’etat_kelo")
        assert fin["reponses"] > 0 and fin["nombre_erreurs"] == 0, fin
        print(f"ok      {fin['reponses']} réponses à etat_kelo et {fin['evenements']} instantanés reçus pendant "
              f"{options.cycles} cycles", flush=True)

        # With the page quiet, a start that outlasts the time the web engine keeps its idle
        # context for messages (10 s): the start's answer leaves after the context its message
        # came in has been let go, and a new one serves the calls that follow.
        with open(os.path.join(kelo_home, "factice-scenario.json"), "w") as f:
            json.dump({"demarrage_lent": options.lent}, f)
        cycle(f"démarrage de {options.lent:g} s, page au repos", True)
        reussi = True
    except Exception as erreur:
        print(f"ÉCHEC   {erreur}", flush=True)
        sortie.flush()
        print(f"--- sortie du programme ---\n{fin_du_journal(journal)}", flush=True)
    finally:
        sortie.close()
        finir_essai(pilote, options.programme, runtime, racine)
    return 0 if reussi else 1


if __name__ == "__main__":
    sys.exit(main())
