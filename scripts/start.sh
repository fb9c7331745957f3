#!/usr/bin/env bash
# Installs what is missing, builds the programs (optimised, without the
# tests and benchmark helpers), and runs the server program in the
# foreground (Ctrl-C or SIGTERM stops it). Arguments go to LvFTPSrv.
#   PELLOM_BUILD_DIR  build folder (default build)
#   PELLOM_JOBS       parallel compile jobs (default: the cores this process may use)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages build
build=${PELLOM_BUILD_DIR:-build}
jobs=${PELLOM_JOBS:-$(nproc)}
case "$jobs" in
  '' | *[!0-9]* | 0) echo "start.sh: PELLOM_JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;;
esac
if [ -f "$build/CMakeCache.txt" ]; then
  # A folder that scripts/test.sh set up keeps its tests; only the programs are built here.
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
else
  # The tests need more packages (scripts/test.sh turns them on).
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOM_TESTS=OFF -DPELLOM_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j"$jobs" --target pellom_programs
settings=${PELLOM_WINDIR:-}
if [ -z "$settings" ]; then
  if [[ "${XDG_CONFIG_HOME:-}" == /* ]]; then settings=$XDG_CONFIG_HOME/pellom; else settings=$HOME/.config/pellom; fi
fi
echo "Starting $build/bin/LvFTPSrv in the foreground (settings: $settings/PellomProfiles.dat); Ctrl-C stops it."
exec "$build/bin/LvFTPSrv" "$@"
