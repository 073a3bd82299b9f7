#!/usr/bin/env bash
# Sets up, builds and runs every test. PRESET picks the build (default: debug, the sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-debug}
bash scripts/setup.sh
cmake --preset "$preset" -DBRIDGE_WERROR=ON >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j2
