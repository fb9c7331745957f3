#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server program in the
# foreground (Ctrl-C or SIGTERM stops it). Arguments go to LvFTPSrv.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages build
build=${PELLOM_BUILD_DIR:-build}
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" >/dev/null
else
  # The tests need more packages (scripts/test.sh turns them on).
  cmake -S . -B "$build" -G Ninja -DPELLOM_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)"
settings=${PELLOM_WINDIR:-}
if [ -z "$settings" ]; then
  if [[ "${XDG_CONFIG_HOME:-}" == /* ]]; then settings=$XDG_CONFIG_HOME/pellom; else settings=$HOME/.config/pellom; fi
fi
echo "Starting $build/bin/LvFTPSrv in the foreground (settings: $settings/PellomProfiles.dat); Ctrl-C stops it."
exec "$build/bin/LvFTPSrv" "$@"
