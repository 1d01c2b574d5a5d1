#!/usr/bin/env bash
# Builds the whole project (library, tools, tests) with a sanitizer and runs
# the complete test suite under it.
#
#   scripts/sanitize.sh asan|tsan
#
# asan: address and undefined-behaviour sanitizers, leak checking on
#       (build folder build-asan); tsan: thread sanitizer (build-tsan).
# Compiler: gcc/g++ by default, as the system's GoogleTest is built with it
# ($CC/$CXX override). Build parallelism: $JOBS (default 6); tests run
# $CTEST_JOBS at a time (default: the number of cores).
#
# Fails when the build fails, when a test fails, or when any test output
# carries a sanitizer report (even from a test that passed). The complete
# output is kept in <build>/sanitize-ctest.log.
set -u
set -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KIND=${1:-}
case "$KIND" in
  asan|tsan) ;;
  *) echo "usage: $0 asan|tsan" >&2; exit 2 ;;
esac
BUILD=$ROOT/build-$KIND
JOBS=${JOBS:-6}
CTEST_JOBS=${CTEST_JOBS:-$(nproc)}
export CC=${CC:-gcc}
export CXX=${CXX:-g++}

source "$ROOT/scripts/deps.sh"
ensure_packages "${TAVRIN_BUILD_PACKAGES[@]}" || exit 2
case "$CC" in
  clang*) ensure_packages "${TAVRIN_SANITIZE_CLANG_PACKAGES[@]}" || exit 2 ;;
esac
for tool in "$CC" "$CXX"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 2; }
done

start=$(date +%s)
mkdir -p "$BUILD"
echo "== configure ($KIND, $CXX) in $BUILD"
if ! cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_SANITIZE="$KIND" \
    >"$BUILD/sanitize-configure.log" 2>&1; then
  cat "$BUILD/sanitize-configure.log"
  echo "configure failed"
  exit 1
fi
echo "== build"
if ! cmake --build "$BUILD" -j "$JOBS" >"$BUILD/sanitize-build.log" 2>&1; then
  grep -E "error|FAILED" "$BUILD/sanitize-build.log" | head -40
  echo "build failed (full log: $BUILD/sanitize-build.log)"
  exit 1
fi
built=$(date +%s)

# halt_on_error makes the first report fatal, so that a finding fails its
# test even where the test itself would pass.
# Options already set by the caller (a suppressions file, say) come after
# these and win.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}

# The install test builds plain host programs against the installed library;
# a sanitized library cannot be loaded into them (its runtime must come
# first), so that test says nothing about the library here and is left out.
EXCLUDE='^install\.'

LOG=$BUILD/sanitize-ctest.log
echo "== ctest -j$CTEST_JOBS (left out: $EXCLUDE)"
(cd "$BUILD" && ctest -j"$CTEST_JOBS" --output-on-failure --timeout 300 -E "$EXCLUDE") >"$LOG" 2>&1
rc=$?
finished=$(date +%s)

grep -E "tests passed|tests failed|Total Test time" "$LOG"
grep -E "^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Child aborted|Exception|Not Run)" "$LOG"

# ctest prints the output of failed tests only; its LastTest.log holds the
# output of every test, passed ones included.
pattern='ThreadSanitizer:|AddressSanitizer|runtime error:|LeakSanitizer'
TESTLOG=$BUILD/Testing/Temporary/LastTest.log
[ -f "$TESTLOG" ] || TESTLOG=$LOG
all=$(grep -hE "$pattern" "$TESTLOG" 2>/dev/null)
# One line per kind of finding: the sanitizers' SUMMARY lines, or the raw
# lines where a report has none (a UBSan "runtime error:").
reports=$(echo "$all" | grep -E "SUMMARY: |runtime error:" | sed -E 's/\(pid=[0-9]+\)//; s/^==[0-9]+==//' |
  sort | uniq -c | sort -rn)
[ -z "$reports" ] && [ -n "$all" ] && reports=$(echo "$all" | sed -E 's/\(pid=[0-9]+\)//' | sort | uniq -c | sort -rn)
status=0
if [ $rc -ne 0 ]; then
  echo "FAIL: ctest reported failures (log: $LOG)"
  status=1
fi
if [ -n "$reports" ]; then
  echo "FAIL: sanitizer reports (count, summary; stacks in $TESTLOG):"
  echo "$reports" | head -40
  status=1
fi
echo "time: build $((built - start)) s, tests $((finished - built)) s"
[ $status -eq 0 ] && echo "$KIND: clean"
exit $status
