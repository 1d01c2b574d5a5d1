#!/usr/bin/env bash
# Tests the Debian packages on this machine, as root: builds them
# (scripts/package.sh deb), runs lintian (errors fail), checks that every path
# the packages' README names is in them, installs the five with dpkg -i,
# builds examples/host.c against the installed library through pkg-config and
# through find_package (shared, and static with libtavrin.a), runs the hosts
# and both installed tools against the installed reference server, builds a
# C# host from the installed binding and runs it with only libtavrin3 left
# installed, runs a short Python script with the installed module, checks
# that gdb finds the library's source lines through libtavrin3-dbgsym, then
# purges the packages (also when a step failed) and checks that nothing they
# installed is left behind.
#
#   scripts/deb-test.sh [BUILD_DIR]     (default: build-deb)
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-deb}
PKGS=(libtavrin3 libtavrin-dev tavrin-tools python3-tavrin libtavrin3-dbgsym)
WORK=$BUILD/deb-test
SERVER_PID=""
failed=0

fail() { echo "FAIL $*"; failed=1; }
pass() { echo "PASS $*"; }
installed() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q "installed$"; }
known() { dpkg-query -W -f='${Status}\n' "$1" >/dev/null 2>&1 && ! dpkg-query -W -f='${Status}\n' "$1" | grep -q "not-installed"; }

if [ "$(id -u)" != 0 ]; then
  echo "deb-test: installs packages with dpkg -i and needs root (leave it out with TAVRIN_SKIP=deb)" >&2
  exit 1
fi
for p in "${PKGS[@]}"; do
  if known "$p"; then
    echo "deb-test: $p is already on this machine; remove it first (dpkg -P ${PKGS[*]})" >&2
    exit 1
  fi
done

source "$ROOT/scripts/deps.sh"
# Mono builds and runs the C# host of the installed binding.
ensure_packages "${TAVRIN_DEBIAN_TEST_PACKAGES[@]}" mono-mcs mono-runtime || exit 1
ensure_packages "${TAVRIN_BINDING_TEST_PACKAGES[@]}" || exit 1
"$ROOT/scripts/package.sh" deb "$BUILD" >/dev/null || { echo "deb-test: building the packages failed"; exit 1; }
DEBS=()
for p in "${PKGS[@]}"; do
  f=$(ls "$BUILD"/packages/"${p}"_*.deb 2>/dev/null | head -n 1)
  [ -n "$f" ] || { echo "deb-test: no package $p in $BUILD/packages"; exit 1; }
  DEBS+=("$f")
done
rm -rf "$WORK"
mkdir -p "$WORK"

# ---- the packages as files ------------------------------------------------
for deb in "${DEBS[@]}"; do
  echo "-- $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -c "$deb" | awk '$6 !~ /\/$/ { print "   " $6, $7, $8 }'
done
lintian --fail-on none "${DEBS[@]}" >"$WORK/lintian.txt" 2>&1
if grep -q '^E: ' "$WORK/lintian.txt"; then
  fail "lintian reports errors:"
  grep '^E: ' "$WORK/lintian.txt"
else
  pass "lintian: no errors ($(grep -c '^W: ' "$WORK/lintian.txt") warnings)"
fi
# Debian binaries carry no RPATH: the library is on the system path.
mkdir -p "$WORK/unpacked"
for deb in "${DEBS[@]}"; do dpkg-deb -x "$deb" "$WORK/unpacked"; done
for elf in usr/bin/tavrin usr/bin/tavrin-dirserver $(cd "$WORK/unpacked" && ls usr/lib/*/libtavrin.so.*.*); do
  if readelf -d "$WORK/unpacked/$elf" | grep -Eq '\((RPATH|RUNPATH)\)'; then
    fail "$elf carries an RPATH"
  else
    pass "$elf: no RPATH"
  fi
done
# One README for the packages, in each one's documents: every path it
# names is in the packages.
for p in "${PKGS[@]}"; do
  cmp -s "$WORK/unpacked/usr/share/doc/$p/README.md" "$ROOT/packaging/README.debian.md" ||
    fail "$p has no /usr/share/doc/$p/README.md"
done
bash "$ROOT/tests/install/check_readme_paths.sh" "$ROOT/packaging/README.debian.md" "$WORK/unpacked" >"$WORK/readme.txt" ||
  { fail "README.md names paths the packages do not hold:"; grep FAIL "$WORK/readme.txt"; }
grep -q '^PASS' "$WORK/readme.txt" && pass "README.md in each package; $(sed -n 's/^PASS //p' "$WORK/readme.txt")"
[ "$(dpkg-deb -f "${DEBS[1]}" Depends)" = "libtavrin3 (= $(dpkg-deb -f "${DEBS[0]}" Version))" ] &&
  pass "libtavrin-dev depends on libtavrin3 of the same version" || fail "libtavrin-dev's Depends"

# What the packages install: every file, and the folders of their own.
for deb in "${DEBS[@]}"; do dpkg-deb -c "$deb"; done | awk '{ print $6 }' | sed 's|^\.||; s|/$||' | grep -v '^$' |
  sort -u >"$WORK/paths.txt"
# Folders that were here before belong to other packages and stay.
while read -r path; do [ -e "$path" ] || [ -L "$path" ] && echo "$path"; done <"$WORK/paths.txt" >"$WORK/before.txt"
if grep -q 'libtavrin\|/tavrin' "$WORK/before.txt"; then
  fail "files of the packages exist before installing:"
  grep 'libtavrin\|/tavrin' "$WORK/before.txt"
fi

# ---- installed -----------------------------------------------------------
purge() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  SERVER_PID=""
  local any=0 p
  for p in "${PKGS[@]}"; do known "$p" && any=1; done
  [ "$any" = 1 ] || return 0
  dpkg_locked -P "${PKGS[@]}" >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log"; return 1; }
}
trap purge EXIT

# dpkg_locked ARGS...: dpkg, waiting up to a minute while another dpkg or apt
# holds the lock.
dpkg_locked() {
  local i out rc
  for i in $(seq 1 60); do
    out=$(dpkg "$@" 2>&1)
    rc=$?
    if [ $rc -ne 0 ] && grep -q 'lock' <<<"$out"; then
      sleep 1
      continue
    fi
    echo "$out"
    return $rc
  done
  echo "$out"
  return $rc
}

t0=$SECONDS
if dpkg_locked -i "${DEBS[@]}" >"$WORK/install.log" 2>&1; then
  pass "dpkg -i ${PKGS[*]} ($((SECONDS - t0)) s)"
else
  fail "dpkg -i:"
  cat "$WORK/install.log"
  exit 1
fi
for p in "${PKGS[@]}"; do installed "$p" && pass "$p installed" || fail "$p not installed"; done
ldconfig -p >"$WORK/ldcache.txt"
grep -q 'libtavrin\.so\.3 ' "$WORK/ldcache.txt" && pass "the linker cache knows libtavrin.so.3" ||
  fail "libtavrin.so.3 is not in the linker cache"

# A host built the way a user of the packages builds one: pkg-config, then
# find_package; neither needs a path to the library.
unset LD_LIBRARY_PATH
# Under /usr the .pc file names the system folders as they are, so
# pkg-config leaves them out (or gives a plain -I/usr/include).
cflags=$(pkg-config --cflags tavrin | xargs) libs=$(pkg-config --libs tavrin | xargs)
if { [ -z "$cflags" ] || [ "$cflags" = "-I/usr/include" ]; } && [ "$libs" = "-ltavrin" ]; then
  pass "pkg-config: cflags '$cflags', libs '$libs'"
else
  fail "pkg-config names the system folders roundabout: cflags '$cflags', libs '$libs'"
fi
if cc -std=c99 -Wall -Wextra -Werror -o "$WORK/host-pc" "$ROOT/examples/host.c" $(pkg-config --cflags --libs tavrin); then
  pass "examples/host.c builds with pkg-config ($(pkg-config --modversion tavrin))"
else
  fail "examples/host.c does not build with pkg-config"
fi
# The examples that come with libtavrin-dev build as they are installed.
ex=/usr/share/doc/libtavrin-dev/examples
if [ -f /usr/share/doc/libtavrin-dev/HOSTS.md ] && [ -f /usr/share/tavrin/dotnet/Tavrin.cs ] &&
    cc -std=c99 -Wall -Wextra -Werror -o "$WORK/query-pc" "$ex/query.c" $(pkg-config --cflags --libs tavrin) &&
    c++ -std=c++17 -Wall -Wextra -Werror -o "$WORK/list-pc" "$ex/list.cpp" $(pkg-config --cflags --libs tavrin) -pthread; then
  pass "libtavrin-dev's examples build as installed; HOSTS.md and the C# binding are there"
else
  fail "libtavrin-dev's examples, HOSTS.md or Tavrin.cs: missing or not building"
fi
if cmake -G Ninja -S "$ROOT/tests/install/consumer" -B "$WORK/consumer" -DHOST_SOURCE="$ROOT/examples/host.c" \
    >"$WORK/consumer.log" 2>&1 && ninja -C "$WORK/consumer" >>"$WORK/consumer.log" 2>&1; then
  pass "examples/host.c builds through find_package(tavrin)"
else
  fail "find_package(tavrin):"
  cat "$WORK/consumer.log"
fi

# libtavrin.a: a wholly static host through pkg-config --static, and one with
# the library inside through tavrin::tavrin_static; neither needs libtavrin.so.
if [ -f /usr/lib/*/libtavrin.a ] &&
    cc -static -std=c99 -Wall -Wextra -Werror -o "$WORK/host-static" "$ROOT/examples/host.c" \
      $(pkg-config --static --cflags --libs tavrin) 2>"$WORK/static.log" &&
    ! readelf -d "$WORK/host-static" | grep -q NEEDED; then
  pass "examples/host.c links wholly static with pkg-config --static"
else
  fail "static host through pkg-config --static:"
  cat "$WORK/static.log"
fi
if cmake -G Ninja -S "$ROOT/tests/install/consumer" -B "$WORK/consumer-static" -DHOST_SOURCE="$ROOT/examples/host.c" \
    -DLINK_STATIC=ON >"$WORK/consumer-static.log" 2>&1 && ninja -C "$WORK/consumer-static" >>"$WORK/consumer-static.log" 2>&1 &&
    ! readelf -d "$WORK/consumer-static/host" | grep -q 'NEEDED.*libtavrin'; then
  pass "examples/host.c links libtavrin.a through tavrin::tavrin_static"
else
  fail "tavrin::tavrin_static:"
  cat "$WORK/consumer-static.log"
fi

# tavrin-static.pc: libtavrin.a inside a host that is otherwise dynamic.
static_libs=$(pkg-config --libs tavrin-static | xargs)
if [[ " $static_libs " == *" /usr/lib/x86_64-linux-gnu/libtavrin.a "* ]] &&
    cc -std=c99 -Wall -Wextra -Werror -o "$WORK/host-pc-static" "$ROOT/examples/host.c" \
      $(pkg-config --cflags --libs tavrin-static) 2>"$WORK/pc-static.log" &&
    ! readelf -d "$WORK/host-pc-static" | grep -q 'NEEDED.*libtavrin'; then
  pass "pkg-config --libs tavrin-static: '$static_libs'; the host needs no libtavrin.so"
else
  fail "pkg-config tavrin-static ('$static_libs'):"
  cat "$WORK/pc-static.log"
fi
[ -f /usr/share/doc/libtavrin-dev/html/index.html ] && [ -f /usr/share/doc/libtavrin-dev/html/tavrin_8h.html ] &&
  pass "the HTML reference is in libtavrin-dev: /usr/share/doc/libtavrin-dev/html/ ($(dpkg -L libtavrin-dev | grep -c '/html/.*\.html$') pages)" ||
  fail "no HTML reference in /usr/share/doc/libtavrin-dev/html"

# gdb resolves the library's functions to source files and lines through
# the build-id and libtavrin3-dbgsym; without the debug file it cannot.
lib=$(ls /usr/lib/x86_64-linux-gnu/libtavrin.so.3.*)
gdb -nx -batch -ex 'info line Tavrin_GetCount' "$lib" >"$WORK/gdb.out" 2>&1
gdb -nx -batch -iex 'set debug-file-directory /nonexistent' -ex 'info line Tavrin_GetCount' "$lib" >"$WORK/gdb-bare.out" 2>&1
if grep -Eq '^Line [0-9]+ of "[^"]*exports\.cpp"' "$WORK/gdb.out" && ! grep -q '^Line [0-9]' "$WORK/gdb-bare.out"; then
  pass "gdb with libtavrin3-dbgsym: $(grep -m 1 '^Line' "$WORK/gdb.out" | cut -c1-120) (without it: $(tail -n 1 "$WORK/gdb-bare.out"))"
else
  fail "gdb and libtavrin3-dbgsym:"
  cat "$WORK/gdb.out" "$WORK/gdb-bare.out"
fi

/usr/bin/tavrin-dirserver --port 0 >"$WORK/server.out" 2>&1 &
SERVER_PID=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/server.out" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.05
done
if [ -z "$port" ]; then
  fail "the installed tavrin-dirserver did not start:"
  cat "$WORK/server.out"
else
  pass "installed tavrin-dirserver listens on 127.0.0.1:$port"
  for host in "$WORK/host-pc" "$WORK/consumer/host" "$WORK/host-static" "$WORK/consumer-static/host"; do
    [ -x "$host" ] || continue
    if "$host" 127.0.0.1 "$port" >"$host.out" 2>&1 && grep -q 'devices (text): [1-9]' "$host.out" &&
        grep -q 'devices (binary): [1-9]' "$host.out"; then
      pass "${host#$WORK/} counts the devices on both framings"
    else
      fail "${host#$WORK/}:"
      cat "$host.out"
    fi
  done
  for c in "count" "--binary list" "version"; do
    # shellcheck disable=SC2086
    if /usr/bin/tavrin --server "127.0.0.1:$port" $c >"$WORK/probe.out" 2>&1; then
      pass "installed tavrin $c"
    else
      fail "installed tavrin $c:"
      cat "$WORK/probe.out"
    fi
  done
fi
# The installed Python module, by Debian's python3, as a user writes it.
if [ -n "$port" ]; then
  cat >"$WORK/devices.py" <<EOF
import tavrin
with tavrin.Connection("127.0.0.1", $port) as conn:
    print("library:", tavrin.version(), tavrin.library_path())
    print("devices:", conn.count(tavrin.BINARY))
    for device in conn.list_binary():
        print(" ", device.id, device.name, device.address)
try:
    tavrin.Connection("127.0.0.1", 99999)
except tavrin.LogonError as e:
    print("log-on:", e)
EOF
  if (cd "$WORK" && /usr/bin/python3 devices.py) >"$WORK/python.out" 2>&1 && grep -q '^devices: [1-9]' "$WORK/python.out" &&
      grep -q '^  NVS-1001 Cam-East 10.1.2.3/8000$' "$WORK/python.out" &&
      grep -q '^log-on: port 99999 is outside 70 to 65535 (-1): log-on to 127.0.0.1 port 99999 failed$' "$WORK/python.out"; then
    pass "python3-tavrin: a $(wc -l <"$WORK/devices.py")-line script lists the devices:"
    sed 's/^/   /' "$WORK/python.out"
  else
    fail "python3-tavrin:"
    cat "$WORK/python.out"
  fi
fi
# --version names the program's version and the loaded library's, where the
# probe has the option.
if grep -q -- '--version' <<<"$(/usr/bin/tavrin --help 2>&1)"; then
  /usr/bin/tavrin --version >"$WORK/version.out" 2>&1
  v=$(dpkg-deb -f "${DEBS[0]}" Version)
  grep -q "TAVRIN-$v" "$WORK/version.out" && pass "installed tavrin --version names TAVRIN-$v" ||
    { fail "installed tavrin --version:"; cat "$WORK/version.out"; }
fi
if /usr/bin/tavrin demo >"$WORK/demo.out" 2>&1 && grep -Eq '^([0-9]+) of \1 steps gave what they should\.' "$WORK/demo.out"; then
  pass "installed tavrin demo: $(grep -E 'steps gave' "$WORK/demo.out")"
else
  fail "installed tavrin demo:"
  tail -n 20 "$WORK/demo.out"
fi
for page in 1/tavrin 1/tavrin-dirserver 5/tavrin-devices; do
  s=${page%/*} name=${page#*/}
  man -w "$s" "$name" 2>/dev/null | grep -q "^/usr/share/man/man$s/$name.$s.gz$" &&
    pass "man $s $name finds the installed page" ||
    { [ -f "/usr/share/man/man$s/$name.$s.gz" ] && pass "/usr/share/man/man$s/$name.$s.gz installed" || fail "man page $name($s)"; }
done
# The installed server refuses a table of three columns, naming them; it
# loads the sample table of tavrin-tools.
printf 'name,id,address\nCam-East,NVS-1001,10.1.2.3/8000\n' >"$WORK/three.csv"
/usr/bin/tavrin-dirserver --port 0 --devices "$WORK/three.csv" >/dev/null 2>"$WORK/three.err"
rc=$?
if [ $rc = 1 ] && grep -q "^tavrin-dirserver: $WORK/three.csv: line 1: the header lacks the columns info1, .*, connect_number, " "$WORK/three.err"; then
  pass "installed tavrin-dirserver refuses a three-column table: $(cat "$WORK/three.err")"
else
  fail "installed tavrin-dirserver and a three-column table: exit $rc, $(cat "$WORK/three.err")"
fi
timeout 10 /usr/bin/tavrin-dirserver --port 0 --devices /usr/share/doc/tavrin-tools/devices.csv >"$WORK/sample.out" 2>&1 &
sample=$!
for _ in $(seq 1 100); do grep -q 'listening on' "$WORK/sample.out" && break; sleep 0.05; done
grep -q 'listening on' "$WORK/sample.out" && pass "installed tavrin-dirserver loads /usr/share/doc/tavrin-tools/devices.csv" ||
  { fail "the sample table of tavrin-tools:"; cat "$WORK/sample.out"; }
kill "$sample" 2>/dev/null; wait "$sample" 2>/dev/null

# The API reference: man 3 finds the page of every export and record.
if man -w 3 Tavrin_GetList 2>/dev/null | grep -q '^/usr/share/man/man3/Tavrin_GetList.3.gz$' &&
    man -w 3 NvsDnsInfo >/dev/null 2>&1 && man -w 3 tavrin >/dev/null 2>&1 &&
    MANWIDTH=80 man 3 Tavrin_GetList 2>/dev/null >"$WORK/man3.out" && grep -q '^PARAMETERS' "$WORK/man3.out"; then
  pass "man 3 Tavrin_GetList shows the installed page ($(dpkg -L libtavrin-dev | grep -c '/man3/.*\.3\.gz$') man3 pages)"
else
  fail "man 3 Tavrin_GetList:"
  man -w 3 Tavrin_GetList 2>&1
fi

# A C# host built from the installed binding (libtavrin-dev), then run with
# only libtavrin3 installed: the binding loads libtavrin.so.3 (its dllmap),
# not the libtavrin.so link of libtavrin-dev. The server keeps running.
dn=/usr/share/tavrin/dotnet
if mcs -langversion:7 -target:library -out:"$WORK/Tavrin.Net.dll" "$dn/Tavrin.cs" >"$WORK/mcs.log" 2>&1 &&
    mcs -langversion:7 -r:"$WORK/Tavrin.Net.dll" -out:"$WORK/CountHost.exe" "$ROOT/tests/install/CountHost.cs" \
      >>"$WORK/mcs.log" 2>&1 && cp "$dn/Tavrin.Net.dll.config" "$WORK/"; then
  if dpkg_locked -r libtavrin-dev tavrin-tools >"$WORK/remove.log" 2>&1 && [ ! -e /usr/lib/x86_64-linux-gnu/libtavrin.so ]; then
    if [ -n "$port" ] && mono "$WORK/CountHost.exe" "$port" >"$WORK/csharp.out" 2>&1 &&
        grep -q '^devices: [1-9]' "$WORK/csharp.out" && grep -q '^log-on cause: 405 ' "$WORK/csharp.out"; then
      pass "C# host with only libtavrin3 installed: $(tr '\n' ';' <"$WORK/csharp.out")"
    else
      fail "C# host with only libtavrin3 installed:"
      cat "$WORK/csharp.out"
    fi
  else
    fail "removing libtavrin-dev and tavrin-tools:"
    cat "$WORK/remove.log"
  fi
else
  fail "the C# host does not build from the installed binding:"
  cat "$WORK/mcs.log"
fi


# ---- purged --------------------------------------------------------------
t0=$SECONDS
if purge; then
  pass "dpkg -P ${PKGS[*]} ($((SECONDS - t0)) s)"
else
  fail "dpkg -P failed"
fi
for p in "${PKGS[@]}"; do known "$p" && fail "$p is still known to dpkg after the purge"; done
left=$(while read -r path; do [ -e "$path" ] || [ -L "$path" ] && echo "$path"; done <"$WORK/paths.txt" |
  grep -vxFf "$WORK/before.txt")
if [ -n "$left" ]; then
  fail "left behind after the purge:"
  echo "$left"
else
  pass "nothing the packages installed is left behind ($(wc -l <"$WORK/paths.txt") paths checked)"
fi
ldconfig -p >"$WORK/ldcache.txt"
grep -q 'libtavrin' "$WORK/ldcache.txt" && fail "the linker cache still names libtavrin" || pass "the linker cache no longer names libtavrin"

[ "$failed" = 0 ] && echo "deb-test: all passed" || echo "deb-test: FAILED"
exit "$failed"
