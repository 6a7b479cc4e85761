#!/usr/bin/env bash
# Builds and runs the redaction benchmark: texts of 120 KB to 2 MB through every rule
# (at most 10 ms for 120 KB, a cost per byte that does not grow with the size).
set -euo pipefail
cd "$(dirname "$0")/.."
dossier=build-bench-redaction
cmake -S . -B "$dossier" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_TESTS=OFF -DKELO_GROUPES="commun;plateforme;etat;agent;rapports" >/dev/null
cmake --build "$dossier" --target bench_redaction >/dev/null
exec "./$dossier/bench_redaction"
