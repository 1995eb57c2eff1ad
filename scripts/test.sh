#!/usr/bin/env bash
# Bootstraps, builds and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
export QT_QPA_PLATFORM=offscreen
# Every test server is on loopback: a proxy set for the machine must not get in between.
export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}" NO_PROXY="127.0.0.1,localhost${NO_PROXY:+,$NO_PROXY}"
# The console's settings and history of the tests stay inside the build.
export XDG_CONFIG_HOME="$PWD/test-config" QORTEST_HISTORY="$PWD/test-history/history.sqlite"
ctest --output-on-failure --timeout 600 -j 2
