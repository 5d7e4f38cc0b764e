#!/bin/sh
# Load check of the local server: a real HTTP client (curl, 50 parallel connections) sends
# 1,000 requests to /health on 127.0.0.1; every answer must be 200 and no socket may stay open.
# Usage: tools/load-check-server.sh [build dir (default build-server)]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-server"}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j4 --target server_tests
QT_QPA_PLATFORM=offscreen "$build/tests/server/server_tests" --gtest_filter='LoadCheck.*'
