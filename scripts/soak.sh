#!/usr/bin/env bash
# The soak (not in CI; see scripts/soak.py): builds the release client and the platform
# simulator, then runs SOAK_SECONDS (default 3600) with CONCURRENCY (default 1000) tunnels
# through both local proxy kinds. The samples (TSV), the plot (PNG) and the summary go to
# OUT (default build/soak).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release -DBRIDGE_WERROR=ON >/dev/null
cmake --build --preset release --target bridge_client platform_simulator
exec python3 scripts/soak.py --seconds "${SOAK_SECONDS:-3600}" --concurrency "${CONCURRENCY:-1000}" \
  --client build/release/cmd/client/bridge_client --simulator build/release/tools/platform_simulator \
  --out "${OUT:-build/soak}" "$@"
