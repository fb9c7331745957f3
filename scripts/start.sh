#!/usr/bin/env bash
# Installs what is needed, builds, and starts the server program.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends build-essential cmake ninja-build ccache pkg-config \
    qt6-base-dev libzip-dev zlib1g-dev libpam0g-dev qt6-httpserver-dev qt6-websockets-dev googletest libgtest-dev libgmock-dev
fi
build=${PELLOM_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"$(nproc)"
if [ -x "$build/bin/LvFTPSrv" ]; then
  exec "$build/bin/LvFTPSrv" "$@"
else
  echo "Built into $build/bin (the server program is not part of this build yet)."
fi
