#!/usr/bin/env bash
# Installs what is missing, builds Tovi with its tests and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then
  sudo bash scripts/install-deps.sh
else
  bash scripts/install-deps.sh
fi

# Node peers of the WebRTC interop tests (libwebrtc via @roamhq/wrtc); without them those
# tests skip loudly.
(cd src/rtc/interop && npm ci --no-audit --no-fund --loglevel=error) ||
  echo "warning: npm ci in src/rtc/interop failed; rtc interop tests will be skipped" >&2

# The browser pages' npm packages: Argon2id for the viewer page (compiled into tovi, so the
# build needs them) and puppeteer-core, which drives Chromium in the pages' tests.
(cd src/web && npm ci --no-audit --no-fund --loglevel=error)

build=${TOVI_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DTOVI_BUILD_TESTS=ON
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
