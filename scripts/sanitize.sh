#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ and runs the suite there: any report fails its test, so it
# fails the run. Run after scripts/test.sh (which bootstraps the machine).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
# -O1 and line tables only: the sanitized build takes less than twice the
# normal one and its reports still name file and line.
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DQOR_SANITIZE=ON -DQOR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-sanitize
cd build-sanitize
export QT_QPA_PLATFORM=offscreen
export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}" NO_PROXY="127.0.0.1,localhost${NO_PROXY:+,$NO_PROXY}"
export XDG_CONFIG_HOME="$PWD/test-config" QORTEST_HISTORY="$PWD/test-history/history.sqlite"
# Programs the tests start (qor-call, the simulator) are sanitized too and
# inherit these. allocator_may_return_null: a refused huge allocation is the
# program's to handle (it must say so), not the sanitizer's to end.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:allocator_may_return_null=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
# The package test rebuilds the package from the normal build; it has nothing
# to add here.
ctest --output-on-failure --timeout 900 -j 2 -LE package
