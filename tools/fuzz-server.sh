#!/bin/sh
# Builds the server's request parser into a libFuzzer binary with clang and runs it for a
# bounded time. Usage: tools/fuzz-server.sh [seconds (default 60)] [extra libFuzzer flags...]
# A crashing input is copied into tests/server/fuzz-cases, which the server tests replay.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
out="$root/build-fuzz"
mkdir -p "$out/corpus" "$out/artifacts"

if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ not found: apt-get install -y clang libclang-rt-14-dev" >&2
    exit 2
fi

qt_flags=$(pkg-config --cflags Qt6Core Qt6Network)
qt_libs=$(pkg-config --libs Qt6Core Qt6Network)
clang++ -std=c++20 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" -I/usr/include/qcoro6 -I/usr/include/qcoro6/QCoro -I/usr/include/qcoro6/qcoro $qt_flags \
    "$root/fuzz/server/fuzz_request_parser.cpp" \
    "$root/src/server/HttpRequestParser.cpp" \
    "$root/src/server/HttpTypes.cpp" \
    "$root/src/server/CloudRelayProtocol.cpp" \
    $qt_libs -o "$out/fuzz_request_parser"

cp -n "$root"/fuzz/server/corpus/* "$out/corpus/" 2>/dev/null || true
status=0
"$out/fuzz_request_parser" -max_total_time="$seconds" -max_len=20000 -timeout=10 \
    -artifact_prefix="$out/artifacts/" "$@" "$out/corpus" || status=$?

found=0
for crash in "$out"/artifacts/crash-* "$out"/artifacts/timeout-* "$out"/artifacts/oom-*; do
    [ -e "$crash" ] || continue
    cp "$crash" "$root/tests/server/fuzz-cases/"
    echo "kept $(basename "$crash") in tests/server/fuzz-cases"
    found=1
done
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    echo "fuzzing found a problem (exit $status)" >&2
    exit 1
fi
echo "no crash in ${seconds}s"
