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

# What building the library, its tools and its tests needs (CLI11 and
# nlohmann-json are header-only: the tools and tests use them, the library not).
TAVRIN_BUILD_PACKAGES=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev binutils python3
  libcli11-dev nlohmann-json3-dev)

# What the dissector's tests need: tshark decodes the captures, tcpdump
# captures the probe's traffic on the loopback interface.
TAVRIN_WIRESHARK_PACKAGES=(tshark tcpdump)

tavrin_jobs() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  echo "$n"
}
