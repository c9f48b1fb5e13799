#!/usr/bin/env bash
# The long chaos campaign: the real app and the newest pinned sing-box core, killed at random
# moments of its operations, for many cycles (default 200), in a network namespace of its own.
# Prints each cycle with its seed, then the table (cycles and faults per operation and victim,
# faults by kind). A fault names its seed: LODESTEL_CHAOS_SEED=<seed> LODESTEL_CHAOS_CYCLES=1
# plays that cycle's choices again.
#   scripts/chaos.sh [cycles] [build dir]     (build dir default: build/debug; a test-hooks build)
#   LODESTEL_CHAOS_SEED   the first cycle's seed (default: from the clock)
#   LODESTEL_CHAOS_TABLE  a file the table is appended to as well
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cycles=${1:-200}
build=${2:-$root/build/debug}
version=$("$root/scripts/singbox-core.sh" --pinned | tail -n 1)
core=$("$root/scripts/singbox-core.sh" "$version" | tail -n 1)
[ -f "$build/CMakeCache.txt" ] || cmake --preset debug >/dev/null
cmake --build "$build" --target chaos_test
exe="$build/bin/chaos_test"
[ -x "$exe" ] || { echo "chaos.sh: no $exe (a desktop build with test hooks is needed)" >&2; exit 2; }
export LODESTEL_REAL_CORE="$core" LODESTEL_REAL_CORE_VERSION="$version" LODESTEL_REQUIRE_NETNS=1
export LODESTEL_CHAOS_CYCLES="$cycles"
export LSAN_OPTIONS="suppressions=$root/tests/desktop/lsan.supp"
exec "$root/scripts/netns-run.sh" "$exe"
