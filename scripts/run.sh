#!/usr/bin/env bash
# Installs what is missing, builds tovi and starts the rendezvous server on :8080.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then
  sudo bash scripts/install-deps.sh
else
  bash scripts/install-deps.sh
fi

build=${TOVI_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target tovi
exec "$build/src/app/tovi" --server "${TOVI_LISTEN:-:8080}"
