#!/usr/bin/env bash
# Builds and runs the extraction benchmark: our reader against GNU tar on one 200 MB
# agent-like archive. Optional argument: the number of rounds (3).
set -euo pipefail
cd "$(dirname "$0")/.."
dossier=build-bench
cmake -S . -B "$dossier" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_TESTS=OFF -DKELO_GROUPES="commun;plateforme;etat;agent;installation" >/dev/null
cmake --build "$dossier" --target bench_extraction >/dev/null
exec "./$dossier/bench_extraction" "$@"
