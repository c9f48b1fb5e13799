#!/usr/bin/env bash
# Builds the installable Debian package: an optimised build of the app alone (no tests or
# benchmarks), then CPack. Prints the package's path.
# Install it with: sudo apt install ./build/package/lodestel_<version>_<arch>.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
[ -f build/package/CMakeCache.txt ] || cmake --preset package >/dev/null
cmake --build --preset package --target lodestel lodestel_package_docs
(cd build/package && cpack >/dev/null)
ls "$root"/build/package/lodestel_*.deb
