#!/usr/bin/env bash
# Runs the quick mode of every benchmark script in turn, so that a benchmark that no longer
# runs fails: a few seconds each, no figure judged. One build folder serves them all:
# KELO_BANC_CONSTRUCTION when set, else build/ when it is configured, else a Release folder
# of its own.
set -uo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KELO_BANC_CONSTRUCTION:-}" ]; then
  if [ -f build/build.ninja ]; then
    KELO_BANC_CONSTRUCTION=build
  else
    KELO_BANC_CONSTRUCTION=build-bench-rapide
  fi
fi
export KELO_BANC_CONSTRUCTION

echecs=()
for script in bench/*.sh; do
  case "$script" in bench/commun.sh | bench/rapide.sh) continue ;; esac
  echo "== $script --rapide"
  debut=$(date +%s)
  if bash "$script" --rapide; then
    echo "== $script : bon ($(( $(date +%s) - debut )) s)"
  else
    echo "== $script : ÉCHEC ($(( $(date +%s) - debut )) s)"
    echecs+=("$script")
  fi
done
if ((${#echecs[@]})); then
  echo "benchmarks qui ne tournent plus : ${echecs[*]}"
  exit 1
fi
echo "tous les benchmarks tournent"
