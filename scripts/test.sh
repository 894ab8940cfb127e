#!/usr/bin/env bash
# Installs what is missing, starts the test services, builds and runs every
# test: the normal build, then AddressSanitizer + UndefinedBehaviorSanitizer,
# then the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

services=()
cleanup() {
  for s in "${services[@]}"; do "$s" stop || true; done
}
trap cleanup EXIT
for s in scripts/services/*.sh; do
  [ -x "$s" ] || continue
  "$s" start
  services+=("$s")
done
# Each service leaves the variables the tests need in build/test-env.
if [ -d build/test-env ]; then
  for f in build/test-env/*.env; do [ -f "$f" ] && set -a && . "$f" && set +a; done
fi

jobs=${KESTRUNE_TEST_JOBS:-2}
scripts/build.sh release
(cd build/release && ctest --output-on-failure -j "$jobs")

scripts/build.sh asan
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest --output-on-failure -j "$jobs" -LE no-asan)

# ThreadSanitizer runs the concurrency tests only: build just those.
scripts/build.sh tsan kestrune_core
tsan_targets=$(cd build/tsan && ctest -N -L concurrency | sed -n 's/^ *Test *#[0-9]*: //p')
scripts/build.sh tsan $tsan_targets
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1"
(cd build/tsan && ctest --output-on-failure -j "$jobs" -L concurrency)
