#!/usr/bin/env bash
# Compares a build's ABI with the committed baselines of the 3.x ABI:
#   abi/libtavrin.so.3.abi  libabigail's view (abidw) of libtavrin.so.3:
#                           functions, their parameter and return types, the
#                           records' layouts, symbol versions, the SONAME
#   abi/tavrin-3.txt        the exports and the records' sizes, field offsets
#                           and constants; both platforms must match it
# A removed or changed export, a changed record layout or a changed constant
# fails the check; additions (a new export, a new constant) pass and are
# printed.
#
#   scripts/abi-check.sh linux BUILD            libtavrin.so.3 of BUILD
#   scripts/abi-check.sh windows BUILD [RUNNER] tavrin.dll of a Windows BUILD;
#                                               RUNNER runs the layout probe (wine)
#   scripts/abi-check.sh compare-abi OLD NEW    the abidiff rule alone (for its test)
#   scripts/abi-check.sh compare-facts OLD NEW  the facts rule alone (for its test)
#   scripts/abi-check.sh update BUILD           rewrites both baselines from a
#                                               Linux build (a deliberate ABI change)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ABI_XML=$ROOT/abi/libtavrin.so.3.abi
FACTS=$ROOT/abi/tavrin-3.txt
# The public headers that the library under check was built from (a build
# of another source folder names its own in its CMake cache).
HEADERS=$ROOT/include/tavrin
use_build_sources() { # BUILD
  local src
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null)
  [ -n "$src" ] && [ -d "$src/include/tavrin" ] && HEADERS=$src/include/tavrin
  return 0
}

# abidw of a library, with nothing that depends on the build folder.
dump_abi() {
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed \
    --headers-dir "$HEADERS" --drop-private-types "$1" | sed "s|path='${HEADERS%/include/tavrin}/|path='|"
}

# compare_abi OLD NEW: abidiff's report; 0 when at most functions or variables
# were added.
compare_abi() {
  local report rc=0
  # The library is read whole: filtered through its headers (as the baseline
  # is written), abidiff 2.2 loses the records' changes.
  report=$(abidiff --no-show-locs "$1" "$2") || rc=$?
  if [ $((rc & 3)) -ne 0 ]; then
    echo "abidiff could not compare (exit $rc):"
    echo "$report"
    return 1
  fi
  if [ "$rc" -eq 0 ]; then
    echo "abidiff: no change against $(basename "$1")"
    return 0
  fi
  # Exit bit 8 is what abidiff itself calls incompatible (a removed symbol);
  # a changed function (a record reached through it changed size or layout)
  # or a changed SONAME breaks hosts just as well.
  if [ $((rc & 8)) -ne 0 ] || grep -Eq '[1-9][0-9]* (Removed|Changed)' <<<"$report" ||
      grep -q 'SONAME changed' <<<"$report"; then
    echo "abidiff: INCOMPATIBLE change against $(basename "$1"):"
    echo "$report"
    return 1
  fi
  echo "abidiff: compatible additions against $(basename "$1"):"
  echo "$report"
}

# compare_facts OLD NEW: every line of OLD must be in NEW; lines only in NEW
# are additions.
compare_facts() {
  local gone added
  gone=$(comm -23 <(sort -u "$1") <(sort -u "$2"))
  added=$(comm -13 <(sort -u "$1") <(sort -u "$2"))
  if [ -n "$gone" ]; then
    echo "ABI facts: INCOMPATIBLE change against $(basename "$1") (- baseline, + this build):"
    sed 's/^/  - /' <<<"$gone"
    [ -z "$added" ] || sed 's/^/  + /' <<<"$added"
    return 1
  fi
  if [ -n "$added" ]; then
    echo "ABI facts: compatible additions against $(basename "$1"):"
    sed 's/^/  + /' <<<"$added"
  else
    echo "ABI facts: $(wc -l <"$1") lines as in $(basename "$1")"
  fi
}

linux_facts() { # BUILD
  nm -D --defined-only "$1/src/libtavrin.so.3" | awk '$2 == "T" {print "export " $3}' | sed 's/@.*//'
  "$1/abi/tavrin_abi_layout"
}

mode=${1:-}
case "$mode" in
  linux)
    build=$(cd "$2" && pwd)
    use_build_sources "$build"
    lib=$build/src/libtavrin.so.3
    [ -f "$lib" ] || { echo "no $lib"; exit 1; }
    if ! readelf -S "$lib" | grep -q '\.debug_info'; then
      echo "$lib has no debug information (build with RelWithDebInfo or Debug): not checked"
      exit 77
    fi
    work=$build/abi/check
    mkdir -p "$work"
    linux_facts "$build" >"$work/facts.txt"
    rc=0
    compare_abi "$ABI_XML" "$lib" || rc=1
    compare_facts "$FACTS" "$work/facts.txt" || rc=1
    exit $rc
    ;;
  windows)
    build=$(cd "$2" && pwd)
    runner=${3:-}
    dll=$build/src/tavrin.dll
    [ -f "$dll" ] || { echo "no $dll"; exit 1; }
    work=$build/abi/check
    mkdir -p "$work"
    # The export table's names, as GetProcAddress sees them.
    x86_64-w64-mingw32-objdump -p "$dll" |
      sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/export \1/p' >"$work/facts.txt"
    (cd "$build/abi" && $runner ./tavrin_abi_layout.exe) | tr -d '\r' >>"$work/facts.txt"
    compare_facts "$FACTS" "$work/facts.txt"
    ;;
  compare-abi) compare_abi "$2" "$3" ;;
  compare-facts) compare_facts "$2" "$3" ;;
  update)
    build=$(cd "$2" && pwd)
    use_build_sources "$build"
    dump_abi "$build/src/libtavrin.so.3" >"$ABI_XML"
    linux_facts "$build" | sort >"$FACTS"
    echo "wrote $ABI_XML and $FACTS"
    ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 2
    ;;
esac
