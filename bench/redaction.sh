#!/usr/bin/env bash
# Builds and runs the redaction benchmark: texts of 120 KB to 2 MB through every rule
# (at most 10 ms for 120 KB, a cost per byte that does not grow with the size).
# bench/redaction.sh --rapide: every rule once on 120 KB, nothing judged.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/commun.sh
construire_banc build-bench-redaction bench_redaction -DKELO_GROUPES="commun;plateforme;etat;agent;rapports"
if [ "$rapide" = 1 ]; then
  exec "$dossier/bench_redaction" --rapide
fi
exec "$dossier/bench_redaction"
