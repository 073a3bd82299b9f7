#!/usr/bin/env bash
# The bridge client end to end on this machine: sets up and builds, starts the platform
# simulator (REST API, bridge server, tunnel entry on loopback), a sample web server on
# 127.0.0.1:8080 (another free port when 8080 is taken) and bridge_client against the
# simulator, then fetches the sample page through the tunnel and shows it. Everything it
# started is stopped on the way out, Ctrl-C included. Exit status 0 only when the page came
# back through the tunnel.
#
# PRESET picks the build (default: release). WAIT bounds each wait in seconds (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-release}
wait_limit=${WAIT:-60}

say() { printf '\n==> %s\n' "$*"; }

work=$(mktemp -d)
pids=()
# Running, not merely unreaped: an ended child stays a zombie until waited for.
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
cleanup() {
  local status=$?
  # A second Ctrl-C must not cut the clean-up short; it is bounded anyway.
  trap '' INT TERM
  trap - EXIT
  # Newest first: the client logs out through the simulator's REST API as it stops.
  local reversed=()
  for pid in "${pids[@]}"; do reversed=("$pid" "${reversed[@]}"); done
  for pid in "${reversed[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    # Bounded: whatever has not ended within a few seconds of SIGTERM is killed.
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Polls the command until it succeeds; fails after the wait limit, or at once when the
# process named by the first argument has ended.
wait_until() {
  local pid=$1 what=$2
  shift 2
  local deadline=$((SECONDS + wait_limit))
  until "$@"; do
    if ! alive "$pid"; then
      echo "demo: $what: the process ended first" >&2
      return 1
    fi
    if ((SECONDS >= deadline)); then
      echo "demo: $what: gave up after ${wait_limit}s" >&2
      return 1
    fi
    sleep 0.2
  done
}

show_logs() {
  for f in simulator.log client.log web.log; do
    [ -s "$work/$f" ] || continue
    echo "--- last lines of $f" >&2
    tail -n 30 "$work/$f" >&2
  done
}

say "Setting up and building ($preset)"
bash scripts/setup.sh >/dev/null
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target bridge_client platform_simulator >/dev/null
build=build/$preset

say "Starting the platform simulator"
"$build/tools/platform_simulator" --ready-file "$work/ready" >"$work/simulator.log" 2>&1 &
simulator=$!
pids+=("$simulator")
wait_until "$simulator" "simulator ready" test -f "$work/ready" || { show_logs; exit 1; }
ready() { sed -n "s/^$1=//p" "$work/ready"; }
api=$(ready api)
bridge=$(ready bridge)
entry=$(ready entry)
ca_file=$(ready ca_file)
email=$(ready email)
password=$(ready password)
echo "REST API $api, bridge server $bridge, tunnel entry $entry"

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
web_port=8080
if port_taken "$web_port"; then
  web_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  echo "port 8080 is taken on this machine: the sample web server uses port $web_port instead"
fi
say "Starting a sample web server on 127.0.0.1:$web_port"
mkdir -p "$work/site"
marker="Hello from the private network ($(date +%s)-$$)"
cat >"$work/site/index.html" <<EOF
<!doctype html>
<html><head><title>bridge_client demo</title></head>
<body><h1>$marker</h1>
<p>This page is served on 127.0.0.1:$web_port of this machine; you fetched it through the tunnel.</p></body></html>
EOF
python3 -m http.server --bind 127.0.0.1 --directory "$work/site" "$web_port" >"$work/web.log" 2>&1 &
web=$!
pids+=("$web")
wait_until "$web" "web server up" port_taken "$web_port" || { show_logs; exit 1; }

say "Starting bridge_client against the simulator"
client_cmd=("$build/cmd/client/bridge_client" --api "$api" --bridge "$bridge" -e "$email" -p "$password")
echo "SSL_CERT_FILE=$ca_file ${client_cmd[*]}"
# The client's local HTTP proxy honours the proxy variables; the sample server is local.
SSL_CERT_FILE="$ca_file" NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost \
  "${client_cmd[@]}" >"$work/client.log" 2>&1 &
client=$!
pids+=("$client")
connected() { grep -q "Bridge established" "$work/client.log"; }
wait_until "$client" "bridge_client connected" connected || { show_logs; exit 1; }
grep "Bridge established" "$work/client.log" | sed "s/\x1b\[[0-9;]*m//g" | tail -n 1 || true

say "Fetching http://127.0.0.1:$web_port/ through the tunnel: curl -x http://$entry http://127.0.0.1:$web_port/"
if ! page=$(curl -sS --max-time "$wait_limit" -x "http://$entry" "http://127.0.0.1:$web_port/"); then
  show_logs
  exit 1
fi
printf '%s\n' "$page"
echo
grep -E "tunnel [0-9]+" "$work/simulator.log" || true
if ! grep -qF "$marker" <<<"$page"; then
  echo "demo: the page did not come back through the tunnel" >&2
  show_logs
  exit 1
fi
say "The page came back through the tunnel. Stopping everything the demo started."
