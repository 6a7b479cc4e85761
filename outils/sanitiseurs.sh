#!/usr/bin/env bash
# Builds the C++ suites with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/
# (the small test page stands in for front/) and runs them, end-to-end runs and benchmarks aside.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DKELO_SANITISEURS=ON -DKELO_TESTS=ON -DKELO_PAGE_ESSAI=ON >/dev/null
cmake --build build-asan -j "$(nproc)"
# A leak report would end every suite that leaves a detached task running at exit.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 600 -LE 'e2e|bench'
