#!/bin/sh
# The server agent's command line as far as pairing goes: "kelo appairer --json" plays the
# outcome written in the test folder's file "issue" (three levels above maison/.local/bin).
dossier=$(cd "$(dirname "$0")/../../.." && pwd)
if [ "$*" != "appairer --json" ]; then
    echo "kelo : arguments inattendus : $*" >&2
    exit 98
fi
case $(cat "$dossier/issue") in
code)
    echo "Démarrage de l’API de Kelo…"
    cat "$dossier/code.json"
    echo
    echo "Collez ce code dans Kelo Desktop."
    ;;
ancien)
    echo "usage: kelo [-h] {gateway,config} ..." >&2
    echo "kelo: error: argument commande: invalid choice: 'appairer' (choose from 'gateway', 'config')" >&2
    exit 2
    ;;
echec)
    echo >&2
    echo "Erreur : l’API est désactivée dans la configuration." >&2
    echo "Activez-la puis recommencez." >&2
    exit 4
    ;;
introuvable-0)
    echo "Error: gateway not found"
    ;;
illisible)
    echo "{ceci n’est pas du JSON"
    ;;
muet)
    exec sleep 10
    ;;
*)
    echo "issue inconnue" >&2
    exit 97
    ;;
esac
