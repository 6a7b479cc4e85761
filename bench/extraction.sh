#!/usr/bin/env bash
# Builds and runs the extraction benchmark: our reader against GNU tar on one 200 MB
# agent-like archive. Optional argument: the number of rounds (3), or --rapide (a 4 MB
# archive, one round, nothing judged).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/commun.sh
construire_banc build-bench bench_extraction -DKELO_GROUPES="commun;plateforme;etat;agent;installation"
if [ "$rapide" = 1 ]; then
  exec "$dossier/bench_extraction" --rapide
fi
exec "$dossier/bench_extraction" "$@"
