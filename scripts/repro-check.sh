#!/usr/bin/env bash
# Builds the release artefacts of one commit twice and compares them: the
# three .deb files and the Windows zip must be byte-identical. The two builds
# run from two source folders of different names, started at different times
# (in a different time zone and locale), with SOURCE_DATE_EPOCH taken from the
# commit; on a difference diffoscope shows where it lies.
#
#   scripts/repro-check.sh [COMMIT [WORK_DIR]]   (default: HEAD, build-repro)
#
# Only the packages are built (scripts/package.sh, no tests); the two builds
# run side by side, each with half of the cores.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
COMMIT=${1:-HEAD}
WORK=$(realpath -m "${2:-$ROOT/build-repro}")
source "$ROOT/scripts/deps.sh"
ensure_packages "${TAVRIN_DEBIAN_TEST_PACKAGES[@]}" "${TAVRIN_WINDOWS_PACKAGES[@]}" "${TAVRIN_REPRO_PACKAGES[@]}" || exit 1
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git -C "$ROOT" log -1 --format=%ct "$COMMIT") || exit 1
half=$(( $(tavrin_jobs) / 2 ))
[ "$half" -ge 1 ] || half=1

rm -rf "$WORK"
mkdir -p "$WORK"
# build NAME: the commit's tree in WORK/NAME/src-NAME, its packages in
# WORK/NAME/out.
build() {
  local name=$1 src=$WORK/$1/src-$1
  mkdir -p "$src" "$WORK/$1/out"
  git -C "$ROOT" archive "$COMMIT" | tar -x -C "$src"
  { JOBS=$half "$src/scripts/package.sh" deb "$WORK/$name/deb" &&
    JOBS=$half "$src/scripts/package.sh" windows "$WORK/$name/win"; } >"$WORK/$name/build.log" 2>&1 || return 1
  cp "$WORK/$name"/deb/packages/*.deb "$WORK/$name"/win/release/*.zip "$WORK/$name/out/"
}
echo "== building $(git -C "$ROOT" rev-parse --short "$COMMIT") twice (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
t0=$SECONDS
(TZ=UTC build first) &
first=$!
sleep 3
(TZ=Asia/Tokyo LC_ALL=C.UTF-8 build second-build) &
second=$!
rc=0
wait $first || { echo "the first build failed:"; tail -n 30 "$WORK/first/build.log"; rc=1; }
wait $second || { echo "the second build failed:"; tail -n 30 "$WORK/second-build/build.log"; rc=1; }
[ $rc = 0 ] || exit 1
echo "== both built ($((SECONDS - t0)) s)"

failed=0
for f in "$WORK"/first/out/*; do
  name=$(basename "$f")
  other=$WORK/second-build/out/$name
  if [ ! -f "$other" ]; then
    echo "FAIL $name: only the first build made it"
    failed=1
  elif cmp -s "$f" "$other"; then
    echo "PASS $name identical ($(sha256sum "$f" | cut -c1-16))"
  else
    echo "FAIL $name differs:"
    diffoscope --text - "$f" "$other" | head -n 200
    failed=1
  fi
done
[ $failed = 0 ] && echo "repro-check: identical" || echo "repro-check: FAILED"
exit $failed
