#!/usr/bin/env bash
# Tests the NuGet packages as a .NET user meets them: makes them
# (scripts/nuget-pack.sh) into a local folder feed, checks their README and
# XML documentation, installs Tavrin.Net from that feed into an empty folder
# (nuget brings Tavrin.Native of the same version along), compiles a C#
# program and the README's example against the installed assembly and runs
# the program with Mono against the reference server, with nothing but the
# two packages: no LD_LIBRARY_PATH to the package, no dllmap, and an older
# libtavrin.so (a stand-in made here, SONAME libtavrin.so.3) first on the
# loader's path. The program must load the installed Tavrin.Native's
# libtavrin.so and no other copy (/proc/self/maps, and Mono's own log of the
# file it opened, MONO_LOG_MASK=dll), both with Tavrin.Net.dll copied beside
# the program and with it used from the packages folder (MONO_PATH).
#
#   scripts/nuget-test.sh LINUX_BUILD WINDOWS_BUILD SERVER_BUILD [WORK_DIR]
#     LINUX_BUILD, WINDOWS_BUILD  builds of scripts/package.sh deb / windows
#     SERVER_BUILD                a build with tools/dirserver/tavrin-dirserver
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -ge 3 ] || { echo "usage: scripts/nuget-test.sh LINUX_BUILD WINDOWS_BUILD SERVER_BUILD [WORK_DIR]" >&2; exit 2; }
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
for f in lib/net462/Tavrin.Net.dll lib/net462/Tavrin.Net.xml README.md; do
  unzip -Z1 "$WORK/feed/Tavrin.Net.$version.nupkg" | grep -qx "$f" || fail "Tavrin.Net has no $f"
done
grep -qx README.md <<<"$native" || fail "Tavrin.Native has no README.md"
# The README names the namespace and shows the example and both patterns;
# the XML documentation covers the records' ToString.
readme=$(unzip -p "$WORK/feed/Tavrin.Net.$version.nupkg" README.md)
for want in 'namespace \*\*`Tavrin`\*\*' '^## Example' '^## The complete list' '^## Why a log-on failed' 'TavrinListIncompleteException' 'LogonError'; do
  grep -Eq "$want" <<<"$readme" || fail "README.md lacks $want"
done
unzip -p "$WORK/feed/Tavrin.Net.$version.nupkg" lib/net462/Tavrin.Net.xml |
  grep -q 'M:Tavrin.TavrinTextEntry.ToString' && pass "README.md and Tavrin.Net.xml (with the records' ToString) in the packages" ||
  fail "Tavrin.Net.xml documents no TavrinTextEntry.ToString"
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
# The README's example compiles as it stands.
sed -n '/^## Example/,/^```$/p' <<<"$readme" | sed '1,/^```csharp$/d; /^```$/,$d' >"$WORK/ReadmeExample.cs"
if [ "$(wc -l <"$WORK/ReadmeExample.cs")" -le 15 ] &&
    mcs -langversion:7 -warnaserror+ -r:"$pkgs/Tavrin.Net.$version/lib/net462/Tavrin.Net.dll" -out:"$WORK/ReadmeExample.exe" \
      "$WORK/ReadmeExample.cs" >"$WORK/mcs-readme.log" 2>&1; then
  pass "the README's example ($(wc -l <"$WORK/ReadmeExample.cs") lines) compiles"
else
  fail "the README's example:"
  cat "$WORK/ReadmeExample.cs" "$WORK/mcs-readme.log"
fi

# An older library where the loader looks first: a stand-in with the same
# SONAME that says it is 3.0.0.0, as libtavrin.so and libtavrin.so.3.
old=$WORK/older-lib
mkdir -p "$old"
printf 'static char s_v[16] = "TAVRIN-3.0.0.0";\nchar* GetDllVersion(void) { return s_v; }\nint Tavrin_Startup(void) { return -1; }\n' >"$old/older.c"
cc -shared -fPIC -Wl,-soname,libtavrin.so.3 -o "$old/libtavrin.so.3" "$old/older.c" && ln -sf libtavrin.so.3 "$old/libtavrin.so" ||
  { fail "the older stand-in library does not build"; exit 1; }
installed=$(dpkg-query -W -f='${Package} ${Status}\n' libtavrin3 libtavrin-dev python3-tavrin 2>/dev/null | grep ' installed$' | cut -d' ' -f1 | xargs)
if [ -z "$installed" ]; then
  pass "no tavrin package is installed on this machine"
else
  echo "NOTE installed here: $installed (another test's); the older stand-in still comes first on the loader's path"
fi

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
want=$(realpath "$native_dir/libtavrin.so")
# run_app NAME DIR ENV...: runs Program.exe from DIR with the older library
# first on the loader's path; checks which libtavrin files were mapped.
run_app() {
  local name=$1 dir=$2 out=$WORK/run-$1.out
  shift 2
  if (cd "$dir" && env LD_LIBRARY_PATH="$old" MONO_LOG_LEVEL=debug MONO_LOG_MASK=dll "$@" mono Program.exe \
      127.0.0.1 "$port") >"$out" 2>&1 &&
      grep -q "devices (text): [1-9]" "$out" && grep -q "devices (binary): [1-9]" "$out" &&
      grep -qx "version: TAVRIN-$version" "$out" && [ "$(grep -c '^loaded: ' "$out")" = 1 ] &&
      grep -qx "loaded: $want" "$out"; then
    pass "$name: Mono loads the installed Tavrin.Native's library, not the older one on the loader's path"
    grep -v '^Mono: ' "$out" | sed 's/^/   /'
    # Mono's own line naming the file it opened.
    grep -m 1 "Mono: .*DllImport loaded library '$want'" "$out" | sed 's/^/   /' ||
      grep -m 1 "Mono: .*$want" "$out" | sed 's/^/   /'
  else
    fail "$name: the program under Mono:"
    grep -v '^Mono: ' "$out"
    grep 'Mono: .*libtavrin\|Mono: .*tavrin' "$out" | head -n 20
  fi
}
run_app "Tavrin.Net.dll beside the program" "$WORK/app"
mkdir -p "$WORK/app-bare"
cp "$WORK/app/Program.exe" "$WORK/app-bare/"
run_app "Tavrin.Net.dll from the packages folder (MONO_PATH)" "$WORK/app-bare" MONO_PATH="$pkgs/Tavrin.Net.$version/lib/net462"
[ $failed = 0 ] && echo "nuget-test: all passed" || echo "nuget-test: FAILED"
exit $failed
