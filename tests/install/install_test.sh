#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds examples/host.c against it
# with find_package and with pkg-config, and runs both against the reference
# directory server.
set -euo pipefail
build=$1 src=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(ls -d "$work"/prefix/lib* | head -n 1)
test -L "$libdir/libtavrin.so" && test -L "$libdir/libtavrin.so.3" || { echo "SONAME links missing"; exit 1; }
test -f "$work/prefix/include/tavrin/tavrin.h" || { echo "header missing"; exit 1; }
test -x "$work/prefix/bin/tavrin" && test -x "$work/prefix/bin/tavrin-dirserver" || { echo "tools missing"; exit 1; }

cmake -S "$src/tests/install/consumer" -B "$work/consumer" -DHOST_SOURCE="$src/examples/host.c" \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
PKG_CONFIG_PATH="$libdir/pkgconfig" cc -std=c99 -Wall -Wextra -Werror -o "$work/host-pc" "$src/examples/host.c" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs tavrin)

"$work/prefix/bin/tavrin-dirserver" --port 0 >"$work/server.out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q "listening on" "$work/server.out" && break; sleep 0.05; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.out" | head -n 1)
[ -n "$port" ] || { echo "server did not start"; cat "$work/server.out"; exit 1; }
for host in "$work/consumer/host" "$work/host-pc"; do
  LD_LIBRARY_PATH="$libdir" "$host" 127.0.0.1 "$port" | tee "$work/host.out"
  grep -q "devices (text): [1-9]" "$work/host.out"
  grep -q "devices (binary): [1-9]" "$work/host.out"
done
echo "install test: find_package and pkg-config hosts both ran"
