#!/usr/bin/env bash
# Builds everything and runs every test: once in a normal build, once with AddressSanitizer and
# UndefinedBehaviorSanitizer.
#   scripts/test.sh [--no-sanitize]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/deps.sh"
vesmor_install_missing

jobs="$(nproc)"
run_suite() {
    local build="$1"; shift
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$build" -j"$jobs"
    (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 300)
}

run_suite "$here/build"
# The demo's own scenario is part of the run, in both delivery modes.
"$here/build/examples/vesmor-demo" --log "$here/build/demo.log" >/dev/null
"$here/build/examples/vesmor-demo" --cross-thread --log "$here/build/demo-cross-thread.log" >/dev/null
echo "demo scenario: passed in both delivery modes"

if [ "${1:-}" != "--no-sanitize" ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    run_suite "$here/build-sanitize" -DVESMOR_SANITIZE=ON
    "$here/build-sanitize/examples/vesmor-demo" --log "$here/build-sanitize/demo.log" >/dev/null
    "$here/build-sanitize/examples/vesmor-demo" --cross-thread --log "$here/build-sanitize/demo-cross-thread.log" >/dev/null
    echo "demo scenario under the sanitizers: passed in both delivery modes"
fi
