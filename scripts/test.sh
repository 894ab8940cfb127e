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

# Each flavour builds only what it runs: the test executables and the
# programs the tests start (the sync service is built by its service script).
# Benchmarks are built by `scripts/build.sh release`, never here.
scripts/build.sh release kestrune_tests
# The Debian packages (about a minute), so that the test of the installed
# program has a package to unpack.
scripts/package.sh
(cd build/release && ctest --output-on-failure -j "$jobs")

scripts/build.sh asan kestrune_tests
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest --output-on-failure -j "$jobs" -LE no-asan)

# ThreadSanitizer runs the concurrency tests only.
scripts/build.sh tsan kestrune_tests_concurrency
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1"
(cd build/tsan && ctest --output-on-failure -j "$jobs" -L concurrency)
