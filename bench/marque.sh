#!/usr/bin/env bash
# Builds the program and measures the animated mark at rest on the home, the welcome and the
# Lentille page, and the screens after a run, waiting for an approval and with a tool at work
# (bench/marque.py): the mark against the floor (every canvas hidden) and a witness canvas,
# interleaved. marque.py's --ancien PROGRAMME passes through, as --ancien-ref REF builds one.
# Builds use ccache when installed and KELO_BANC_TACHES jobs (3).
#   bench/marque.sh [--ancien-ref REF] [marque.py options]   REF: a commit whose program (shell
#                                                             and page) is built and measured alongside
#   bench/marque.sh --rapide                                  a few seconds, nothing judged (CI)
# Without a display it starts its own (xvfb-run); marque.py takes a session bus of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
ancien_ref=""
rapide=0
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ancien-ref) ancien_ref="$2"; shift ;;
    --rapide) rapide=1; options+=("$1") ;;
    *) options+=("$1") ;;
  esac
  shift
done

# ccache when there is one, so the bench's builds share objects with the other trees.
lanceur=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$PWD")}
  lanceur=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
taches=${KELO_BANC_TACHES:-3}

# KELO_BANC_CONSTRUCTION names a build folder to reuse as it is configured (CI's build/, whose
# program the quick mode measures when it is built); else a Release folder of the bench's own.
dossier=${KELO_BANC_CONSTRUCTION:-}
if [ -z "$dossier" ] && [ "$rapide" = 1 ] && [ -x build/kelo-desktop ]; then
  dossier=build
fi
if [ -z "$dossier" ]; then
  dossier=build-bench-marque
  cmake -S . -B "$dossier" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_TESTS=OFF "${lanceur[@]}" >/dev/null
elif [ ! -f "$dossier/build.ninja" ]; then
  cmake -S . -B "$dossier" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_TESTS=OFF "${lanceur[@]}" >/dev/null
fi
cmake --build "$dossier" --target kelo-desktop -j "$taches" >/dev/null
programme="$dossier/kelo-desktop"
# The earlier build is made the same way as this one.
type_construction=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$dossier/CMakeCache.txt")

if [ -n "$ancien_ref" ]; then
  # REF's whole program, its shell with its own page: a shell and a page of different commits
  # need not speak the same bridge. Its sources come from git, its build stays beside ours, laid
  # out as a tree of ours (sources, then build/) so ccache finds the files that did not change.
  ancien="$dossier/banc-ancien-$(git rev-parse --short "$ancien_ref")"
  if [ ! -x "$ancien/build/kelo-desktop" ]; then
    rm -rf "$ancien"
    mkdir -p "$ancien"
    git archive "$ancien_ref" | tar -x -C "$ancien"
    ln -s "$PWD/front/node_modules" "$ancien/front/node_modules"
    cmake -S "$ancien" -B "$ancien/build" -G Ninja -DCMAKE_BUILD_TYPE="$type_construction" -DKELO_TESTS=OFF "${lanceur[@]}" >/dev/null
    cmake --build "$ancien/build" --target kelo-desktop -j "$taches" >/dev/null
  fi
  options+=(--ancien "$ancien/build/kelo-desktop")
fi

commande=(/usr/bin/python3 bench/marque.py --programme "$programme" --agent tests/agent_factice "${options[@]}")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "${commande[@]}"
fi
exec "${commande[@]}"
