# Package installation shared by the project's scripts (sourced, not run).
# ensure_packages PKG...: installs the Debian packages that are missing, with
# apt-get as root; otherwise prints what to install and fails.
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
      apt-get update -qq || return 1
      export TAVRIN_APT_UPDATED=1
    fi
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || apt-get install -y "${missing[@]}" || return 1
  else
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
}

# What building the library, its tools and its tests needs. CLI11 and
# nlohmann-json are header-only: the tools and tests use them, the library
# not. groff and man-db render the man pages in their test; mono builds and
# runs the C# binding's tests. doxygen writes the API reference (man3 pages
# and HTML) from the header; abigail-tools (abidw, abidiff) checks the ABI.
TAVRIN_BUILD_PACKAGES=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev binutils python3
  libcli11-dev nlohmann-json3-dev groff-base man-db mono-mcs mono-runtime doxygen abigail-tools)

# What the dissector's tests need: tshark decodes the captures, tcpdump
# captures the probe's traffic on the loopback interface.
TAVRIN_WIRESHARK_PACKAGES=(tshark tcpdump)

# What the Debian packages' build and test need (scripts/package.sh,
# scripts/deb-test.sh): CPack's DEB generator uses dpkg-shlibdeps (dpkg-dev)
# and file; lintian checks the packages.
TAVRIN_DEBIAN_TEST_PACKAGES=(cmake ninja-build g++ pkg-config libcli11-dev nlohmann-json3-dev dpkg-dev file binutils gzip lintian man-db)

# What the Windows build and its release test need (scripts/windows-test.sh):
# mingw-w64 and Wine; zip/unzip for the package; llvm-dlltool, llvm-objdump
# and llvm-nm (llvm-14) for tavrin.lib, clang-cl (clang-tools-14) and
# lld-link (lld) for the Visual-Studio-style host; groff renders the man
# pages as text for the zip, pkg-config builds a host from its .pc file;
# clang-19 and lld-19 build the release images with PDB files
# (cmake/clang-mingw-w64-x86_64.cmake).
TAVRIN_WINDOWS_PACKAGES=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev g++-mingw-w64-x86-64 wine64 zip unzip python3
  clang-tools-14 lld llvm-14 groff-base pkg-config clang-19 lld-19)

# What the NuGet packages' build and test need (scripts/nuget-pack.sh,
# scripts/nuget-test.sh): nuget packs and installs them; mono-devel has the
# .NET Framework 4.6.2 reference assemblies that the binding is built against.
TAVRIN_NUGET_PACKAGES=(nuget mono-devel mono-mcs mono-runtime cmake unzip)

# What the reproducibility check needs beyond the packages' builds
# (scripts/repro-check.sh): diffoscope shows where two builds differ.
TAVRIN_REPRO_PACKAGES=(diffoscope)

tavrin_jobs() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  echo "$n"
}

# What the benchmarks need (bench/run.sh): Google Benchmark, and strace
# for the system-call counts.
TAVRIN_BENCH_PACKAGES=(libbenchmark-dev strace)

# What the network fault suite needs (tests/netfault/run.sh): ip netns and
# veth pairs (iproute2), packet drop and loss (nftables), delay and jitter
# (vde-switch's vde_switch, vde-wirefilter's wirefilter, vde2's vde_plug2tap;
# the kernel has no netem).
TAVRIN_NETFAULT_PACKAGES=(iproute2 nftables vde2 vde-switch vde-wirefilter)

# What the bindings' tests need (bindings/python, scripts/deb-test.sh): Debian's
# python3 with pytest runs the Python module's tests; gdb checks that the
# debug symbols package gives the library's source lines.
TAVRIN_BINDING_TEST_PACKAGES=(python3 python3-pytest gdb)
