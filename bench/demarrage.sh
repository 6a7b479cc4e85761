#!/usr/bin/env bash
# Start-up and memory benchmark of kelo-desktop beside chromium --app, alternated run by run,
# under an Xvfb screen and a D-Bus session of its own. Builds the program first.
# bench/demarrage.sh [--rapide] [options of bench/demarrage.py]
# --rapide: one run each (chromium only when installed), nothing judged.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/commun.sh
construire_banc build-bench-demarrage kelo-desktop
if [ "$rapide" = 0 ] && ! command -v chromium >/dev/null; then
  # The anchor of the comparison; the program itself never needs it.
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium
fi
options=()
[ "$rapide" = 1 ] && options+=(--rapide)
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  /usr/bin/python3 bench/demarrage.py --programme "$dossier/kelo-desktop" --page dist-front "${options[@]}" "$@"
