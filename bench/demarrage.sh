#!/usr/bin/env bash
# Start-up and memory benchmark of kelo-desktop beside chromium --app, under Xvfb and a
# private D-Bus session. Usage: bench/demarrage.sh [build folder]  (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
construction="${1:-build}"
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  /usr/bin/python3 bench/demarrage.py --programme "$construction/kelo-desktop" --page dist-front
