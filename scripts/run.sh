#!/usr/bin/env bash
# Installs what is missing, builds Kestrune, installs it into its portable
# folder (default ~/Kestrune, override with KESTRUNE_HOME) and starts it there.
# The program keeps profiles, icons, scripts and history beside itself, so the
# folder survives rebuilds and `rm -rf build`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release kestrune kestrune-sync-service
target=${KESTRUNE_HOME:-$HOME/Kestrune}
mkdir -p "$target"
install -m 755 build/release/kestrune "$target/kestrune"
install -m 755 build/release/kestrune-sync-service "$target/kestrune-sync-service"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<MSG
Kestrune is built and installed in $target, but there is no display here.
Start it under a virtual display:   xvfb-run -a -s '-screen 0 1600x1000x24' scripts/run.sh
or without any window system:       QT_QPA_PLATFORM=offscreen scripts/run.sh
MSG
  exit 1
fi
exec "$target/kestrune" "$@"
