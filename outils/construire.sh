#!/usr/bin/env bash
# Configures and builds into build/ (the page is built by CMake from front/).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${KELO_TYPE_CONSTRUCTION:-RelWithDebInfo}" >/dev/null
cmake --build build -j "$(nproc)"
