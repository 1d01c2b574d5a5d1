#!/usr/bin/env bash
# The main job: sets up a fresh machine, builds the library and its tools,
# and runs the demo (the probe against the bundled reference server).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages "${TAVRIN_DEMO_PACKAGES[@]}"
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(tavrin_jobs)" --target tavrin-cli >/dev/null
exec build-demo/tools/cli/tavrin demo "$@"
