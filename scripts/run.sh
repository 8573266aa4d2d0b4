#!/usr/bin/env bash
# Installs what is missing, builds tovi and starts the rendezvous server on :8080; when a
# display is available, also the desktop application, built to use that server.
#   TOVI_SERVER=192.168.1.20 bash scripts/run.sh   # only the desktop application, using the
#                                                  # server another computer started
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then
  sudo bash scripts/install-deps.sh
else
  bash scripts/install-deps.sh
fi

# The browser pages' npm packages (compiled into tovi; the test driver is left out).
(cd src/web && npm ci --omit=dev --no-audit --no-fund --loglevel=error)

listen=${TOVI_LISTEN:-:8080}
port=${listen##*:}
# This computer's address in the local network, which other computers reach the server at.
lan=$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -m1 -E '^[0-9]+(\.[0-9]+){3}$' || true)
server=${TOVI_SERVER:-${lan:-127.0.0.1}}
case "$server" in
  ws://* | wss://*) url=$server ;;
  *:*) url="ws://$server/ws" ;;
  *) url="ws://$server:$port/ws" ;;
esac

build=${TOVI_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DTOVI_SIGNAL_URL="$url"
cmake --build "$build" --target tovi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/src/app/tovi" --server "$listen"
fi

if [ -z "${TOVI_SERVER:-}" ]; then
  "$build/src/app/tovi" --server "$listen" &
  server_pid=$!
  trap 'kill "$server_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 50); do  # up to 5 s for the server to listen
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  echo "Сервер: $url"
  echo "На другом компьютере этой сети: TOVI_SERVER=$server bash scripts/run.sh"
fi
"$build/src/app/tovi"
