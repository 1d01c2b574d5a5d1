# Package installation shared by the project's scripts (sourced, not run).
# ensure_packages PKG...: installs the Debian packages that are missing, with
# apt-get as root; otherwise prints what to install and fails. Where another
# program holds apt's or dpkg's lock, it waits for it (one line says which
# lock and which process), up to TAVRIN_APT_LOCK_WAIT seconds (default 600).
# Every list of packages the scripts install is in this file.

# tavrin_apt_lock_holder: prints "LOCK PID" for the first of apt's and dpkg's
# locks that a process holds (from /proc/locks), nothing when none is held.
tavrin_apt_lock_holder() {
  local f ino line pid dev
  for f in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock; do
    [ -e "$f" ] || continue
    ino=$(stat -c %i "$f" 2>/dev/null) || continue
    # Lines: "N: POSIX  ADVISORY  WRITE PID MAJ:MIN:INODE START END"; the
    # waiters' lines ("N: -> POSIX ...") name the same inode and are skipped.
    while read -r line; do
      set -- $line
      [ "$2" = "->" ] && continue
      pid=${5:-} dev=${6:-}
      if [ "${dev##*:}" = "$ino" ]; then
        echo "$f $pid"
        return 0
      fi
    done </proc/locks
  done
}

# tavrin_wait_apt_lock: returns once no process holds apt's or dpkg's lock,
# or fails after TAVRIN_APT_LOCK_WAIT seconds.
tavrin_wait_apt_lock() {
  local limit=${TAVRIN_APT_LOCK_WAIT:-600} t0=$SECONDS holder said=
  while holder=$(tavrin_apt_lock_holder) && [ -n "$holder" ]; do
    if [ -z "$said" ]; then
      echo "== waiting up to $limit s for ${holder% *} (held by process ${holder##* }: $(cat /proc/"${holder##* }"/comm 2>/dev/null || echo gone))" >&2
      said=1
    fi
    if [ $((SECONDS - t0)) -ge "$limit" ]; then
      echo "${holder% *} is still held after $limit s: giving up" >&2
      return 1
    fi
    sleep 2
  done
}

# tavrin_apt_get ARGS...: apt-get once the lock is free; apt itself waits for
# dpkg's lock too (where it shows progress), should another program take it
# in between.
tavrin_apt_get() {
  tavrin_wait_apt_lock || return 1
  apt-get -o DPkg::Lock::Timeout="${TAVRIN_APT_LOCK_WAIT:-600}" "$@"
}

ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # tshark's common package asks whether non-root users may capture; answer
    # no in advance so that the installation never waits for a reply.
    case " ${missing[*]} " in
      *" tshark "* | *" wireshark-common "*)
        echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections ;;
    esac
    if [ -z "${TAVRIN_APT_UPDATED:-}" ]; then
      tavrin_apt_get update -qq || return 1
      export TAVRIN_APT_UPDATED=1
    fi
    # Quiet first; on failure once more with apt's messages.
    tavrin_wait_apt_lock || return 1
    tavrin_apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
      tavrin_apt_get install -y --no-install-recommends "${missing[@]}" || return 1
  else
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
}

# What the demo (scripts/demo.sh) needs: the library and the probe, built
# with CMake and Ninja; CLI11 and nlohmann-json are the tools' header-only
# libraries.
TAVRIN_DEMO_PACKAGES=(cmake ninja-build g++ pkg-config libcli11-dev nlohmann-json3-dev)

# What building the library, its tools and its tests needs. CLI11 and
# nlohmann-json are header-only: the tools and tests use them, the library
# not. groff and man-db render the man pages in their test; mono builds and
# runs the C# binding's tests. doxygen writes the API reference (man3 pages
# and HTML) from the header; abigail-tools (abidw, abidiff) checks the ABI;
# strace counts the system calls of a request (integration.syscall_counts);
# clang-format checks the sources' layout (format.sources).
TAVRIN_BUILD_PACKAGES=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev binutils python3
  libcli11-dev nlohmann-json3-dev groff-base man-db mono-mcs mono-runtime doxygen abigail-tools strace clang-format)

# What the dissector's tests need: tshark decodes the captures, tcpdump
# captures the probe's traffic on the loopback interface.
TAVRIN_WIRESHARK_PACKAGES=(tshark tcpdump)

# What the Debian packages' build needs (scripts/package.sh deb): CPack's
# DEB generator uses dpkg-shlibdeps (dpkg-dev) and file; doxygen and python3
# write the man3 pages that libtavrin-dev ships.
TAVRIN_DEB_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libcli11-dev nlohmann-json3-dev dpkg-dev file binutils gzip
  doxygen python3)
# ... and their test (scripts/deb-test.sh): lintian checks the packages, man
# reads the installed pages, Mono builds and runs the C# host of the
# installed binding.
TAVRIN_DEBIAN_TEST_PACKAGES=("${TAVRIN_DEB_BUILD_PACKAGES[@]}" lintian man-db mono-mcs mono-runtime)

# What the Windows build and its release test need (scripts/windows-test.sh):
# mingw-w64 and Wine; zip/unzip for the package; llvm-dlltool, llvm-objdump
# and llvm-nm (llvm-14) for tavrin.lib, clang-cl (clang-tools-14) and
# lld-link (lld) for the Visual-Studio-style host; groff renders the man
# pages as text for the zip, pkg-config builds a host from its .pc file;
# clang-19 and lld-19 build the release images with PDB files
# (cmake/clang-mingw-w64-x86_64.cmake); doxygen writes the HTML reference
# of the zip.
TAVRIN_WINDOWS_PACKAGES=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev g++-mingw-w64-x86-64 wine64 zip unzip python3
  clang-tools-14 lld llvm-14 groff-base pkg-config clang-19 lld-19 doxygen)

# What the NuGet packages' build and test need (scripts/nuget-pack.sh,
# scripts/nuget-test.sh): nuget packs and installs them; mono-devel has the
# .NET Framework 4.6.2 reference assemblies that the binding is built against.
TAVRIN_NUGET_PACKAGES=(nuget mono-devel mono-mcs mono-runtime cmake unzip)

# What the reproducibility check needs beyond the packages' builds
# (scripts/repro-check.sh): diffoscope shows where two builds differ.
TAVRIN_REPRO_PACKAGES=(diffoscope)

# Parallel build jobs: TAVRIN_JOBS, or every core.
tavrin_jobs() {
  local n
  n=${TAVRIN_JOBS:-$(nproc 2>/dev/null || echo 2)}
  echo "$n"
}

# What the benchmarks need (bench/run.sh): Google Benchmark, and strace
# for the system-call counts; the build's own packages.
TAVRIN_BENCH_PACKAGES=(libbenchmark-dev strace cmake ninja-build g++ libcli11-dev nlohmann-json3-dev)

# What the network fault suite needs (tests/netfault/run.sh): ip netns and
# veth pairs (iproute2), packet drop and loss (nftables), delay and jitter
# (vde-switch's vde_switch, vde-wirefilter's wirefilter, vde2's vde_plug2tap;
# the kernel has no netem).
TAVRIN_NETFAULT_PACKAGES=(iproute2 nftables vde2 vde-switch vde-wirefilter)

# What the bindings' tests need (bindings/python, scripts/deb-test.sh): Debian's
# python3 with pytest runs the Python module's tests; gdb checks that the
# debug symbols package gives the library's source lines.
TAVRIN_BINDING_TEST_PACKAGES=(python3 python3-pytest gdb)

# What the sanitizer builds need (scripts/sanitize.sh): the whole project
# with its tests; clang and its runtime where CC=clang.
TAVRIN_SANITIZE_CLANG_PACKAGES=(clang libclang-rt-14-dev)

# What the fuzz targets need (fuzz/run.sh): clang with libFuzzer's runtime.
TAVRIN_FUZZ_PACKAGES=(cmake ninja-build clang libclang-rt-14-dev)

# What the benchmarks' Wine idle figure needs beyond TAVRIN_BENCH_PACKAGES:
# tavrin.dll built with mingw-w64, run under Wine.
TAVRIN_BENCH_WINE_PACKAGES=(g++-mingw-w64-x86-64 wine64)

# What the fresh-root phase needs (scripts/fresh-test.sh): mmdebstrap makes a
# minimal Debian root; git puts a clean clone of the commit into it.
TAVRIN_FRESH_PACKAGES=(mmdebstrap git)
