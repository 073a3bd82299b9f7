#!/usr/bin/env bash
# Sets up, builds and runs the program: scripts/run.sh [options] [command]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target bridge_client >/dev/null
exec build/release/cmd/client/bridge_client "$@"
