#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with warnings as errors,
# runs the unit, integration, tool and install tests, the network fault
# suite (tests/netfault/run.sh), both sanitizer suites,
# a bounded fuzzing run, the Debian packages' test (install, use, purge) and
# the Windows DLL's tests under Wine, with the Windows zip and what is built
# from it, the NuGet packages' test, and the reproducibility check (the
# committed HEAD's packages built twice, compared byte for byte).
#
#   scripts/test.sh            everything
#   TAVRIN_FUZZ_SECONDS=N      seconds per fuzz target (default 60)
#   TAVRIN_SKIP="tsan windows" phases to leave out (developer use)
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

ensure_packages "${TAVRIN_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev || exit 1
ensure_packages "${TAVRIN_NUGET_PACKAGES[@]}" "${TAVRIN_REPRO_PACKAGES[@]}" || exit 1
ensure_packages "${TAVRIN_BINDING_TEST_PACKAGES[@]}" || exit 1
# Without tshark the dissector's tests report themselves skipped; the rest runs.
ensure_packages "${TAVRIN_WIRESHARK_PACKAGES[@]}" ||
  echo "== tshark or tcpdump could not be installed: the dissector tests will be skipped" >&2

JOBS=$(tavrin_jobs)
SKIP=" ${TAVRIN_SKIP:-} "
passed=0
failed=0
failures=()

phase() {
  local name=$1
  shift
  if [[ "$SKIP" == *" $name "* ]]; then
    echo "== $name: skipped"
    return
  fi
  echo "== $name"
  local t0=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
    echo "== $name: passed ($((SECONDS - t0)) s)"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "== $name: FAILED ($((SECONDS - t0)) s)"
  fi
}

main_suite() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_WERROR=ON >/dev/null &&
    cmake --build build -j "$JOBS" &&
    ctest --test-dir build -j "$((JOBS * 2))" --output-on-failure
}

phase build-and-test main_suite
# Needs root and network namespaces; reports itself skipped where they cannot be made.
phase netfault tests/netfault/run.sh --build build
phase asan scripts/sanitize.sh asan
phase tsan scripts/sanitize.sh tsan
phase fuzz fuzz/run.sh "${TAVRIN_FUZZ_SECONDS:-60}"
phase deb scripts/deb-test.sh
phase windows scripts/windows-test.sh build-win build
phase nuget scripts/nuget-test.sh build-deb build-win build
phase repro scripts/repro-check.sh HEAD build-repro

echo
[ ${#failures[@]} -eq 0 ] || echo "failed phases: ${failures[*]}"
echo "phases: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
