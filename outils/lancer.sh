#!/usr/bin/env bash
# Prepares the machine, builds and starts Kelo Desktop.
set -euo pipefail
cd "$(dirname "$0")/.."
bash outils/preparer.sh
bash outils/construire.sh
exec ./build/kelo-desktop "$@"
