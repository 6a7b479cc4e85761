#!/usr/bin/env bash
# Builds the program and measures its chat view against the stand-in agent (bench/fil-long.py):
# a thread of 2,000 messages opened and scrolled, answers of 200 KB streamed, among them one of
# single-newline lines beside the same in blank-line paragraphs, three sessions.
# bench/fil-long.sh --rapide: one session, 200 messages, a fast stream; only a measure that
# cannot be taken fails, frame times are not judged.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/commun.sh
construire_banc build-bench-fil kelo-desktop
options=(--essais 3)
[ "$rapide" = 1 ] && options=(--essais 1 --messages 200 --cadence 5000 --rapide)
exec xvfb-run -a -s "-screen 0 1600x1000x24" /usr/bin/python3 bench/fil-long.py \
  --programme "$dossier/kelo-desktop" --agent tests/agent_factice "${options[@]}" "$@"
