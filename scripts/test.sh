#!/usr/bin/env bash
# The one test command: installs what is missing, builds with ASan+UBSan, runs every test, then
# the thread-sanitised concurrency suites. Usage: scripts/test.sh [ctest args, e.g. -L routing]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" asan
ctest --preset asan -j2 "$@"
if [ $# -eq 0 ]; then
  # Concurrency-heavy suites once more under TSan.
  "$root/scripts/build.sh" tsan
  ctest --preset tsan -j2 -L tsan
fi
