#!/usr/bin/env bash
# Builds one release artefact, without running any test:
#
#   scripts/package.sh deb [BUILD_DIR]       (default BUILD_DIR: build-deb)
#       the four Debian packages, into BUILD_DIR/packages/:
#         libtavrin3     the shared library with its SONAME link
#         libtavrin-dev  header, .so link, libtavrin.a, pkg-config files,
#                        CMake package, API reference (man3, HTML)
#         tavrin-tools   tavrin and tavrin-dirserver with their man pages
#         python3-tavrin the Python module tavrin
#       and the debug symbols as libtavrin3-dbgsym and tavrin-tools-dbgsym
#       (NAME-dbgsym_VERSION_ARCH.ddeb)
#   scripts/package.sh windows [BUILD_DIR]   (default BUILD_DIR: build-win)
#       the Windows x64 zip, cross-built with clang and lld against
#       mingw-w64 (cmake/clang-mingw-w64-x86_64.cmake: PDB files beside the
#       DWARF ones), into BUILD_DIR/release/tavrin-VERSION-win64.zip
#
#   JOBS=N                 parallel build jobs (default: every core)
#   TAVRIN_BUILD_TESTS=ON  also build the tests in BUILD_DIR (the test scripts
#                          test the very build they package; default OFF)
#
# The library's test seams (CMake option TAVRIN_TEST_SEAMS) follow
# TAVRIN_BUILD_TESTS: a plain package build, which is how every shipped
# artefact is made (the Debian packages, the Windows zip and the NuGet
# packages made from them), leaves them out; a build that also makes the
# tests (scripts/windows-test.sh) keeps them, since those tests plant faults
# through them.
#
# Each artefact is configure, build, cpack; the logs stay in BUILD_DIR
# (configure.log, build.log, cpack.log) and are shown when a step fails. The
# last lines of stdout name the files made. scripts/deb-test.sh and
# scripts/windows-test.sh make their packages with this script.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/deps.sh"
JOBS=${JOBS:-$(tavrin_jobs)}
TESTS=${TAVRIN_BUILD_TESTS:-OFF}

usage() {
  echo "usage: scripts/package.sh deb|windows [BUILD_DIR]" >&2
  exit 2
}

# configure BUILD CMAKE_ARGS...: configures BUILD with Ninja. A release build
# has its API reference (man3 pages, HTML): configuring fails without it.
configure() {
  local build=$1
  shift
  mkdir -p "$build"
  cmake -S "$ROOT" -B "$build" -G Ninja -DTAVRIN_BUILD_TESTS="$TESTS" -DTAVRIN_TEST_SEAMS="$TESTS" -DTAVRIN_WERROR=ON -DTAVRIN_BUILD_DOCS=ON "$@" \
    >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
}

# build BUILD: builds everything configured in BUILD.
build() {
  cmake --build "$1" -j "$JOBS" >"$1/build.log" 2>&1 || { tail -n 40 "$1/build.log"; exit 1; }
}

# pack BUILD GENERATOR OUT: runs CPack into a fresh OUT.
pack() {
  local build=$1 generator=$2 out=$3
  rm -rf "$out"
  mkdir -p "$out"
  (cd "$build" && cpack -G "$generator" -B "$out" >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log"; exit 1; }
  rm -rf "$out/_CPack_Packages"
}

# Debian layout under /usr (TAVRIN_DEB_PACKAGES: no RPATH, compressed man
# pages, copyright and changelog.gz per package).
package_deb() {
  local build=$1
  ensure_packages "${TAVRIN_DEB_BUILD_PACKAGES[@]}"
  if [ "$TESTS" = ON ]; then ensure_packages "${TAVRIN_BUILD_PACKAGES[@]}"; fi
  # RelWithDebInfo: -O2 as Release, with -g for the -dbgsym packages.
  configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DTAVRIN_DEB_PACKAGES=ON
  build "$build"
  pack "$build" DEB "$build/packages"
  package_dbgsym "$build"
  ls "$build"/packages/*.deb
}

# libtavrin3-dbgsym: the library's DWARF, split from the build tree's
# unstripped image, as /usr/lib/debug/.build-id/XX/YYYY.debug, where gdb
# looks for the build-id of the stripped libtavrin.so.3 of libtavrin3.
build_id() { readelf -n "$1" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p'; }
package_dbgsym() {
  local build=$1 runtime lib shipped id_built id_shipped stage version arch epoch
  runtime=$(ls "$build"/packages/libtavrin3_*.deb)
  lib=$(ls "$build"/src/libtavrin.so.*.*.* | head -n 1)
  stage=$build/dbgsym
  rm -rf "$stage"
  mkdir -p "$stage/shipped"
  dpkg-deb -x "$runtime" "$stage/shipped"
  shipped=$(ls "$stage"/shipped/usr/lib/*/libtavrin.so.*.*.*)
  # The files' time: the build's (SOURCE_DATE_EPOCH), else the library's in libtavrin3.
  epoch=${SOURCE_DATE_EPOCH:-$(stat -c %Y "$shipped")}
  id_built=$(build_id "$lib")
  id_shipped=$(build_id "$shipped")
  if [ -z "$id_built" ] || [ "$id_built" != "$id_shipped" ]; then
    echo "package.sh: the shipped library's build-id '$id_shipped' is not the build tree's '$id_built'" >&2
    exit 1
  fi
  readelf -S "$lib" | grep -q '\.debug_info' || { echo "package.sh: $lib has no debug information" >&2; exit 1; }
  local root=$stage/root debug=usr/lib/debug/.build-id/${id_built:0:2}/${id_built:2}.debug
  mkdir -p "$root/DEBIAN" "$(dirname "$root/$debug")" "$root/usr/share/doc"
  objcopy --only-keep-debug --compress-debug-sections=zlib "$lib" "$root/$debug"
  chmod 0644 "$root/$debug"
  # As debhelper makes them: the documents are the library package's.
  ln -s libtavrin3 "$root/usr/share/doc/libtavrin3-dbgsym"
  version=$(dpkg-deb -f "$runtime" Version)
  arch=$(dpkg-deb -f "$runtime" Architecture)
  {
    echo "Package: libtavrin3-dbgsym"
    echo "Source: tavrin"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $(dpkg-deb -f "$runtime" Maintainer)"
    echo "Installed-Size: $(du -sk --apparent-size "$root/usr" | cut -f1)"
    echo "Depends: libtavrin3 (= $version)"
    echo "Section: debug"
    echo "Priority: optional"
    echo "Auto-Built-Package: debug-symbols"
    echo "Build-Ids: $id_built"
    echo "Description: debug symbols for libtavrin3"
  } >"$root/DEBIAN/control"
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  find "$root" -exec touch -h -d "@$epoch" {} +
  SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$root" \
    "$build/packages/libtavrin3-dbgsym_${version}_${arch}.deb" >/dev/null
  rm -rf "$stage"
}

# Stripped images with their debug files (DWARF and PDB) in debug/
# (RelWithDebInfo).
package_windows() {
  local build=$1
  local toolchain=$ROOT/cmake/clang-mingw-w64-x86_64.cmake
  ensure_packages "${TAVRIN_WINDOWS_PACKAGES[@]}"
  # CMake reads a tool chain file on a folder's first configure only: a
  # folder configured with another one (the GCC one, say) starts afresh.
  if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "CMAKE_TOOLCHAIN_FILE:FILEPATH=$toolchain" "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  fi
  configure "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  build "$build"
  pack "$build" ZIP "$build/release"
  ls "$build"/release/*.zip
}

[ $# -ge 1 ] && [ $# -le 2 ] || usage
case $1 in
  deb) package_deb "$(realpath -m "${2:-$ROOT/build-deb}")" ;;
  windows) package_windows "$(realpath -m "${2:-$ROOT/build-win}")" ;;
  *) usage ;;
esac
