#!/usr/bin/env bash
# The main job: sets up a fresh machine, builds the library and its tools,
# and runs the demo (the probe against the bundled reference server).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages "${TAVRIN_DEMO_PACKAGES[@]}"
mkdir -p build-demo
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF >build-demo/configure.log 2>&1 ||
  { cat build-demo/configure.log; exit 1; }
# Without the probe, the parts that configuring left out say why.
cmake --build build-demo -j "$(tavrin_jobs)" --target tavrin-cli >/dev/null ||
  { grep 'left out' build-demo/configure.log >&2; exit 1; }
exec build-demo/tools/cli/tavrin demo "$@"
