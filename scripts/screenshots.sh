#!/usr/bin/env bash
# Makes the README's pictures (docs/images/*.png) from the programs of the
# build and the simulator, under a virtual display, so they show what the
# programs show today. Run it from anywhere after a build:
#   scripts/screenshots.sh            # programs from build/bin
#   QORTEST_BIN=DIR scripts/screenshots.sh
# Needs Xvfb, xdotool and ImageMagick (import, convert); the load report's
# picture also needs Chromium (headless), and is skipped, with a message,
# without it. Settings and history go to a scratch folder, never your own.
# There is no window manager on the virtual display: windows sit where they
# open, and the clicks below are at places within them.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
bin=$(cd "${QORTEST_BIN:-build/bin}" && pwd)
out=$top/docs/images
for tool in Xvfb xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "screenshots.sh: $tool is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }
done
for program in QorTest qor-run qor-store-sim; do
  [ -x "$bin/$program" ] || { echo "screenshots.sh: $bin/$program is missing: build first" >&2; exit 1; }
done
mkdir -p "$out"

work=$(mktemp -d)
xvfb_pid="" sim_pid="" console_pid=""
cleanup() {
  for pid in $console_pid $sim_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The display: Xvfb picks a free number and tells it on a descriptor.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "screenshots.sh: Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"

# The simulator on a free port, with the drills the examples use.
export no_proxy="localhost,127.0.0.1" NO_PROXY="localhost,127.0.0.1"
"$bin/qor-store-sim" --listen 127.0.0.1:0 --quiet --fail eBizPeek=fault --fail eBizCount=500 2>"$work/sim.log" &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/sim.log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "screenshots.sh: the simulator did not start:" >&2; cat "$work/sim.log" >&2; exit 1; }
url="http://127.0.0.1:$port/Storews/StoreSrv.asmx"

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export QORTEST_HISTORY=$work/history.sqlite XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# window NAME: the id of the window titled NAME (waits up to 10 s).
window() {
  local id=""
  for _ in $(seq 1 100); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | tail -n 1) && [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "screenshots.sh: no window \"$1\" opened" >&2; exit 1; }
  echo "$id"
}
# at ID DX DY: click at DX,DY within window ID.
at() {
  local X Y WIDTH HEIGHT WINDOW SCREEN
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove $((X + $2)) $((Y + $3)) click 1
}
# shot ID FILE [HEIGHT]: the window ID, cut from the screen (HEIGHT: its top part only).
shot() {
  local X Y WIDTH HEIGHT WINDOW SCREEN
  eval "$(xdotool getwindowgeometry --shell "$1")"
  import -window root "$work/screen.png"
  convert "$work/screen.png" -crop "${WIDTH}x${3:-$HEIGHT}+$X+$Y" +repage -strip "$out/$2"
  echo "screenshots.sh: $out/$2"
}
# choose ID NAME: pick the function NAME in the form's function box.
choose() {
  at "$1" 148 50; sleep 0.5
  xdotool type --delay 30 "$2"; xdotool key Return; sleep 0.5
}

# 1. The console: log in, find the patients called Smith, open the outline.
"$bin/QorTest" --url "$url" >"$work/console.log" 2>&1 &
console_pid=$!
form=$(window "QOR Store Testing")
sleep 1
at "$form" 424 78; xdotool type --delay 20 demo
at "$form" 548 78; xdotool type --delay 20 demo
xdotool key Return; sleep 1.5
choose "$form" FindPatient
at "$form" 540 86; xdotool click 1; sleep 0.3   # the surname cell, edited
xdotool type --delay 30 Smith; xdotool key Return; sleep 0.2
xdotool key ctrl+Return; sleep 1.5
at "$form" 55 193; sleep 0.2; xdotool key asterisk; sleep 0.5   # the outline, opened whole
shot "$form" console.png

# 2. The history with a filter: two calls the drills refuse, then Failures only.
choose "$form" eBizPeek; xdotool key ctrl+Return; sleep 1
choose "$form" eBizCount; xdotool key ctrl+Return; sleep 1
choose "$form" InterfaceStatus; xdotool key ctrl+Return; sleep 1
at "$form" 400 150; xdotool key ctrl+h
history=$(window "History")
sleep 1
at "$history" 18 21; sleep 0.8      # Failures only
at "$history" 260 66; sleep 0.5     # the first row, with its request below
shot "$history" history.png
xdotool key Escape; sleep 0.3
xdotool windowunmap "$history" 2>/dev/null || true

# 3. The Scenarios window after a run with a failure.
cat >"$work/ward-checks.qor" <<'QOR'
# A smoke test of the ward's lookups; one expect is wrong on purpose.
scenario ward-lookups
call Login username=demo password=$env{QOR_PASSWORD}
  expect code = 0
  capture secret token = //token
call FindPatient surname=Smith as by-surname
  expect count //patient >= 1
  expect //surname = Smith
  capture pid = //patient[1]/patientid
call FindPatient patientid=$pid as by-id
  expect count //patient = 2
  expect //dateofbirth is date
call InterfaceStatus
  expect //status = running
call Logout always
  expect code = 0
QOR
xdotool windowraise "$form"; sleep 0.3
at "$form" 400 150; xdotool key ctrl+r
scenarios=$(window "Scenarios.*")
sleep 0.5
at "$scenarios" 50 21          # Open...
window "Open scenario" >/dev/null; sleep 0.5
xdotool type --delay 10 "$work/ward-checks.qor"; xdotool key Return; sleep 1
at "$scenarios" 308 21         # Run
for _ in $(seq 1 100); do
  [ -n "$(xdotool search --onlyvisible --name '^Scenarios - ward-checks.qor$' 2>/dev/null)" ] && break; sleep 0.1
done
sleep 3
at "$scenarios" 150 106; sleep 0.5   # the failed step
shot "$scenarios" scenarios.png 440

# 4. A load report's plots, drawn by headless Chromium.
chromium=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$chromium" ]; then
  echo "screenshots.sh: Chromium is not installed: load-report.png not made" >&2
else
  (cd "$top" && QOR_PASSWORD=demo "$bin/qor-run" --url "$url" --load --users 8 --duration 6s \
     --report-html "$work/load.html" examples/patient-lookup-load.qor >"$work/load.log" 2>&1) || {
    echo "screenshots.sh: the load run failed:" >&2; cat "$work/load.log" >&2; exit 1; }
  "$chromium" --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$work/chromium" \
    --window-size=1000,1400 --screenshot="$work/load.png" "file://$work/load.html" >"$work/chromium.log" 2>&1
  convert "$work/load.png" -trim +repage -strip "$out/load-report.png"
  echo "screenshots.sh: $out/load-report.png"
fi
