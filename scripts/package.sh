#!/usr/bin/env bash
# Builds the three Debian packages of a release with CPack:
#   libtavrin3     the shared library with its SONAME link
#   libtavrin-dev  header, .so link, pkg-config file, CMake package
#   tavrin-tools   tavrin and tavrin-dirserver with their man pages
#
#   scripts/package.sh [BUILD_DIR]     (default: build-deb)
#
# The build installs to /usr in Debian's layout (TAVRIN_DEB_PACKAGES: no
# RPATH, compressed man pages, copyright and changelog.gz per package); the
# packages land in BUILD_DIR/packages. The Windows zip is made by
# scripts/windows-test.sh.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/deps.sh"
ensure_packages "${TAVRIN_DEBIAN_TEST_PACKAGES[@]}"
BUILD=${1:-$ROOT/build-deb}
JOBS=${JOBS:-$(tavrin_jobs)}
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTAVRIN_DEB_PACKAGES=ON -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_WERROR=ON >"$BUILD/configure.log" 2>&1 ||
  { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j "$JOBS" >"$BUILD/build.log" 2>&1 || { tail -n 40 "$BUILD/build.log"; exit 1; }
rm -rf "$BUILD/packages"
(cd "$BUILD" && cpack -G DEB -B "$BUILD/packages" >"$BUILD/cpack.log" 2>&1) || { cat "$BUILD/cpack.log"; exit 1; }
rm -rf "$BUILD/packages/_CPack_Packages"
ls "$BUILD"/packages/*.deb
