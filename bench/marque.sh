#!/usr/bin/env bash
# Builds the program and measures the animated mark at rest on the home, the welcome and the
# Lentille page, and the screens after a run, waiting for an approval and with a tool at work
# (bench/marque.py): the mark against the floor (every canvas hidden) and a witness canvas,
# interleaved. marque.py's --ancien PROGRAMME passes through, as --ancien-ref REF builds one.
#   bench/marque.sh [--ancien-ref REF] [marque.py options]   REF: a commit whose page is measured
#                                                             alongside, in a second program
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

dossier=${KELO_BANC_DOSSIER:-build-bench-marque}
if [ "$rapide" = 1 ] && [ -z "${KELO_BANC_DOSSIER:-}" ] && [ -x build/kelo-desktop ]; then
  dossier=build   # the quick mode measures the program CI just built
else
  cmake -S . -B "$dossier" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dossier" --target kelo-desktop >/dev/null
fi
programme="$dossier/kelo-desktop"

if [ -n "$ancien_ref" ]; then
  # The same program with the page of REF: that page built and embedded, the rest of the program
  # linked as it is.
  ancien="$dossier/banc-ancien-$(git rev-parse --short "$ancien_ref")"
  if [ ! -x "$ancien/kelo-desktop" ]; then
    rm -rf "$ancien"
    mkdir -p "$ancien"
    git archive "$ancien_ref" front | tar -x -C "$ancien"
    ln -s "$PWD/front/node_modules" "$ancien/front/node_modules"
    (cd "$ancien/front" && npx vite build --logLevel error >/dev/null)
    cmake --build "$dossier" --target kelo_generateur >/dev/null
    "$dossier/kelo_generateur" actifs "$ancien/dist-front" "$ancien/actifs.cpp"
    compiler=$(ninja -C "$dossier" -t commands kelo_page | grep -E -- ' -c [^ ]*actifs_embarques[.]cpp' | tail -n 1)
    lier=$(ninja -C "$dossier" -t commands kelo-desktop | tail -n 1)
    absolu="$PWD/$ancien"
    (cd "$dossier" && eval "$(echo "$compiler" | sed -E "s# -MD##; s# -MT [^ ]+##; s# -MF [^ ]+##; s# -o [^ ]+# -o $absolu/actifs.o#; s# -c [^ ]+# -c $absolu/actifs.cpp#")")
    # The table's object comes first, so the linker never pulls the one in the page library.
    (cd "$dossier" && eval "$(echo "$lier" | sed -E "s# -o [^ ]+# $absolu/actifs.o -o $absolu/kelo-desktop#")")
  fi
  options+=(--ancien "$ancien/kelo-desktop")
fi

commande=(/usr/bin/python3 bench/marque.py --programme "$programme" --agent tests/agent_factice "${options[@]}")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "${commande[@]}"
fi
exec "${commande[@]}"
