#!/usr/bin/env bash
# Tests the NuGet packages as a .NET user meets them: makes them
# (scripts/nuget-pack.sh) into a local folder feed, installs Tavrin.Net from
# that feed into an empty folder (nuget brings Tavrin.Native of the same
# version along), compiles a C# program against the installed assembly and
# runs it with Mono against the reference server, with the native library
# taken from the installed Tavrin.Native.
#
#   scripts/nuget-test.sh LINUX_BUILD WINDOWS_BUILD SERVER_BUILD [WORK_DIR]
#     LINUX_BUILD, WINDOWS_BUILD  builds of scripts/package.sh deb / windows
#     SERVER_BUILD                a build with tools/dirserver/tavrin-dirserver
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -ge 3 ] || { echo "usage: scripts/nuget-test.sh LINUX_BUILD WINDOWS_BUILD SERVER_BUILD [WORK_DIR]" >&2; exit 2; }
source "$ROOT/scripts/deps.sh"
ensure_packages "${TAVRIN_NUGET_PACKAGES[@]}" || exit 1
WORK=$(realpath -m "${4:-$1/nuget-test}")
SERVER=$(realpath "$3")/tools/dirserver/tavrin-dirserver
version=$(sed -n 's/^#define TAVRIN_VERSION_TEXT *"\(.*\)"/\1/p' "$ROOT/include/tavrin/tavrin.h")
failed=0
fail() { echo "FAIL $*"; failed=1; }
pass() { echo "PASS $*"; }
rm -rf "$WORK"
mkdir -p "$WORK"

"$ROOT/scripts/nuget-pack.sh" "$1" "$2" "$WORK/feed" >/dev/null || { echo "nuget-test: packing failed"; exit 1; }
for id in Tavrin.Native Tavrin.Net; do
  echo "-- $id.$version.nupkg"
  unzip -Z1 "$WORK/feed/$id.$version.nupkg" | grep -v '/$' | sort | sed 's/^/   /'
done
native=$(unzip -Z1 "$WORK/feed/Tavrin.Native.$version.nupkg")
for f in runtimes/win-x64/native/tavrin.dll runtimes/linux-x64/native/libtavrin.so build/native/include/tavrin/tavrin.h \
    build/native/lib/x64/tavrin.lib build/native/Tavrin.Native.targets; do
  grep -qx "$f" <<<"$native" || fail "Tavrin.Native has no $f"
done
unzip -Z1 "$WORK/feed/Tavrin.Net.$version.nupkg" | grep -qx lib/net462/Tavrin.Net.dll || fail "Tavrin.Net has no lib/net462/Tavrin.Net.dll"
unzip -p "$WORK/feed/Tavrin.Net.$version.nupkg" Tavrin.Net.nuspec | tr -d '\r' |
  grep -q "<dependency id=\"Tavrin.Native\" version=\"\[$version\]\"" &&
  pass "Tavrin.Net depends on Tavrin.Native [$version]" || fail "Tavrin.Net's dependency on Tavrin.Native"

# A fresh home: no machine-wide feed or cache takes part.
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config
mkdir -p "$WORK/app"
if (cd "$WORK/app" && nuget install Tavrin.Net -Source "$WORK/feed" -OutputDirectory packages -NonInteractive) \
    >"$WORK/install.log" 2>&1 && [ -d "$WORK/app/packages/Tavrin.Native.$version" ]; then
  pass "nuget install Tavrin.Net from the folder feed brings Tavrin.Native.$version"
else
  fail "nuget install:"
  cat "$WORK/install.log"
  exit 1
fi
pkgs=$WORK/app/packages
native_dir=$pkgs/Tavrin.Native.$version/runtimes/linux-x64/native
if mcs -langversion:7 -warnaserror+ -r:"$pkgs/Tavrin.Net.$version/lib/net462/Tavrin.Net.dll" \
    -out:"$WORK/app/Program.exe" "$ROOT/bindings/dotnet/nuget/test/Program.cs" >"$WORK/mcs.log" 2>&1; then
  pass "a C# program compiles against the installed Tavrin.Net.dll"
else
  fail "mcs:"
  cat "$WORK/mcs.log"
  exit 1
fi
cp "$pkgs/Tavrin.Net.$version/lib/net462/Tavrin.Net.dll" "$WORK/app/"

"$SERVER" --port 0 >"$WORK/server.out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null' EXIT
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/server.out" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { cat "$WORK/server.out"; fail "the reference server did not start"; exit 1; }
if (cd "$WORK/app" && LD_LIBRARY_PATH=$native_dir mono Program.exe 127.0.0.1 "$port") >"$WORK/run.out" 2>&1 &&
    grep -q "devices (text): [1-9]" "$WORK/run.out" && grep -q "devices (binary): [1-9]" "$WORK/run.out" &&
    grep -qx "loaded: $native_dir/libtavrin.so" "$WORK/run.out"; then
  pass "the program runs with Mono against the reference server, on the installed Tavrin.Native's libtavrin.so"
  sed 's/^/   /' "$WORK/run.out"
else
  fail "the program under Mono:"
  cat "$WORK/run.out"
fi
[ $failed = 0 ] && echo "nuget-test: all passed" || echo "nuget-test: FAILED"
exit $failed
