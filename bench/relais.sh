#!/usr/bin/env bash
# Builds and runs the relay benchmark: run events from the stand-in agent's gateway through
# the relay to an event receiver (throughput, loss, order, latency).
# bench/relais.sh --rapide: a few hundred events, only loss and order judged.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/commun.sh
construire_banc build-bench-relais bench_relais -DKELO_GROUPES="commun;plateforme;etat;agent;distant;api"
if [ "$rapide" = 1 ]; then
  exec "$dossier/bench_relais" tests/agent_factice --rapide
fi
exec "$dossier/bench_relais" tests/agent_factice
