#!/usr/bin/env bash
# The README's commands on a machine that has nothing: makes a minimal Debian
# bookworm root (mmdebstrap --variant=apt, from this machine's apt sources,
# with git, as whoever cloned the project has it, and nothing of what the
# project's scripts install), puts a clean clone of the committed HEAD into
# it and runs there, as root in a chroot:
#   0. (in a root of its own) cmake -S . -B build and its build with only
#      cmake, g++ and make installed: the library builds, the optional
#      parts are left out, each with its status line
#   1. scripts/demo.sh, which must end with "18 of 18 steps gave what they should."
#   2. scripts/package.sh deb, then apt install of the packages it made
#   3. the build-and-test phase of scripts/test.sh
# Each step installs what it needs through scripts/deps.sh, so a package
# missing from one of its lists fails the step here.
#
#   scripts/fresh-test.sh [LOG_DIR]      logs in LOG_DIR (default build-fresh)
#   TAVRIN_FRESH_CACHE=DIR   the day's root tarball and the downloaded .debs
#                            (default /var/cache/tavrin-fresh)
#   TAVRIN_FRESH_LIMIT=N     seconds steps 1 to 3 may take together
#                            (default 2700; step 0: 600)
#   TAVRIN_JOBS=N            build jobs in the root (default: every core)
#
# The root lives in a temporary folder that is removed at the end; proc,
# sysfs, /dev/pts and /dev/shm are mounted in a mount namespace of the run's
# own (unshare), so nothing stays mounted however the run ends, and a PID
# namespace takes every process of the run with it. Skips, with one line,
# only where a root cannot be made: not root, no mmdebstrap to be had, no
# right to make namespaces or to chroot.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LOGS=$(realpath -m "${1:-$ROOT/build-fresh}")
CACHE=${TAVRIN_FRESH_CACHE:-/var/cache/tavrin-fresh}
LIMIT=${TAVRIN_FRESH_LIMIT:-2700}
SUITE=bookworm
t_all=$SECONDS

skip() {
  echo "fresh: skipped: $*"
  exit 0
}
fail() {
  echo "fresh: FAILED: $*"
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "making a root and a chroot needs root"
source "$ROOT/scripts/deps.sh"
ensure_packages "${TAVRIN_FRESH_PACKAGES[@]}" >/dev/null || skip "mmdebstrap could not be installed"
unshare --mount --pid --fork true 2>/dev/null || skip "no right to make mount and PID namespaces (unshare)"
chroot / true 2>/dev/null || skip "no right to chroot"

sha=$(git -C "$ROOT" rev-parse --verify HEAD) || fail "no committed HEAD"
rm -rf "$LOGS"
mkdir -p "$LOGS" "$CACHE/archives/partial" || fail "cannot make $LOGS or $CACHE"

# ---- the root: one tarball per day, made from this machine's apt sources --
sources=()
[ -s /etc/apt/sources.list ] && grep -q '^[[:space:]]*deb ' /etc/apt/sources.list && sources+=(/etc/apt/sources.list)
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  # Debian's own archives only: another vendor's key is not in the root.
  [ -f "$f" ] && grep -q "$SUITE" "$f" && grep -Eq 'debian\.org|debian-archive-keyring' "$f" && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || sources=(http://deb.debian.org/debian)
tarball=$CACHE/$SUITE-apt-$(date -u +%Y%m%d).tar
if [ -s "$tarball" ]; then
  echo "fresh: root: $SUITE, --variant=apt, from $tarball (made today)"
else
  t0=$SECONDS
  part=$tarball.part.$$
  trap 'rm -f "$part"' EXIT
  if ! mmdebstrap --variant=apt --mode=root --format=tar --include=git "$SUITE" "$part" "${sources[@]}" >"$LOGS/mmdebstrap.log" 2>&1; then
    rm -f "$part"
    tail -n 20 "$LOGS/mmdebstrap.log"
    fail "mmdebstrap could not make the root (log: $LOGS/mmdebstrap.log)"
  fi
  mv -f "$part" "$tarball"
  find "$CACHE" -maxdepth 1 -name "$SUITE-apt-*.tar" ! -name "$(basename "$tarball")" -delete
  # Downloads that no run has used for a month go too.
  find "$CACHE/archives" -maxdepth 1 -name '*.deb' -atime +30 -delete
  echo "fresh: root: $SUITE, --variant=apt, made by mmdebstrap from ${sources[*]} in $((SECONDS - t0)) s"
fi

TMP=$(mktemp -d /var/tmp/tavrin-fresh.XXXXXX) || fail "no temporary folder"
cleanup() {
  # The mounts belong to the runs' namespaces; should one have leaked into
  # this one all the same, it is unmounted before the folder goes.
  local m
  for m in $(findmnt -rn -o TARGET 2>/dev/null | grep -F "$TMP/" | sort -r); do umount -l "$m" 2>/dev/null; done
  if findmnt -rn -o TARGET 2>/dev/null | grep -qF "$TMP/"; then
    echo "fresh: $TMP still has mounts: left in place" >&2
  else
    rm -rf "$TMP"
  fi
}
RUN_PID=
# On a signal the run in the root is ended first (timeout hands the signal
# on; the PID namespace's processes die with its first one), then cleanup.
stop_run() {
  if [ -n "$RUN_PID" ]; then
    kill -TERM "$RUN_PID" 2>/dev/null
    wait "$RUN_PID" 2>/dev/null
  fi
  exit "$1"
}
trap cleanup EXIT
trap 'stop_run 130' INT
trap 'stop_run 143' TERM

# make_root DIR: the day's root in DIR, with the clone in DIR/root/tavrin.
make_root() {
  local r=$1
  mkdir -p "$r" && tar -xf "$tarball" -C "$r" || fail "cannot unpack $tarball"
  # What an installed system has and a root made this way lacks.
  cp -L /etc/hosts "$r/etc/hosts" && cp -L /etc/resolv.conf "$r/etc/resolv.conf" || fail "cannot copy hosts, resolv.conf"
  # A clean clone of the committed HEAD (a checkout of its own, nothing of
  # the working tree's builds or changes).
  git init -q "$r/root/tavrin" && git -C "$r/root/tavrin" fetch -q --no-tags "$ROOT" HEAD &&
    git -C "$r/root/tavrin" checkout -q --detach FETCH_HEAD &&
    [ "$(git -C "$r/root/tavrin" rev-parse HEAD)" = "$sha" ] || fail "cannot clone $sha"
  mkdir -p "$r/root/logs"
}

# run_in_root DIR SCRIPT SECONDS: runs SCRIPT (a path in the root) as root in
# a chroot of DIR, in mount and PID namespaces of its own, with proc, sysfs,
# a devpts of its own, /dev/shm and the download cache mounted (the device
# nodes come with the tarball). The namespaces go, with their mounts and
# every process left, when the run ends; SECONDS bounds it.
run_in_root() {
  local r=$1 script=$2 limit=$3 rc
  local inner='
set -e
R=$1 CACHE=$2 SCRIPT=$3
shift 3
# The downloads are kept between runs (apt checks each against the
# archive'"'"'s index before it uses it): only the time of fetching them is saved.
mount --bind "$CACHE/archives" "$R/var/cache/apt/archives"
mount -t proc proc "$R/proc"
mount -t sysfs -o ro sysfs "$R/sys"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$R/dev/pts"
mount --bind "$R/dev/pts/ptmx" "$R/dev/ptmx"
mount -t tmpfs -o mode=1777 tmpfs "$R/dev/shm"
set +e
chroot "$R" /usr/bin/env -i "$@" /bin/bash "$SCRIPT"
rc=$?
umount -l "$R/dev/shm" "$R/dev/ptmx" "$R/dev/pts" "$R/sys" "$R/proc" "$R/var/cache/apt/archives" 2>/dev/null
exit $rc'
  local envs=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb)
  [ -n "${TAVRIN_JOBS:-}" ] && envs+=(TAVRIN_JOBS="$TAVRIN_JOBS")
  # In the background, so that a signal to this script is handled at once.
  timeout -k 30 "$limit" unshare --mount --propagation private --pid --fork --kill-child \
    bash -c "$inner" fresh "$r" "$CACHE" "$script" "${envs[@]}" &
  RUN_PID=$!
  wait "$RUN_PID"
  rc=$?
  RUN_PID=
  cp -r "$r/root/logs/." "$LOGS/" 2>/dev/null
  { [ $rc -eq 124 ] || [ $rc -eq 137 ]; } && echo "fresh: the steps did not finish within $limit s"
  return $rc
}

# ---- a plain configure: cmake and a C++ compiler only ----------------------
# The build a developer types first, in a root of its own that has nothing
# else: the library builds, each optional part is left out with its line.
write_plain() { # FILE
  cat >"$1" <<'PLAIN'
#!/bin/bash
set -uo pipefail
cd /root/tavrin
export DEBIAN_FRONTEND=noninteractive
t0=$SECONDS
if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends cmake g++ make; } >/root/logs/plain-install.log 2>&1; then
  echo "fresh: plain configure: FAILED: cmake, g++ and make could not be installed"
  exit 1
fi
t1=$SECONDS
if cmake -S . -B build >/root/logs/plain-configure.log 2>&1 &&
   cmake --build build -j "${TAVRIN_JOBS:-$(nproc)}" >/root/logs/plain-build.log 2>&1 && [ -f build/src/libtavrin.so.3 ]; then
  echo "fresh: plain cmake -S . -B build with only cmake, g++ and make: configured, built libtavrin.so.3 ($((SECONDS - t1)) s, installing $((t1 - t0)) s); left out:"
  sed -n 's/^-- \(.*left out.*\)/fresh:   \1/p' /root/logs/plain-configure.log
  # A release build does not go without its reference: an explicit ON, and
  # the Debian layout, fail to configure here.
  for opt in -DTAVRIN_BUILD_DOCS=ON -DTAVRIN_DEB_PACKAGES=ON; do
    if cmake -S . -B "build$opt" "$opt" >/root/logs/plain-configure"$opt".log 2>&1; then
      echo "fresh: cmake $opt without doxygen: configured (it must not)"
      exit 1
    fi
    echo "fresh: cmake $opt without doxygen fails: $(sed -n '/CMake Error/,/^$/p' /root/logs/plain-configure"$opt".log | sed 1d | tr -s ' \n' ' ')"
  done
  # With the tools' and the tests' libraries there too, the tests' own
  # optional parts say what they lack (the tools are built; the tests are
  # built and run by step 3).
  t1=$SECONDS
  if apt-get install -y -qq --no-install-recommends libcli11-dev nlohmann-json3-dev libgtest-dev libgmock-dev \
       >>/root/logs/plain-install.log 2>&1 &&
     cmake -S . -B build-libs >/root/logs/plain-configure-libs.log 2>&1 &&
     cmake --build build-libs -j "${TAVRIN_JOBS:-$(nproc)}" --target tavrin-cli tavrin-dirserver \
       >/root/logs/plain-build-libs.log 2>&1; then
    echo "fresh: the same with libcli11-dev, nlohmann-json3-dev, libgtest-dev, libgmock-dev: configured, built the library and the tools ($((SECONDS - t1)) s); left out:"
    sed -n 's/^-- \(.*left out.*\)/fresh:   \1/p' /root/logs/plain-configure-libs.log
  else
    echo "fresh: the same with libcli11-dev, nlohmann-json3-dev, libgtest-dev, libgmock-dev: FAILED"
    tail -n 15 /root/logs/plain-configure-libs.log /root/logs/plain-build-libs.log 2>/dev/null | sed 's/^/fresh:   | /'
    exit 1
  fi
else
  echo "fresh: plain cmake -S . -B build with only cmake, g++ and make: FAILED"
  tail -n 15 /root/logs/plain-configure.log /root/logs/plain-build.log 2>/dev/null | sed 's/^/fresh:   | /'
  exit 1
fi
PLAIN
}

# ---- the steps, run in the root --------------------------------------------
write_steps() { # FILE
  cat >"$1" <<'STEPS'
#!/bin/bash
# Runs in the root, as root, from the clone.
set -uo pipefail
cd /root/tavrin
mkdir -p /root/logs
t_steps=$SECONDS
installed() { # LOG: the packages that the step's scripts installed
  sed -n 's/^== installing: //p' "$1" | tr '\n' ' '
}
report() { # NAME T0 LOG RESULT
  echo "fresh: $1: $4 ($(($SECONDS - $2)) s)"
  local pk
  pk=$(installed "$3")
  echo "fresh:   installed: ${pk:-nothing}"
}
rc=0

t0=$SECONDS
scripts/demo.sh >/root/logs/demo.log 2>&1
demo_rc=$?
last=$(tail -n 1 /root/logs/demo.log)
if [ $demo_rc -eq 0 ] && [ "$last" = "18 of 18 steps gave what they should." ]; then
  report "scripts/demo.sh" "$t0" /root/logs/demo.log "$last"
else
  report "scripts/demo.sh" "$t0" /root/logs/demo.log "FAILED (exit $demo_rc): $last"
  tail -n 15 /root/logs/demo.log | sed 's/^/fresh:   | /'
  rc=1
fi

t0=$SECONDS
if scripts/package.sh deb >/root/logs/package.log 2>&1; then
  debs=$(ls build-deb/packages/*.deb 2>/dev/null)
  names=
  for d in $debs; do names+="${d##*/} "; done
  report "scripts/package.sh deb" "$t0" /root/logs/package.log "$names"
  t0=$SECONDS
  n=$(echo $debs | wc -w)
  # Every package made, the three of the library and its tools among them;
  # the installed probe runs and the man3 pages are there.
  # shellcheck disable=SC2086
  if [[ " $names" == *" libtavrin3_"* && " $names" == *" libtavrin-dev_"* && " $names" == *" tavrin-tools_"* ]] &&
     apt-get install -y --no-install-recommends $(printf './%s ' $debs) >/root/logs/apt-install.log 2>&1 &&
     tavrin --version >>/root/logs/apt-install.log 2>&1 && test -f /usr/share/man/man3/tavrin.3.gz; then
    echo "fresh: apt install of the $n packages: passed, tavrin --version: $(tavrin --version 2>&1 | head -n 1) ($(($SECONDS - t0)) s)"
  else
    echo "fresh: apt install of the $n packages: FAILED ($(($SECONDS - t0)) s)"
    tail -n 15 /root/logs/apt-install.log | sed 's/^/fresh:   | /'
    rc=1
  fi
else
  report "scripts/package.sh deb" "$t0" /root/logs/package.log FAILED
  tail -n 15 /root/logs/package.log | sed 's/^/fresh:   | /'
  rc=1
fi

t0=$SECONDS
TAVRIN_ONLY=build-and-test scripts/test.sh >/root/logs/build-and-test.log 2>&1
test_rc=$?
summary=$(grep -E '^[0-9]+% tests passed' /root/logs/build-and-test.log | tail -n 1)
# A test that skips itself counts as passed: the summary says how many did.
skipped=$(grep -c '(Skipped)$' /root/logs/build-and-test.log)
summary="$summary, $skipped skipped"
if [ $test_rc -eq 0 ]; then
  report "build-and-test phase of scripts/test.sh" "$t0" /root/logs/build-and-test.log "$summary"
else
  report "build-and-test phase of scripts/test.sh" "$t0" /root/logs/build-and-test.log "FAILED: ${summary:-no ctest summary}"
  grep -E '^(CMake Error|FAILED:|[0-9]+% tests passed|The following tests FAILED|[[:space:]]+[0-9]+ - )' \
    /root/logs/build-and-test.log | head -n 30 | sed 's/^/fresh:   | /'
  rc=1
fi
echo "fresh: steps in the root: $(($SECONDS - t_steps)) s"
exit $rc
STEPS
}

rc=0
make_root "$TMP/plain"
echo "fresh: clone of $(git -C "$ROOT" log -1 --format='%h %s' "$sha" | cut -c1-72)"
write_plain "$TMP/plain/root/plain.sh"
run_in_root "$TMP/plain" /root/plain.sh 600 || rc=1
rm -rf "$TMP/plain"

make_root "$TMP/root"
write_steps "$TMP/root/root/fresh-steps.sh"
run_in_root "$TMP/root" /root/fresh-steps.sh "$LIMIT" || rc=1
echo "fresh: $((SECONDS - t_all)) s in all; logs in $LOGS"
exit $rc
