#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests and the
# integration tests that drive the real programs with real clients.
#   PELLOM_BUILD_DIR  build folder (default build)
#   PELLOM_JOBS       parallel compile jobs and tests (default: the cores this process may use)
#   PELLOM_SANITIZE   ON builds with AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages build test
# The second local user some tests act as (mallory, uid 1001).
. scripts/test-users.sh
ensure_test_users
# The browser test's driver (playwright-core, pinned by package-lock.json).
# Without the npm registry the browser test reports itself skipped.
if ! (cd tests/chromium && npm ci --no-audit --no-fund --loglevel=error); then
  echo "npm ci failed: the browser test will be skipped" >&2
fi
build=${PELLOM_BUILD_DIR:-build}
sanitize=${PELLOM_SANITIZE:-OFF}
jobs=${PELLOM_JOBS:-$(nproc)}
case "$jobs" in
  '' | *[!0-9]* | 0) echo "test.sh: PELLOM_JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;;
esac
cmake -S . -B "$build" -G Ninja -DPELLOM_TESTS=ON -DPELLOM_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j"$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j"$jobs" --timeout 900
