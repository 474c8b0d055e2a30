#!/usr/bin/env bash
# Builds the component and runs the demo host on the built-in virtual telephony service.
#   scripts/demo.sh [demo options, e.g. --log demo.log]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/deps.sh"
vesmor_install_missing

build="$here/build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESMOR_BUILD_TESTS=OFF >/dev/null
# The demo and what `cmake --install build` puts in place (the module, which the demo links, and linkwright).
cmake --build "$build" --target vesmor-demo linkwright -j"$(nproc)"
exec "$build/examples/vesmor-demo" "$@"
