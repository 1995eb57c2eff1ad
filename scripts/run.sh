#!/usr/bin/env bash
# Bootstraps, builds, starts the local simulator in the background and opens
# the console on it. The simulator stops when the console closes.
# For its own test: QORTEST_RUN_NO_BUILD=1 skips the build, QORTEST_RUN_BIN
# names the programs' folder, QORTEST_RUN_CONSOLE replaces the console (then
# no display is needed).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${QORTEST_RUN_NO_BUILD:-}" ] || bash scripts/build.sh
bin=${QORTEST_RUN_BIN:-build/bin}
console=${QORTEST_RUN_CONSOLE:-$bin/QorTest}

if [ -z "${QORTEST_RUN_CONSOLE:-}" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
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
sim_log=""
console_args=()
trap 'if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi; if [ -n "$sim_log" ]; then rm -f "$sim_log"; fi' EXIT
if [ -x "$bin/qor-store-sim" ]; then
  if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
    # Something already answers on 8080: the simulator takes a free port and
    # the console opens on it instead of on whatever holds 8080.
    sim_log=$(mktemp)
    "$bin/qor-store-sim" --listen 127.0.0.1:0 2>"$sim_log" &
    sim_pid=$!
    port=""
    for _ in $(seq 1 100); do
      port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$sim_log" | head -n 1)
      [ -n "$port" ] && break
      kill -0 "$sim_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -z "$port" ]; then
      echo "run.sh: port 8080 is taken and the simulator could not start on another port:" >&2
      cat "$sim_log" >&2
      exit 1
    fi
    url="http://127.0.0.1:$port/Storews/StoreSrv.asmx"
    echo "run.sh: port 8080 is taken; the simulator listens on 127.0.0.1:$port and the console opens on $url"
    console_args=(--url "$url")
  else
    "$bin/qor-store-sim" &
    sim_pid=$!
  fi
fi
"$console" "${console_args[@]}"
