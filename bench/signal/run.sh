#!/usr/bin/env bash
# Signalling load benchmark: `tovi --server` and a plain Node server on the `ws` package, side
# by side in one run, each with 1,000 and 5,000 host/viewer pairs relaying ~250-byte
# "candidate" messages both ways. Needs a build with -DTOVI_BUILD_BENCH=ON.
#   bench/signal/run.sh [build-dir] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
secs=${2:-10}
ulimit -n "$(ulimit -Hn)"
(cd "$here/node" && npm ci --no-audit --no-fund --silent)

run() {  # name port pairs command...
  local name=$1 port=$2 pairs=$3; shift 3
  "$@" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break
    sleep 0.1
  done
  echo "== $name, $pairs pairs"
  "$build/bench/signal_load" --port "$port" --server-pid "$pid" --pairs "$pairs" --seconds "$secs" || true
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

for pairs in 1000 5000; do
  port=$((20000 + RANDOM % 20000))
  run "tovi --server" "$port" "$pairs" "$build/src/app/tovi" --server "127.0.0.1:$port"
  port=$((20000 + RANDOM % 20000))
  run "node ws" "$port" "$pairs" node "$here/node/server.js" "$port"
done
