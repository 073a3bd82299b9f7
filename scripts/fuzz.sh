#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each for a short while on a scratch copy of
# its seed corpus: SECONDS_PER_TARGET (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_frame
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build/fuzz/fuzz/fuzz_frame -max_total_time="${SECONDS_PER_TARGET:-10}" -print_final_stats=1 \
  "$scratch" fuzz/corpus/frame 2>&1 | tail -n 12
