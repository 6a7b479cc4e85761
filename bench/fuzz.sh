#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz/: every reader of outside input, libFuzzer with ASan and
# UBSan, clang 16) and runs each for a given time, several at once. Prints per target the inputs
# run, the time, and whether it found a crash, a hang (an input over 10 s), a leak or an input
# that takes more than 2 GB; exits non-zero on any finding. The input that caused it is kept in
# build-fuzz/trouvailles/<target>/, each target's log in build-fuzz/journaux/.
#   bench/fuzz.sh [--rapide] [--duree SECONDES] [--taches N] [cible...]
# --duree: seconds per target (default 60); --taches: targets run at once (default 4);
# --rapide: 5 seconds each. Without a target name, all of them.
# KELO_FUZZ_CONSTRUCTION names the build folder (default build-fuzz); KELO_FUZZ_OPTIONS adds
# libFuzzer options after the script's own (a later one wins).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/commun.sh
duree=60
taches=4
cibles=()
while (($#)); do
  case "$1" in
    --rapide) rapide=1 ;;
    --duree) duree="$2"; shift ;;
    --taches) taches="$2"; shift ;;
    -*) echo "option inconnue : $1" >&2; exit 2 ;;
    *) cibles+=("$1") ;;
  esac
  shift
done
[ "$rapide" = 1 ] && duree=5
racine=$(pwd)
toutes=$(sed -n '/^set(KELO_CIBLES_FUZZ/,/^)/{/^  /p}' tests/fuzz/CMakeLists.txt | tr -d ' ')
((${#cibles[@]})) || mapfile -t cibles <<<"$toutes"
for cible in "${cibles[@]}"; do
  grep -qx "$cible" <<<"$toutes" || { echo "cible inconnue : $cible (cibles : $(echo $toutes))" >&2; exit 2; }
done

dossier="${KELO_FUZZ_CONSTRUCTION:-build-fuzz}"
if [ ! -f "$dossier/build.ninja" ]; then
  lanceur=()
  command -v ccache >/dev/null && lanceur=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  CC=clang-16 CXX=clang++-16 cmake -S tests/fuzz -B "$dossier" -G Ninja "${lanceur[@]}" >/dev/null
fi
journal=$(mktemp)
if ! cmake --build "$dossier" --target $(printf '%s_fuzz ' "${cibles[@]}") >"$journal" 2>&1; then
  cat "$journal" >&2
  rm -f "$journal"
  exit 1
fi
rm -f "$journal"
dossier=$(cd "$dossier" && pwd)

# lancer CIBLE: one libFuzzer run; its line goes to $dossier/bilans/CIBLE.
lancer() {
  local cible="$1"
  local corpus="$dossier/corpus/$cible" trouvailles="$dossier/trouvailles/$cible/"
  local journal_cible="$dossier/journaux/$cible.log"
  mkdir -p "$corpus" "$trouvailles" "$dossier/journaux"
  local options=(-max_total_time="$duree" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048
    -print_final_stats=1 -artifact_prefix="$trouvailles")
  [ -f "tests/fuzz/$cible.dict" ] && options+=(-dict="tests/fuzz/$cible.dict")
  # Split on blanks on purpose: several options in one variable.
  # shellcheck disable=SC2206
  options+=(${KELO_FUZZ_OPTIONS:-})
  local debut fin code=0
  debut=$(date +%s)
  # The first folder takes what the run finds new; the seeds of the tree are only read.
  UBSAN_OPTIONS=print_stacktrace=1 "$dossier/${cible}_fuzz" "${options[@]}" "$corpus" "tests/fuzz/graines/$cible" \
    >"$journal_cible" 2>&1 || code=$?
  fin=$(date +%s)
  local entrees
  entrees=$(sed -n 's/^stat::number_of_executed_units: *//p' "$journal_cible" | tail -1)
  local issue
  if grep -q 'ERROR: libFuzzer: timeout' "$journal_cible"; then
    issue="TROUVAILLE : attente sans fin"
  elif grep -q 'ERROR: LeakSanitizer' "$journal_cible"; then
    issue="TROUVAILLE : fuite"
  elif grep -qE 'ERROR: libFuzzer: (out-of-memory|malloc limit)' "$journal_cible"; then
    issue="TROUVAILLE : mémoire au-delà de la limite"
  elif ((code != 0)); then
    issue="TROUVAILLE : plantage"
  else
    issue="aucun plantage, aucune attente sans fin, aucune fuite"
  fi
  local entree
  entree=$(sed -n 's/.*Test unit written to //p' "$journal_cible" | tail -1)
  [ -n "$entree" ] && issue="$issue ($entree)"
  printf '%-16s %12s entrées en %5s s : %s\n' "$cible" "${entrees:-?}" "$((fin - debut))" "$issue" >"$dossier/bilans/$cible"
}

mkdir -p "$dossier/bilans"
for cible in "${cibles[@]}"; do rm -f "$dossier/bilans/$cible"; done
echo "fuzz : ${#cibles[@]} cibles, $duree s chacune, $taches à la fois (ASan + UBSan, libFuzzer)"
echo "charge au début : $(uptime)"
for cible in "${cibles[@]}"; do
  while (($(jobs -rp | wc -l) >= taches)); do
    wait -n || true
  done
  lancer "$cible" &
done
wait
echo "charge à la fin : $(uptime)"
trouvailles=0
for cible in "${cibles[@]}"; do
  cat "$dossier/bilans/$cible"
  grep -q TROUVAILLE "$dossier/bilans/$cible" && trouvailles=1
done
exit "$trouvailles"
