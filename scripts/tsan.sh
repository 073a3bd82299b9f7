#!/usr/bin/env bash
# The concurrency-heavy test programs under ThreadSanitizer (tsan preset): the async mutex and
# wake-up signal, connections and pipes, the HTTP/2 glue and message connection, the local
# proxies, the control connection (control loop, heartbeat, reconnects), the tunnels and the
# loopback bridge server. TSAN_PROGRAMS overrides the list; `PRESET=tsan scripts/test.sh` runs the
# whole suite instead. An entry may name a test filter after a colon (program:filter), to run
# only the part of a program that crosses threads.
set -euo pipefail
cd "$(dirname "$0")/.."
read -r -a entries <<<"${TSAN_PROGRAMS:-util_test conn_test http2_test proxy_test control_test tunnel_test bridge_server_test}"
programs=()
for e in "${entries[@]}"; do programs+=("${e%%:*}"); done
bash scripts/setup.sh
cmake --preset tsan -DBRIDGE_WERROR=ON >/dev/null
cmake --build --preset tsan --target "${programs[@]}"
# Any report fails the run; the second stack of a lock-order report names the other path.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
failed=0
for e in "${entries[@]}"; do
  p=${e%%:*}
  filter=()
  if [[ "$e" == *:* ]]; then filter=(--gtest_filter="${e#*:}"); fi
  bin=$(find build/tsan -name "$p" -type f -perm -u+x | head -n 1)
  start=$(date +%s)
  if "$bin" --gtest_brief=1 "${filter[@]}" >"build/tsan/$p.log" 2>&1; then
    echo "tsan: $p passed in $(($(date +%s) - start)) s"
  else
    echo "tsan: $p FAILED after $(($(date +%s) - start)) s; the end of its output:"
    tail -n 60 "build/tsan/$p.log"
    failed=1
  fi
done
exit "$failed"
