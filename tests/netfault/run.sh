#!/usr/bin/env bash
# The network fault suite: the library (netfault_client) and the reference
# server (tavrin-dirserver) each in a network namespace of their own, joined
# by a veth pair or, for delay, by two taps on vde switches with wirefilter
# between them. The only addresses are 10.203.0.1 (client) and 10.203.0.2
# (server) inside those namespaces; there is no route out. nftables drops
# and loses packets (input hooks of both namespaces, so no sender sees an
# error, as on a real link). Every case has namespaces of its own and the
# cases run in parallel. Needs root.
#
#   tests/netfault/run.sh [--build DIR] [CASE...]     all cases, or the named ones
#   NETFAULT_JOBS=N                                   cases at once (default: all)
#   NETFAULT_OUT=DIR                                  logs (default BUILD/netfault)
#
# Internal: run.sh --ctl CASEDIR ACTION [ARG] is the control command the
# client calls to start and end faults (partition, heal, loss N, drop-syn,
# kill-server, start-server, stall-server, resume-server).
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
ADDR_C=10.203.0.1
ADDR_S=10.203.0.2
PORT=7700

# name  link  server options  time limit (s)
CASES=(
  "selfcheck     veth   altered         120"
  "late-binary   veth   --delay-ms=6000 240"
  "late-text     veth   --delay-ms=6000 240"
  "late-mixed    veth   --delay-ms=6000 240"
  "late-hostip   veth   --delay-ms=6000 240"
  "delay-jitter  vde    -               300"
  "loss-5        veth   -               150"
  "loss-20       veth   -               150"
  "partition-10  veth   -               200"
  "partition-10-delay vde -             200"
  "partition-60  veth   -               300"
  "vanish        veth   -               150"
  "kill-restart  veth   -               150"
  "stall         veth   -               150"
  "syn-drop      veth   -               120"
  "never-read    veth   -               150"
)

# ---- faults, run by the client through --ctl ---------------------------
nft_in() { # NS RULES: a table "netfault" whose input chain holds RULES (replacing an earlier one)
  local ns=$1 rules=$2
  ip netns exec "$ns" nft delete table inet netfault 2>/dev/null
  ip netns exec "$ns" nft -f - <<EOF
table inet netfault {
  chain in {
    type filter hook input priority 0;
    $rules
  }
}
EOF
}

server_alive() { # PID: running and not a zombie
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

start_server() { # DIR
  local dir=$1 args n0 i
  mapfile -t args <"$dir/server.args"
  n0=$(grep -c "listening on" "$dir/server.out" 2>/dev/null)
  ip netns exec "$NS_S" "${args[@]}" >>"$dir/server.out" 2>>"$dir/server.err" </dev/null &
  echo $! >"$dir/server.pid"
  for ((i = 0; i < 100; i++)); do
    [ "$(grep -c "listening on" "$dir/server.out" 2>/dev/null)" -gt "${n0:-0}" ] && return 0
    server_alive "$(cat "$dir/server.pid")" || break
    sleep 0.1
  done
  echo "netfault: the server did not start in $dir" >&2
  return 1
}

kill_server() { # DIR
  local pid i
  pid=$(cat "$1/server.pid" 2>/dev/null) || return 0
  kill -9 "$pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    server_alive "$pid" || return 0
    sleep 0.1
  done
  return 1
}

ctl() { # DIR ACTION [ARG]
  local dir=$1 action=$2 arg=${3:-}
  source "$dir/env"
  case $action in
    partition) nft_in "$NS_C" "policy drop;" && nft_in "$NS_S" "policy drop;" ;;
    loss) nft_in "$NS_C" "numgen random mod 100 < $arg drop" && nft_in "$NS_S" "numgen random mod 100 < $arg drop" ;;
    drop-syn) nft_in "$NS_S" "tcp dport $PORT tcp flags & (syn | ack) == syn drop" ;;
    heal)
      ip netns exec "$NS_C" nft delete table inet netfault 2>/dev/null
      ip netns exec "$NS_S" nft delete table inet netfault 2>/dev/null
      true ;;
    kill-server) kill_server "$dir" ;;
    stall-server) kill -STOP "$(cat "$dir/server.pid")" ;;
    resume-server) kill -CONT "$(cat "$dir/server.pid")" ;;
    start-server) start_server "$dir" ;;
    *) echo "netfault: unknown action $action" >&2; return 2 ;;
  esac
}

if [ "${1:-}" = "--ctl" ]; then
  shift
  ctl "$@"
  exit
fi

# ---- the suite ------------------------------------------------------------
BUILD=$ROOT/build
if [ "${1:-}" = "--build" ]; then
  BUILD=$(cd "$2" && pwd) || exit 1
  shift 2
fi
source "$ROOT/scripts/deps.sh"
ensure_packages "${TAVRIN_NETFAULT_PACKAGES[@]}" || exit 1

CLIENT=$BUILD/tests/netfault/netfault_client
SERVER=$BUILD/tools/dirserver/tavrin-dirserver
for f in "$CLIENT" "$SERVER"; do
  [ -x "$f" ] || { echo "netfault: $f is missing: build first" >&2; exit 1; }
done

# Skip, with one line, only where namespaces cannot be made.
probe=tnf$$-probe
if ! { ip netns add "$probe" && ip -n "$probe" link add nfp0 type veth peer name nfp1; } 2>/tmp/tnf$$-probe.err; then
  echo "netfault: skipped: network namespaces cannot be made here ($(head -1 /tmp/tnf$$-probe.err))"
  ip netns del "$probe" 2>/dev/null
  rm -f /tmp/tnf$$-probe.err
  exit 0
fi
ip netns del "$probe"
rm -f /tmp/tnf$$-probe.err

OUT=${NETFAULT_OUT:-$BUILD/netfault}
rm -rf "$OUT"
mkdir -p "$OUT"
SOCKS=$(mktemp -d /tmp/tnf.XXXXXX) # vde control sockets: short paths
"$CLIENT" table 10000 "$OUT/table.csv" && "$CLIENT" table 10000 "$OUT/table-altered.csv" --altered || exit 1

setup_link() { # DIR KIND
  local dir=$1 kind=$2 i
  ip netns add "$NS_C" && ip netns add "$NS_S" || return 1
  if [ "$kind" = veth ]; then
    ip link add nf0 netns "$NS_C" type veth peer name nf0 netns "$NS_S" || return 1
  else
    # Client tap - switch 1 - wirefilter (delay, jitter) - switch 2 - server tap.
    local s=$SOCK
    mkdir -p "$s"
    vde_switch -s "$s/sw1" -d -p "$dir/sw1.pid" >/dev/null 2>&1 &&
      vde_switch -s "$s/sw2" -d -p "$dir/sw2.pid" >/dev/null 2>&1 || return 1
    for ((i = 0; i < 50; i++)); do [ -S "$s/sw1/ctl" ] && [ -S "$s/sw2/ctl" ] && break; sleep 0.1; done
    wirefilter -v "$s/sw1:$s/sw2" -d "$WIRE_DELAY" --daemon --pidfile "$dir/wf.pid" >/dev/null 2>&1 || return 1
    ip netns exec "$NS_C" vde_plug2tap -s "$s/sw1" nf0 </dev/null >"$dir/plug-c.log" 2>&1 &
    echo $! >"$dir/plug-c.pid"
    ip netns exec "$NS_S" vde_plug2tap -s "$s/sw2" nf0 </dev/null >"$dir/plug-s.log" 2>&1 &
    echo $! >"$dir/plug-s.pid"
    for ((i = 0; i < 50; i++)); do
      ip -n "$NS_C" link show nf0 >/dev/null 2>&1 && ip -n "$NS_S" link show nf0 >/dev/null 2>&1 && break
      sleep 0.1
    done
  fi
  ip -n "$NS_C" addr add "$ADDR_C/24" dev nf0 && ip -n "$NS_S" addr add "$ADDR_S/24" dev nf0 &&
    ip -n "$NS_C" link set nf0 up && ip -n "$NS_S" link set nf0 up &&
    ip -n "$NS_C" link set lo up && ip -n "$NS_S" link set lo up
}

teardown() { # DIR
  local dir=$1 p
  for p in "$dir"/*.pid; do
    [ -f "$p" ] && kill -9 "$(cat "$p")" 2>/dev/null
  done
  source "$dir/env" 2>/dev/null || return 0
  ip netns del "$NS_C" 2>/dev/null
  ip netns del "$NS_S" 2>/dev/null
  rm -f "$dir"/*.pid
}

run_case() { # NAME KIND SERVER-OPTION LIMIT
  local name=$1 kind=$2 opt=$3 limit=$4
  local dir=$OUT/$name t0=$SECONDS rc table=$OUT/table.csv
  mkdir -p "$dir"
  exec 2>>"$dir/harness.err" # the shell's notes on killed processes too
  NS_C=tnf$$-$name-c
  NS_S=tnf$$-$name-s
  SOCK=$SOCKS/$name
  WIRE_DELAY="200+50"
  printf 'NS_C=%q\nNS_S=%q\nPORT=%q\n' "$NS_C" "$NS_S" "$PORT" >"$dir/env"
  [ "$opt" = altered ] && table=$OUT/table-altered.csv
  {
    printf '%s\n' "$SERVER" --listen "$ADDR_S" --port "$PORT" --devices "$table"
    [ "$opt" != - ] && [ "$opt" != altered ] && printf '%s\n' "$opt"
  } >"$dir/server.args"
  : >"$dir/server.out"
  if setup_link "$dir" "$kind" >"$dir/setup.log" 2>&1 && start_server "$dir" 2>>"$dir/setup.log"; then
    timeout -k 10 "$limit" ip netns exec "$NS_C" "$CLIENT" run "${name%-delay}" --server "$ADDR_S" --port "$PORT" \
      --ctl "$HERE/run.sh --ctl $dir" >"$dir/client.log" 2>&1
    rc=$?
    if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
      echo "RESULT $name FAIL: did not finish within $limit s" >>"$dir/client.log"
    elif ! grep -q '^RESULT ' "$dir/client.log"; then
      echo "RESULT $name FAIL: the host program ended without a verdict (exit $rc)" >>"$dir/client.log"
    fi
  else
    echo "RESULT $name FAIL: harness: the link or the server could not be set up: $(tail -1 "$dir/setup.log")" >"$dir/client.log"
  fi
  teardown "$dir"
  echo "$((SECONDS - t0))" >"$dir/seconds"
}

cleanup_all() {
  local d
  for d in "$OUT"/*/; do [ -f "$d/env" ] && teardown "$d"; done
  rm -rf "$SOCKS"
}
trap cleanup_all EXIT
trap 'exit 130' INT TERM

selected=("$@")
jobs_max=${NETFAULT_JOBS:-${#CASES[@]}}
t_suite=$SECONDS
names=()
for row in "${CASES[@]}"; do
  read -r name kind opt limit <<<"$row"
  if [ ${#selected[@]} -gt 0 ] && [[ " ${selected[*]} " != *" $name "* ]]; then
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do sleep 0.5; done
  names+=("$name")
  run_case "$name" "$kind" "$opt" "$limit" &
done
wait

passed=0
failed=0
for name in "${names[@]}"; do
  log=$OUT/$name/client.log
  verdict=$(grep '^RESULT ' "$log" | tail -1)
  figures=$(sed -n 's/^FIGURE //p' "$log" | tr '\n' ' ')
  if [[ "$verdict" == "RESULT $name PASS" || "$verdict" == "RESULT ${name%-delay} PASS" ]]; then
    passed=$((passed + 1))
    echo "netfault $name: PASS ($(cat "$OUT/$name/seconds") s)"
  else
    failed=$((failed + 1))
    echo "netfault $name: FAIL ($(cat "$OUT/$name/seconds") s): ${verdict#*FAIL: }"
  fi
  echo "  $figures"
done
echo "netfault: ${#names[@]} cases in $((SECONDS - t_suite)) s; logs in $OUT"
echo "netfault: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ ${#names[@]} -gt 0 ]
