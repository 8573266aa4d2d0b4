#!/usr/bin/env bash
# Runs rtc_bench and the same measurements with two libwebrtc peers (@roamhq/wrtc), each with
# the answering peer in this process and in a child process, interleaved ROUNDS times.
#   bench/rtc_compare.sh [build-dir] [rounds]   (build with -DTOVI_BUILD_BENCH=ON first;
#   the Node peers need `npm ci` in src/rtc/interop)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
rounds=${2:-3}
uptime
for ((i = 1; i <= rounds; i++)); do
  for mode in "" --fork; do
    timeout 120 "$build/bench/rtc_bench" --seconds=3 $mode 2>/dev/null | grep -v "peer closed"
    # In one process libwebrtc's JavaScript thread can starve under bulk; bound the run.
    timeout 120 node src/rtc/interop/wrtc-bench.js 3 $mode || echo "(wrtc run stopped after 120 s)"
  done
done
uptime
