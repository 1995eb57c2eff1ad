#!/usr/bin/env bash
# Bootstraps, builds, starts the local simulator in the background and opens
# the console on it. The simulator stops when the console closes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<MSG
QorTest is a desktop program and needs a graphical display, but neither DISPLAY
nor WAYLAND_DISPLAY is set. Run this command from a desktop session, or give it
a virtual one:  xvfb-run -a scripts/run.sh
MSG
  exit 1
fi

# The local simulator is reached directly, whatever proxy the machine uses.
export no_proxy="localhost,127.0.0.1${no_proxy:+,$no_proxy}" NO_PROXY="localhost,127.0.0.1${NO_PROXY:+,$NO_PROXY}"
sim_pid=""
if [ -x build/bin/qor-store-sim ]; then
  build/bin/qor-store-sim &
  sim_pid=$!
  trap 'kill "$sim_pid" 2>/dev/null || true' EXIT
fi
build/bin/QorTest
