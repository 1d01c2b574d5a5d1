#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds examples/host.c against it
# with find_package and with pkg-config, and runs both against the reference
# directory server; runs the installed tools without LD_LIBRARY_PATH (their
# RPATH is relative to the install).
set -euo pipefail
build=$1 src=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(ls -d "$work"/prefix/lib* | head -n 1)
test -L "$libdir/libtavrin.so" && test -L "$libdir/libtavrin.so.3" || { echo "SONAME links missing"; exit 1; }
test -f "$work/prefix/include/tavrin/tavrin.h" || { echo "header missing"; exit 1; }
test -x "$work/prefix/bin/tavrin" && test -x "$work/prefix/bin/tavrin-dirserver" || { echo "tools missing"; exit 1; }
test -f "$work/prefix/share/man/man1/tavrin.1" && test -f "$work/prefix/share/man/man1/tavrin-dirserver.1" ||
  { echo "man pages missing"; exit 1; }
test -f "$work/prefix/share/man/man5/tavrin-devices.5" && test -f "$work/prefix/share/tavrin/wireshark/tavrin.lua" ||
  { echo "tavrin-devices(5) or the dissector missing"; exit 1; }
for tool in tavrin tavrin-dirserver; do
  rpath=$(readelf -d "$work/prefix/bin/$tool" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
  case "$rpath" in
    '$ORIGIN/'*) ;;
    *) echo "$tool: RPATH '$rpath' is not relative to \$ORIGIN"; exit 1 ;;
  esac
done

cmake -S "$src/tests/install/consumer" -B "$work/consumer" -DHOST_SOURCE="$src/examples/host.c" \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
PKG_CONFIG_PATH="$libdir/pkgconfig" cc -std=c99 -Wall -Wextra -Werror -o "$work/host-pc" "$src/examples/host.c" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs tavrin)
# libtavrin.a: through tavrin::tavrin_static (the library inside the host,
# the C runtime shared) and through pkg-config --static (a wholly static host;
# the linker's note that getaddrinfo needs this glibc at run time is expected).
test -f "$libdir/libtavrin.a" || { echo "libtavrin.a missing"; exit 1; }
cmake -S "$src/tests/install/consumer" -B "$work/consumer-static" -DHOST_SOURCE="$src/examples/host.c" \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DLINK_STATIC=ON >/dev/null
cmake --build "$work/consumer-static" >/dev/null
PKG_CONFIG_PATH="$libdir/pkgconfig" cc -static -std=c99 -Wall -Wextra -Werror -o "$work/host-static" \
  "$src/examples/host.c" $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --static --cflags --libs tavrin) 2>"$work/static.log" ||
  { cat "$work/static.log"; exit 1; }
# tavrin-static.pc: libtavrin.a inside an otherwise dynamic host.
libs=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --libs tavrin-static)
case " $libs " in
  *"/libtavrin.a "*) ;;
  *) echo "pkg-config --libs tavrin-static names no libtavrin.a: $libs"; exit 1 ;;
esac
cc -std=c99 -Wall -Wextra -Werror -o "$work/host-pc-static" "$src/examples/host.c" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs tavrin-static)
for host in "$work/consumer-static/host" "$work/host-static" "$work/host-pc-static"; do
  if readelf -d "$host" | grep -q 'NEEDED.*libtavrin'; then echo "$host needs libtavrin.so"; exit 1; fi
done

"$work/prefix/bin/tavrin-dirserver" --port 0 >"$work/server.out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q "listening on" "$work/server.out" && break; sleep 0.05; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.out" | head -n 1)
[ -n "$port" ] || { echo "server did not start"; cat "$work/server.out"; exit 1; }
for host in "$work/consumer/host" "$work/host-pc" "$work/consumer-static/host" "$work/host-static" "$work/host-pc-static"; do
  LD_LIBRARY_PATH="$libdir" "$host" 127.0.0.1 "$port" | tee "$work/host.out"
  grep -q "devices (text): [1-9]" "$work/host.out"
  grep -q "devices (binary): [1-9]" "$work/host.out"
done

# The installed tools, as a user runs them: no LD_LIBRARY_PATH.
unset LD_LIBRARY_PATH
"$work/prefix/bin/tavrin" demo >"$work/demo.out" 2>&1 || { echo "installed tavrin demo failed:"; cat "$work/demo.out"; exit 1; }
grep -Eq '^([0-9]+) of \1 steps gave what they should\.' "$work/demo.out" || { cat "$work/demo.out"; exit 1; }
"$work/prefix/bin/tavrin" --server "127.0.0.1:$port" count
# --version names the program's version and the loaded library's
# GetDllVersion (checked where the probe has the option).
if grep -q -- '--version' <<<"$("$work/prefix/bin/tavrin" --help 2>&1)"; then
  version=$(sed -n 's/^#define TAVRIN_VERSION_TEXT *"\(.*\)"/\1/p' "$src/include/tavrin/tavrin.h")
  "$work/prefix/bin/tavrin" --version | tee "$work/version.out"
  grep -qF "$version" "$work/version.out" && grep -qF "TAVRIN-$version" "$work/version.out" ||
    { echo "tavrin --version does not name both versions"; exit 1; }
else
  echo "this probe has no --version yet: not checked"
fi
echo "install test: find_package and pkg-config hosts ran, shared and static; installed tools ran without LD_LIBRARY_PATH"
