#!/usr/bin/env bash
# Starts the server and a controller connected to it. Without a display the server runs
# headless and no controller is started.
set -euo pipefail
build_dir=${1:-build}
if [ -z "${DISPLAY:-}" ]; then
  echo "No display: starting the server headless (Ctrl+C ends it)."
  exec "$build_dir/server/server" --headless
fi
"$build_dir/server/server" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null || true' EXIT
sleep 1
"$build_dir/controller/controller" --connect=127.0.0.1
wait $server_pid
