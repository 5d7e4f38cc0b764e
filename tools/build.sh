#!/usr/bin/env bash
# Configures and builds Vireo into build/ (or $VIREO_BUILD_DIR); $VIREO_TARGETS (space separated)
# builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VIREO_BUILD_DIR:-build}
JOBS=${VIREO_JOBS:-$(nproc)}
LAUNCHER=()
# A compiler cache, when present, lets several checkouts share object files.
command -v ccache >/dev/null 2>&1 && LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Ninja, when present: with Make every build touches the QML type files again, so the QML
# compilers run again even when nothing changed. A build folder made with Make stays Make
# (CMake refuses to switch a folder's generator).
GENERATOR=()
if command -v ninja >/dev/null 2>&1 && ! grep -qs '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles' "$BUILD_DIR/CMakeCache.txt"; then
  GENERATOR=(-G Ninja)
fi
cmake -S . -B "$BUILD_DIR" "${GENERATOR[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}" "$@" >/dev/null
TARGETS=()
for t in ${VIREO_TARGETS:-}; do
  TARGETS+=(--target "$t")
done
cmake --build "$BUILD_DIR" -j "$JOBS" "${TARGETS[@]}"
