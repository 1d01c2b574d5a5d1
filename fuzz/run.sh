#!/usr/bin/env bash
# Builds the fuzz targets if needed, replays the committed seed corpus and
# the kept crash inputs (fuzz/regressions/<target>/), then fuzzes every target
# for SECONDS seconds (0: replay only).
#
#   fuzz/run.sh [SECONDS]          default 60
#
# Build folder: $TAVRIN_FUZZ_BUILD, default build-fuzz in the source tree.
# Each run works on a temporary copy of the seed corpus, so the committed
# corpus stays as it is. Crash inputs are kept in <build>/fuzz-artifacts/.
# Targets run side by side when there are at least as many cores as targets,
# one after the other otherwise ($TAVRIN_FUZZ_PARALLEL=0|1 overrides).
#
# Prints one line per target, "TARGET: N execs, clean" or
# "TARGET: N execs, CRASH (artifact PATH)", and last "N targets clean, M crashed".
# Exits non-zero when anything crashed or the build failed.
set -u
set -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_EACH=${1:-60}
BUILD=${TAVRIN_FUZZ_BUILD:-$ROOT/build-fuzz}
JOBS=${JOBS:-6}
TARGETS=(fuzz_receive fuzz_scanner fuzz_text_reply fuzz_dns_reply fuzz_rules)

case "$SECONDS_EACH" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

# ---- Tools ---------------------------------------------------------------------
# True when clang++ can link a libFuzzer program.
have_fuzzer() {
  command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1 || return 1
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer,address -o /dev/null - >/dev/null 2>&1
}
source "$ROOT/scripts/deps.sh"
ensure_packages "${TAVRIN_FUZZ_PACKAGES[@]}" >&2 || exit 2
if ! have_fuzzer; then
  echo "clang cannot link a libFuzzer program (apt-get install -y ${TAVRIN_FUZZ_PACKAGES[*]})" >&2
  exit 2
fi

# ---- Build -------------------------------------------------------------------------
mkdir -p "$BUILD"
BUILD_LOG=$BUILD/fuzz-build.log
if [ ! -f "$BUILD/build.ninja" ]; then
  if ! CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTAVRIN_SANITIZE=asan -DTAVRIN_BUILD_FUZZ=ON -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_TOOLS=OFF \
      >"$BUILD_LOG" 2>&1; then
    cat "$BUILD_LOG" >&2
    echo "configure failed" >&2
    exit 2
  fi
fi
if ! cmake --build "$BUILD" --target fuzz -j "$JOBS" >>"$BUILD_LOG" 2>&1; then
  tail -50 "$BUILD_LOG" >&2
  echo "build failed" >&2
  exit 2
fi

# ---- Run -----------------------------------------------------------------------------
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-fuzz.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
ARTIFACTS=$BUILD/fuzz-artifacts
mkdir -p "$ARTIFACTS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; leaves "<execs> <status> <artifact>" in $WORK/<target>.result.
run_target() {
  local t=$1 exe=$BUILD/fuzz/$1 log=$WORK/$1.log
  local seeds=$ROOT/fuzz/corpus/$t regress=$ROOT/fuzz/regressions/$t
  local execs=0 files=()
  mkdir -p "$ARTIFACTS/$t" "$WORK/$t.corpus"

  # 1. Replay every committed input once, each on its own.
  [ -d "$seeds" ] && files+=("$seeds"/*)
  [ -d "$regress" ] && files+=("$regress"/*)
  local f existing=()
  for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
  if [ ${#existing[@]} -gt 0 ]; then
    if ! "$exe" -rss_limit_mb=2048 -timeout=30 "${existing[@]}" >"$WORK/$t.replay.log" 2>&1; then
      local bad
      bad=$(grep -o 'Running: .*' "$WORK/$t.replay.log" | tail -1 | sed 's/^Running: //')
      cp "$WORK/$t.replay.log" "$ARTIFACTS/$t/replay.log"
      echo "${#existing[@]} CRASH ${bad:-$ARTIFACTS/$t/replay.log}" >"$WORK/$t.result"
      return
    fi
    execs=${#existing[@]}
  fi

  # 2. Fuzz, on a copy of the seeds.
  if [ "$SECONDS_EACH" -gt 0 ]; then
    [ -d "$seeds" ] && cp "$seeds"/* "$WORK/$t.corpus/" 2>/dev/null
    "$exe" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$ARTIFACTS/$t/" "$WORK/$t.corpus" >"$log" 2>&1
    local rc=$?
    local n
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    [ -z "$n" ] && n=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
    execs=$((execs + ${n:-0}))
    if [ $rc -ne 0 ]; then
      local art
      art=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
      cp "$log" "$ARTIFACTS/$t/fuzz.log"
      echo "$execs CRASH ${art:-$ARTIFACTS/$t/fuzz.log}" >"$WORK/$t.result"
      return
    fi
  fi
  echo "$execs clean -" >"$WORK/$t.result"
}

parallel=${TAVRIN_FUZZ_PARALLEL:-}
if [ -z "$parallel" ]; then
  if [ "$(nproc)" -ge ${#TARGETS[@]} ]; then parallel=1; else parallel=0; fi
fi
if [ "$parallel" = 1 ]; then
  pids=()
  for t in "${TARGETS[@]}"; do run_target "$t" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p"; done
else
  for t in "${TARGETS[@]}"; do run_target "$t"; done
fi

clean=0 crashed=0
for t in "${TARGETS[@]}"; do
  read -r execs status art <"$WORK/$t.result" || { execs=0 status=CRASH art="(no result)"; }
  if [ "$status" = clean ]; then
    echo "$t: $execs execs, clean"
    clean=$((clean + 1))
  else
    echo "$t: $execs execs, CRASH (artifact $art)"
    crashed=$((crashed + 1))
  fi
done
echo "$clean targets clean, $crashed crashed"
[ "$crashed" -eq 0 ]
