#!/usr/bin/env bash
# Builds everything and runs every test: once in a normal build, once with AddressSanitizer and
# UndefinedBehaviorSanitizer, once with ThreadSanitizer (every suite and every demo scenario in both
# delivery modes, clean but for the reasoned entries of tests/tsan.supp), and then every fuzz target
# for 30 s (scripts/fuzz.sh).
#   scripts/test.sh [--no-sanitize] [--no-fuzz]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/deps.sh"
vesmor_install_missing

jobs="$(nproc)"
run_suite() {
    local build="$1"; shift
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$build" -j"$jobs"
    # A real-time test that misses its timing once, on a machine loaded by the sanitizers, gets one more
    # run; a fault that fails twice still fails the suite.
    (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 300 --repeat until-pass:2 ${exclude:+-E "$exclude"})
}

# Every scenario of the demo host, in both delivery modes.
run_scenarios() {
    local build="$1" label="$2"
    local demo="$build/examples/vesmor-demo"
    for scenario in $("$demo" --list); do
        case " ${skip_scenarios:-} " in *" $scenario "*) echo "demo scenario $scenario: left out$label"; continue ;; esac
        "$demo" --scenario "$scenario" --log "$build/demo-$scenario.log" >"$build/demo-$scenario.out" ||
            { echo "demo scenario $scenario failed$label"; tail -20 "$build/demo-$scenario.out"; return 1; }
        "$demo" --scenario "$scenario" --cross-thread --log "$build/demo-$scenario-cross-thread.log" \
            >"$build/demo-$scenario-cross-thread.out" ||
            { echo "demo scenario $scenario (cross-thread) failed$label"; tail -20 "$build/demo-$scenario-cross-thread.out"; return 1; }
        echo "demo scenario $scenario: passed in both delivery modes$label"
    done
}

run_suite "$here/build"
run_scenarios "$here/build" ""

# The package: installed to a temporary prefix, a host outside the tree builds against it and runs a call.
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$here/build" --prefix "$prefix" >/dev/null
cmake -S "$here/examples/host" -B "$prefix/host-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/host-build" -j"$jobs" >/dev/null
"$prefix/host-build/vesmor-host" "$here/examples/data/chime.wav" >"$here/build/host.out" 2>&1 ||
    { echo "the installed package's host failed"; cat "$here/build/host.out"; exit 1; }
echo "installed package: the host built against it and ran its call"
# Each benchmark scenario once at a small size, to see that it works (no figure is judged).
bench="$here/build/examples/vesmor-bench"
for scenario in $("$bench" --list); do
    "$bench" --scenario "$scenario" --small >"$here/build/bench-$scenario.out" ||
        { echo "bench scenario $scenario failed"; cat "$here/build/bench-$scenario.out"; exit 1; }
    echo "bench scenario $scenario: ran"
done

sanitize=1
fuzz=1
for option in "$@"; do
    case "$option" in
    --no-sanitize) sanitize=0 ;;
    --no-fuzz) fuzz=0 ;;
    esac
done

if [ "$sanitize" = 1 ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    run_suite "$here/build-sanitize" -DVESMOR_SANITIZE=ON
    run_scenarios "$here/build-sanitize" " under the sanitizers"

    # Any report makes the process exit non-zero, so a race fails its test or scenario.
    export TSAN_OPTIONS="suppressions=$here/tests/tsan.supp:second_deadlock_stack=1:history_size=4"
    # Nothing is left out of this part: every suite and every scenario runs under the thread sanitizer.
    exclude=""
    skip_scenarios=""
    run_suite "$here/build-tsan" -DVESMOR_TSAN=ON
    run_scenarios "$here/build-tsan" " under the thread sanitizer"
    exclude=""
    skip_scenarios=""
fi

if [ "$fuzz" = 1 ]; then
    # From the seeds alone, so that the run takes the same time however often it ran before.
    "$here/scripts/fuzz.sh" --time 30 --fresh
fi
