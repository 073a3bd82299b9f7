#!/usr/bin/env bash
# Sets up, builds the release bridge_client and the benchmark, and prints one table: the
# program's data plane measured from outside against a plain TLS relay and direct TCP of the
# same run (throughput, CPU per GiB, system calls per MiB, many streams, first byte, memory
# per idle tunnel, a 50 ms path). With --plot it also sweeps the round trip from 0 to 200 ms
# for adaptive and fixed 1 MiB windows and draws docs/performance-rtt.png with gnuplot.
# The machine is shared: compare the rows of one run, not runs of different days.
#
#   scripts/bench.sh [--plot] [tunnel_bench options, e.g. --mib 256 --idle 1000,10000]
#
# strace (for the system-call rows) and gnuplot (for --plot) come from Debian; a row whose
# tool is missing is left out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

plot=0
args=()
for a in "$@"; do
  if [ "$a" = --plot ]; then plot=1; else args+=("$a"); fi
done

extra=(strace)
[ "$plot" = 1 ] && extra+=(gnuplot-nox)
missing=()
for p in "${extra[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
command -v strace >/dev/null || args+=(--no-strace)

cmake --preset release >/dev/null
cmake --build --preset release --target tunnel_bench bridge_client

# Ten thousand idle tunnels take a descriptor each in the program (the application's
# connection) and one in the benchmark (the application's end); where the hard limit itself
# may be raised (root with the capability to), it is.
ulimit -Hn 65536 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

if [ "$plot" = 1 ]; then
  data=$(mktemp)
  trap 'rm -f "$data"' EXIT
  build/release/tools/tunnel_bench "${args[@]}" --plot "$data"
  gnuplot <<EOF
set terminal pngcairo size 900,560
set output "docs/performance-rtt.png"
set title "One stream cloud -> application through bridge_client, by round trip" noenhanced
set xlabel "round trip (ms)"
set ylabel "MiB/s"
set logscale y
set grid
set key top right
plot "$data" using 1:2 with linespoints title "adaptive windows", \
     "$data" using 1:3 with linespoints title "fixed 1 MiB window", \
     "$data" using 1:4 with linespoints title "plain TLS relay", \
     (x > 0 ? 1024.0 / x : 1/0) with lines dashtype 2 title "1 MiB per round trip"
EOF
  echo "plot written to docs/performance-rtt.png"
else
  build/release/tools/tunnel_bench "${args[@]}"
fi
