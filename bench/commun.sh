# Sourced by the benchmark scripts, from the root of the source tree: the quick mode and the
# build folder.
#
# `--rapide` as the first argument asks for the quick mode: a few seconds, small sizes, no
# figure judged; the script fails only when the benchmark no longer runs.
# KELO_BANC_CONSTRUCTION names a build folder to reuse (CI's `build`); without it each script
# configures a Release folder of its own.

rapide=0
if [ "${1:-}" = "--rapide" ]; then
  rapide=1
  shift
fi

# construire_banc FOLDER TARGET [CMAKE OPTIONS...]: builds TARGET and leaves its build folder in
# $dossier. The options (a narrower set of module groups) apply only to the script's own folder.
construire_banc() {
  dossier="$1"
  local cible="$2"
  shift 2
  if [ -n "${KELO_BANC_CONSTRUCTION:-}" ]; then
    dossier="$KELO_BANC_CONSTRUCTION"
    if [ ! -f "$dossier/build.ninja" ]; then
      cmake -S . -B "$dossier" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_TESTS=OFF >/dev/null
    fi
  else
    cmake -S . -B "$dossier" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_TESTS=OFF "$@" >/dev/null
  fi
  # The compiler's messages are shown only when the build fails.
  local journal
  journal=$(mktemp)
  if ! cmake --build "$dossier" --target "$cible" >"$journal" 2>&1; then
    cat "$journal" >&2
    rm -f "$journal"
    return 1
  fi
  rm -f "$journal"
  # Absolute, so that a folder given either way names the same programs.
  dossier=$(cd "$dossier" && pwd)
}

