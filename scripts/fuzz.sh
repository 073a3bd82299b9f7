#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each on a scratch copy of its seed corpus
# (fuzz/corpus/<name>), then prints one line per target: executions, seconds, executions per
# second, and whether it found anything.
#
#   scripts/fuzz.sh           CI's short form: SECONDS_PER_TARGET (default 5) each.
#   scripts/fuzz.sh --long    the campaign: each target until RUNS executions (default 10
#                             million) or LONG_SECONDS (default 3600), whichever comes first,
#                             on a corpus kept in build/fuzz-corpus/<name> between campaigns.
#   TARGETS="batch jwt" ...   only those targets.
#
# A target that finds something stops with its input in build/fuzz-findings/<name>/; the
# script then exits non-zero. Copy the input into the seed corpus with the fix.
#
# Targets that make the program connect where their input says run in a network namespace of
# their own with loopback alone (unshare), so nothing they do can leave the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

long=0
if [[ "${1:-}" == "--long" ]]; then long=1; fi

all_targets="frame batch http2_server message_conn cli jwt rest socks5_client socks5_server http_proxy"
targets="${TARGETS:-$all_targets}"
isolated=" socks5_server http_proxy "

# The campaign's build is optimised (Asio and Beast at -O0 under the sanitizers are slow); CI's
# short run keeps the quicker build.
preset=fuzz
if ((long)); then preset=fuzz-campaign; fi

bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
build_list=()
for t in $targets; do build_list+=("fuzz_$t"); done
cmake --build --preset "$preset" --target "${build_list[@]}"

# clang 14's AddressSanitizer maps its shadow at fixed addresses: with more address-space
# randomisation than it was built for (newer kernels raise vm.mmap_rnd_bits to 32) a library
# can land on the shadow and the process dies at start-up. Lower it when we may, else run the
# fuzzers without randomisation.
no_aslr=()
if [[ -r /proc/sys/vm/mmap_rnd_bits && "$(cat /proc/sys/vm/mmap_rnd_bits)" -gt 28 ]]; then
  if ! sysctl -qw vm.mmap_rnd_bits=28 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
findings=build/fuzz-findings
mkdir -p "$findings"

in_netns() {
  # Root may make a network namespace directly; elsewhere a user namespace comes first.
  if unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
  fi
}

status=0
printf '%-15s %12s %8s %10s  %s\n' target executions seconds 'exec/s' result >"$scratch/table"
for t in $targets; do
  if ((long)); then
    corpus=build/fuzz-corpus/$t
    mkdir -p "$corpus"
    # The entropic schedule re-weighs every coverage feature after each run: with the ~17 000
    # features of instrumented Asio and Boost it took 60 % of the time, a fifth of the rate.
    limits=(-runs="${RUNS:-10000000}" -max_total_time="${LONG_SECONDS:-3600}" -entropic=0)
  else
    corpus=$scratch/$t
    mkdir -p "$corpus"
    limits=(-max_total_time="${SECONDS_PER_TARGET:-5}")
  fi
  mkdir -p "$findings/$t"
  cmd=("${no_aslr[@]}" "build/$preset/fuzz/fuzz_$t" "${limits[@]}" -timeout=60 -rss_limit_mb=4096
    -print_final_stats=1 -artifact_prefix="$findings/$t/" "$corpus" "fuzz/corpus/$t")
  log=$scratch/$t.log
  start=$(date +%s)
  rc=0
  if [[ "$isolated" == *" $t "* ]]; then
    in_netns "${cmd[@]}" >"$log" 2>&1 || rc=$?
  else
    "${cmd[@]}" >"$log" 2>&1 || rc=$?
  fi
  seconds=$(($(date +%s) - start))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  result=ok
  if ((rc != 0)); then
    result="FOUND (exit $rc), see $findings/$t/"
    status=1
    echo "==> fuzz_$t stopped with status $rc; the end of its output:"
    tail -n 40 "$log"
  fi
  printf '%-15s %12s %8s %10s  %s\n' "$t" "${runs:-?}" "$seconds" "${rate:-?}" "$result" >>"$scratch/table"
done
cat "$scratch/table"
exit "$status"
