#!/usr/bin/env bash
# Memory under use (bench/endurance.py): the shell's own memory and its page's after forced
# collections, over streamed answers, beside a bare WebKitGTK window with the program's engine
# settings, and beside other builds of the program, all at once. Builds the program first.
#   bench/endurance.sh [--ancien PROGRAMME]… [--reponses 100] [--echantillon 10] [--pause S] [--ailleurs]
#   bench/endurance.sh --longue [--ancien PROGRAMME]…  an hour of use, slopes of its second half
#   bench/endurance.sh --lentille 60 [--ancien PROGRAMME]…  visits of the Lentille page
#   bench/endurance.sh --rapide                         three answers and three visits, nothing judged (CI)
# PROGRAMME must answer SIGUSR2 under --automatisation as this build does.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/commun.sh
construire_banc build-bench-endurance kelo-desktop
options=()
[ "$rapide" = 1 ] && options+=(--rapide)
exec xvfb-run -a -s "-screen 0 1600x1000x24" /usr/bin/python3 bench/endurance.py \
  --programme "$dossier/kelo-desktop" --agent tests/agent_factice "${options[@]}" "$@"
