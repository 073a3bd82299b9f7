#!/usr/bin/env bash
# Fault cycles against one running bridge_client (see scripts/fault_cycles.py for the faults
# and the verdict): builds the client and the platform simulator, then runs CYCLES cycles
# (default 100). PRESET picks the build (default release: resident memory means most there;
# the sanitizer build adds its own quarantine, so CI's short form allows it more).
# TABLE=<file> also writes the table there. Extra arguments go to the Python script.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-release}
bash scripts/setup.sh
cmake --preset "$preset" -DBRIDGE_WERROR=ON >/dev/null
cmake --build --preset "$preset" --target bridge_client platform_simulator
extra=()
if [[ -n "${TABLE:-}" ]]; then extra+=(--table "$TABLE"); fi
if [[ "$preset" == debug ]]; then
  # AddressSanitizer's quarantine holds freed memory back by design: keep it small so that
  # resident memory still shows what the program holds, and check leaks at exit.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16:detect_leaks=1}"
  export RSS_TOLERANCE_KB="${RSS_TOLERANCE_KB:-32768}"
  # UndefinedBehaviorSanitizer's dynamic-type check probes memory through a pipe: with no
  # descriptor left it reports valid objects as having an invalid vptr and ends the client.
  # The descriptor-limit fault therefore runs on the release build only.
  if [[ -z "${FAULT_KINDS:-}" ]]; then
    export FAULT_KINDS="restart silent garbage refuse cut reset stall"
  elif [[ " $FAULT_KINDS " == *" fdlimit "* ]]; then
    echo "fault_cycles: fdlimit cannot run on the sanitizer build (see above); use PRESET=release" >&2
    exit 2
  fi
fi
exec python3 scripts/fault_cycles.py --cycles "${CYCLES:-100}" --client "build/$preset/cmd/client/bridge_client" \
  --simulator "build/$preset/tools/platform_simulator" "${extra[@]}" "$@"
