#!/usr/bin/env bash
# Prepares the machine, builds, then runs every test: the page's tests through vitest, the C++
# suites through CTest (including the end-to-end runs, under a virtual display and a private
# D-Bus session), the C++ suites again under the sanitizers, and each benchmark's quick mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash outils/preparer.sh
bash outils/construire.sh

# The throwaway account of the SSH password tests (they skip without it).
if [ "$(id -u)" = 0 ]; then
  # A fresh random password at each run: no fixed password ever opens this account.
  id kelo-essai >/dev/null 2>&1 || useradd -m -s /bin/sh kelo-essai
  KELO_ESSAI_MOT_DE_PASSE=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  export KELO_ESSAI_MOT_DE_PASSE
  echo "kelo-essai:${KELO_ESSAI_MOT_DE_PASSE}" | chpasswd
fi

echec=0
if [ -f front/package.json ]; then
  (cd front && npx vitest run) || echec=1
fi
# Tests that need a display or a session bus get them from xvfb-run and dbus-run-session.
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300 || echec=1
# The C++ suites again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
bash outils/sanitiseurs.sh || echec=1
# Every benchmark's quick mode on the build above: a benchmark that no longer runs fails here.
KELO_BANC_CONSTRUCTION=build bash bench/rapide.sh || echec=1
exit $echec
