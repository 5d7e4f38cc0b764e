#!/usr/bin/env bash
# Installs what is missing, builds the app (not the tests, benchmarks or fuzzers) and launches Vireo.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
VIREO_TARGETS="vireo vireo-tagprobe" tools/build.sh
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): Vireo runs offscreen and shows no window." >&2
  export QT_QPA_PLATFORM=offscreen
fi
exec "${VIREO_BUILD_DIR:-build}/src/app/vireo"
