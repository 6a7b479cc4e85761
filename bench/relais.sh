#!/usr/bin/env bash
# Builds and runs the relay benchmark: run events from the stand-in agent's gateway through
# the relay to an event receiver (throughput, loss, order, latency).
set -euo pipefail
cd "$(dirname "$0")/.."
dossier=build-bench-relais
cmake -S . -B "$dossier" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_TESTS=OFF -DKELO_GROUPES="commun;plateforme;etat;agent;distant;api" >/dev/null
cmake --build "$dossier" --target bench_relais >/dev/null
exec "./$dossier/bench_relais" tests/agent_factice
