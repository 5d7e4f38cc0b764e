#!/usr/bin/env bash
# Installs what is missing, builds and runs every test; ends with CTest's summary.
# Every test has its own time limit (tests/CMakeLists.txt), so CTest is given none.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh
cd "${VIREO_BUILD_DIR:-build}"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
ctest --output-on-failure -j "${VIREO_TEST_JOBS:-$(nproc)}"
