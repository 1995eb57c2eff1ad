#!/usr/bin/env bash
# scripts/run.sh with port 8080 taken: the simulator goes on a free port, the
# terminal is told so, the console is given --url on it and reaches it there,
# and the simulator stops when the console ends. A stand-in console takes the
# real one's place, so no display is needed.
# Usage: run_busy_port_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1
bin=$2
work=$(mktemp -d)
holder=""
trap 'if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

# Hold 8080 unless something already does.
if ! (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
  python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8080)); s.listen(16); print("held", flush=True); time.sleep(600)' >"$work/holder" 2>&1 &
  holder=$!
  for _ in $(seq 1 50); do grep -q held "$work/holder" 2>/dev/null && break; sleep 0.1; done
fi
(exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null || { echo "could not take port 8080 for the test"; exit 1; }

# The stand-in console notes its arguments and what the URL answers.
cat >"$work/console" <<'SH'
#!/bin/sh
echo "$@" >"$CONSOLE_NOTES"
[ "$1" = "--url" ] || exit 0
curl -s -o /dev/null -w '%{http_code}\n' -H 'Content-Type: text/xml; charset=utf-8' \
     -H 'SOAPAction: "http://tempuri.org/StoreSrv/Logout"' --data-binary @/dev/null "$2" >>"$CONSOLE_NOTES"
SH
chmod +x "$work/console"

out=$(CONSOLE_NOTES="$work/notes" QORTEST_RUN_NO_BUILD=1 QORTEST_RUN_BIN="$bin" QORTEST_RUN_CONSOLE="$work/console" \
      no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost bash "$src/scripts/run.sh")
echo "run.sh said: $out"
status=0
port=$(printf '%s\n' "$out" | sed -n 's/^run\.sh: port 8080 is taken; the simulator listens on 127\.0\.0\.1:\([0-9]*\) and the console opens on http:\/\/127\.0\.0\.1:\1\/Storews\/StoreSrv\.asmx$/\1/p')
[ -n "$port" ] && [ "$port" != 8080 ] || { echo "run.sh did not say where the simulator went"; status=1; }
echo "the console got: $(cat "$work/notes")"
[ "$(head -n 1 "$work/notes")" = "--url http://127.0.0.1:$port/Storews/StoreSrv.asmx" ] || { echo "the console was not opened with --url on the simulator"; status=1; }
code=$(sed -n 2p "$work/notes")
case $code in [1-5][0-9][0-9]) ;; *) echo "the simulator did not answer on its port (got '$code')"; status=1 ;; esac
if [ -n "$port" ] && (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
  sleep 1
  if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then echo "the simulator still runs after the console ended"; status=1; fi
fi
exit $status
