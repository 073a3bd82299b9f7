#!/usr/bin/env bash
# Sets up, builds the release tools and prints the tunnel benchmark's table: throughput and
# heap allocations of one tunnel per direction, in-place join against a copying one. The
# machine is shared: compare the rows of one run, not runs of different days.
#
#   scripts/bench.sh [MiB per transfer] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tunnel_bench
build/release/tools/tunnel_bench "$@"
