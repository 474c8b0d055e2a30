#!/usr/bin/env bash
# Builds everything and runs every test: in a normal build, in one with AddressSanitizer and
# UndefinedBehaviorSanitizer and in one with ThreadSanitizer (every suite and every demo scenario in
# both delivery modes, clean but for the reasoned entries of tests/tsan.supp), then every fuzz target
# for 30 s (scripts/fuzz.sh).
#   scripts/test.sh [--no-sanitize] [--no-fuzz]
# The three builds are made one after the other; their suites and scenarios then run side by side, so
# that the machine is loaded as it is in use. Each stage's output goes to <build>/test-run.out and is
# printed when the stage ends.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/deps.sh"
vesmor_install_missing

sanitize=1
fuzz=1
for option in "$@"; do
    case "$option" in
    --no-sanitize) sanitize=0 ;;
    --no-fuzz) fuzz=0 ;;
    *) echo "unknown option $option"; exit 2 ;;
    esac
done

jobs="$(nproc)"
started=$SECONDS
stamp() { printf '[%4d s] %s\n' $((SECONDS - started)) "$*"; }

# Every option the run relies on is set here, whatever an earlier configure (scripts/demo.sh turns the
# tests off) left in the cache.
build_tree() {
    local build="$1" sanitizers="$2" tsan="$3"
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESMOR_BUILD_TESTS=ON \
        -DVESMOR_SANITIZE="$sanitizers" -DVESMOR_TSAN="$tsan" -DVESMOR_FUZZ=OFF >/dev/null
    cmake --build "$build" -j"$jobs"
}

run_suite() {
    local build="$1"
    # A build whose suites hold no test fails: "No tests were found" is not a pass.
    (cd "$build" && ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 300 --repeat until-pass:2)
}

# Every scenario of the demo host, in both delivery modes, each in a working folder of its own (the
# scenarios leave their recordings and logs in the working folder).
run_scenarios() {
    local build="$1" label="$2"
    local demo="$build/examples/vesmor-demo" work="$build/scenarios"
    rm -rf "$work"
    for scenario in $("$demo" --list); do
        for mode in "" --cross-thread; do
            local name="$scenario${mode:+-cross-thread}"
            mkdir -p "$work/$name"
            (cd "$work/$name" && "$demo" --scenario "$scenario" $mode --log "demo.log" >"demo.out" 2>&1) ||
                { echo "demo scenario $scenario${mode:+ (cross-thread)} failed$label"; tail -20 "$work/$name/demo.out"; return 1; }
        done
        echo "demo scenario $scenario: passed in both delivery modes$label"
    done
}

# One build's suites and scenarios, its output kept in a file of the build.
run_stage() {
    local build="$1" label="$2"
    { run_suite "$build" && run_scenarios "$build" "$label"; } >"$build/test-run.out" 2>&1
}

# The package as the README's install section has a newcomer take it: installed from build/ (what the
# demo command builds is enough) to a temporary prefix, the outside host examples/host built by CMake
# and by pkg-config (PKG_CONFIG_PATH=<prefix>/lib/pkgconfig), each as C++17 and as C++20, and each run
# in a working folder of its own, where it must leave its log Vesmor_log.txt and write nothing to
# standard error; with VESMOR_DEBUG_STDERR=1 standard error shows the log's entries. The headers stop a
# C++14 host with "Vesmor needs C++17 or newer".
run_package() {
    local prefix work out std kind
    prefix="$(mktemp -d)"
    work="$here/build/package-hosts"
    out="$here/build/host.out"
    rm -rf "$work"
    mkdir -p "$work"
    # Says what failed with the last step's output; the caller returns 1.
    fail() {
        echo "the installed package: $*"
        if [ -f "$out" ]; then cat "$out"; fi
        rm -rf "$prefix"
    }
    cmake --install "$here/build" --prefix "$prefix" >"$out" 2>&1 || { fail "cmake --install failed"; return 1; }
    export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
    pkg-config --exists vesmor || { fail "pkg-config does not find vesmor in $PKG_CONFIG_PATH"; return 1; }
    case " $(pkg-config --cflags vesmor) " in *" -std="*) fail "pkg-config's flags choose a standard"; return 1 ;; esac
    for std in 17 20; do
        cmake -S "$here/examples/host" -B "$work/cmake-$std" -DCMAKE_PREFIX_PATH="$prefix" \
            -DCMAKE_CXX_STANDARD="$std" >"$out" 2>&1 && cmake --build "$work/cmake-$std" -j"$jobs" >"$out" 2>&1 ||
            { fail "the CMake host did not build as C++$std"; return 1; }
        mkdir -p "$work/pkg-$std"
        # shellcheck disable=SC2046  # pkg-config's flags are words
        "${CXX:-g++}" -std=c++"$std" "$here/examples/host/host.cpp" $(pkg-config --cflags --libs vesmor) \
            -o "$work/pkg-$std/vesmor-host" >"$out" 2>&1 || { fail "the pkg-config host did not build as C++$std"; return 1; }
    done
    for host in cmake-17 cmake-20 pkg-17 pkg-20; do
        mkdir -p "$work/$host/run"
        (cd "$work/$host/run" && "$work/$host/vesmor-host" "$here/examples/data/chime.wav" >"$out" 2>"$work/$host/run/stderr") ||
            { fail "the $host host failed"; return 1; }
        [ -s "$work/$host/run/Vesmor_log.txt" ] || { fail "the $host host left no Vesmor_log.txt in its working folder"; return 1; }
        [ ! -s "$work/$host/run/stderr" ] || { cat "$work/$host/run/stderr" >>"$out"; fail "the $host host's standard error is not empty"; return 1; }
    done
    mkdir -p "$work/stderr-run"
    (cd "$work/stderr-run" && VESMOR_DEBUG_STDERR=1 "$work/pkg-20/vesmor-host" >/dev/null 2>"$out") ||
        { fail "the host failed with VESMOR_DEBUG_STDERR=1"; return 1; }
    grep -q "initialize successfully" "$out" || { fail "VESMOR_DEBUG_STDERR=1 did not show the log's entries"; return 1; }
    if "${CXX:-g++}" -std=c++14 -fsyntax-only "$here/examples/host/host.cpp" $(pkg-config --cflags vesmor) >"$out" 2>&1; then
        fail "the headers compiled as C++14"; return 1
    fi
    grep -q "Vesmor needs C++17 or newer" "$out" || { fail "a C++14 host is not told why"; return 1; }
    unset PKG_CONFIG_PATH
    rm -rf "$prefix"
    echo "installed package: the host built by CMake and by pkg-config as C++17 and C++20 ran its call"
}

# Each benchmark scenario once at a small size, to see that it works (no figure is judged).
run_bench() {
    local bench="$here/build/examples/vesmor-bench"
    for scenario in $("$bench" --list); do
        "$bench" --scenario "$scenario" --small >"$here/build/bench-$scenario.out" 2>&1 ||
            { echo "bench scenario $scenario failed"; cat "$here/build/bench-$scenario.out"; return 1; }
        echo "bench scenario $scenario: ran"
    done
}

stamp "normal build"
build_tree "$here/build" OFF OFF
stages=("$here/build")
labels=("")
if [ "$sanitize" = 1 ]; then
    stamp "AddressSanitizer and UndefinedBehaviorSanitizer build"
    build_tree "$here/build-sanitize" ON OFF
    stamp "ThreadSanitizer build"
    build_tree "$here/build-tsan" OFF ON
    stages+=("$here/build-sanitize" "$here/build-tsan")
    labels+=(" under the sanitizers" " under the thread sanitizer")
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Any report makes the process exit non-zero, so a race fails its test or scenario.
export TSAN_OPTIONS="suppressions=$here/tests/tsan.supp:second_deadlock_stack=1:history_size=4"

stamp "suites and scenarios of ${#stages[@]} build(s), side by side"
# The fuzz targets build meanwhile, at a lower priority than the tests.
fuzz_build=""
if [ "$fuzz" = 1 ]; then
    setsid nice -n 10 "$here/scripts/fuzz.sh" --build-only >"$here/build/fuzz-build.out" 2>&1 &
    fuzz_build=$!
    # A run that fails before the fuzz part takes the build down with it.
    trap '[ -n "$fuzz_build" ] && kill -- -"$fuzz_build" 2>/dev/null || true' EXIT
fi
pids=()
for i in "${!stages[@]}"; do
    run_stage "${stages[$i]}" "${labels[$i]}" &
    pids+=($!)
done
failed=0
for i in "${!stages[@]}"; do
    if wait "${pids[$i]}"; then
        grep -E '^(demo scenario|[0-9]+% tests passed|Total Test time)' "${stages[$i]}/test-run.out" || true
        stamp "${stages[$i]#"$here/"}: every suite and scenario passed"
    else
        failed=1
        cat "${stages[$i]}/test-run.out"
        stamp "${stages[$i]#"$here/"}: FAILED"
    fi
done
[ "$failed" = 0 ] || exit 1

stamp "installed package and benchmarks"
run_package
run_bench

if [ "$fuzz" = 1 ]; then
    wait "$fuzz_build" || { cat "$here/build/fuzz-build.out"; echo "the fuzz targets did not build"; exit 1; }
    fuzz_build=""
    stamp "fuzz targets"
    # From the seeds alone, so that the run takes the same time however often it ran before; every
    # target at once, each for its 30 s.
    VESMOR_FUZZ_JOBS="$(wc -l <"$here/build-fuzz/tests/fuzz/targets.txt")" "$here/scripts/fuzz.sh" --time 30 --fresh
fi
stamp "all passed"
