#!/usr/bin/env bash
# The one test command: installs what is missing, builds the pinned sing-box cores (once per
# machine), builds with ASan+UBSan and the Windows program, runs every test, then the concurrency
# suites (label tsan) once more under TSan, then every fuzz target for LODESTEL_FUZZ_SECONDS
# (default 20; 0 skips them) on its committed corpus (scripts/fuzz-campaign.sh --ci).
# Usage: scripts/test.sh [ctest args, e.g. -L routing]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
# The pinned sing-box cores of the realcore lane, Linux and Windows, built from the Go module
# once per machine into a cache outside the clone (needs Go on the PATH and the module proxy).
while read -r version; do
  "$root/scripts/singbox-core.sh" "$version" >/dev/null
  "$root/scripts/singbox-core.sh" "$version" --goos windows >/dev/null
done < <("$root/scripts/singbox-core.sh" --pinned)
# Configure every time: the lane registers the cores found in the cache.
cmake --preset asan >/dev/null
"$root/scripts/build.sh" asan
# The Windows program and its C libraries (not part of a plain build), for the Wine lane.
if cmake --build --preset asan --target help | grep -q '^lodestel_windows_cross:'; then
  cmake --build --preset asan --target lodestel_windows_cross
fi
ctest --preset asan -j2 "$@"
if [ $# -eq 0 ]; then
  # Only the suites labelled tsan are built and run again under TSan.
  [ -f build/tsan/CMakeCache.txt ] || cmake --preset tsan >/dev/null
  mapfile -t targets < <(ctest --preset tsan -L tsan -N | sed -n 's/^ *Test *#[0-9]*: \(.*\)$/\1/p')
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build --preset tsan --target "${targets[@]}"
    ctest --preset tsan -j2 -L tsan
  fi
  # Every fuzz target for a short while on its committed corpus (clang, libFuzzer, ASan+UBSan).
  fuzz_seconds=${LODESTEL_FUZZ_SECONDS:-20}
  if [ "$fuzz_seconds" -gt 0 ]; then
    "$root/scripts/fuzz-campaign.sh" --ci "$fuzz_seconds" --jobs 2
  fi
fi
