#!/usr/bin/env bash
# Builds the program and measures its chat view against the stand-in agent (bench/fil-long.py):
# a thread of 2,000 messages opened and scrolled, answers of 200 KB streamed, three sessions.
# --rapide: 200 messages, one session, nothing judged; it measures the program CI just built.
set -euo pipefail
cd "$(dirname "$0")/.."
dossier=build-bench-fil
if [[ " $* " == *" --rapide "* ]] && [ -x build/kelo-desktop ]; then
  dossier=build
else
  cmake -S . -B "$dossier" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_TESTS=OFF >/dev/null
  cmake --build "$dossier" --target kelo-desktop >/dev/null
fi
exec xvfb-run -a -s "-screen 0 1600x1000x24" python3 bench/fil-long.py \
  --programme "$dossier/kelo-desktop" --agent tests/agent_factice --essais 3 "$@"
