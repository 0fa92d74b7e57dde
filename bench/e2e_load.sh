#!/bin/sh
# The end-to-end load with timing: 32 test clients (each its own workspace)
# doing 50 rounds of sync, add, edit, exclusive edit and submit against one
# q9d in its default multi-process mode; prints commands per second and
# the p50/p99 command latency.
#
#   bench/e2e_load.sh [build-dir] [e2e_load options: -c clients -n rounds -l exclusive-files]
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
[ $# -gt 0 ] && shift
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target e2e_load q9d -j "${JOBS:-4}" >/dev/null
exec "$build/tests/e2e_load" -c 32 -n 50 -l 16 "$@"
