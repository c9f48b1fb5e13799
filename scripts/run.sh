#!/usr/bin/env bash
# Builds and starts the app. Simulation mode (--ui-smoke) unless LODESTEL_REAL=1.
# Without a display it runs under xvfb-run when LODESTEL_XVFB=1, otherwise it says so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
[ -f "$root/build/release/CMakeCache.txt" ] || (cd "$root" && cmake --preset release >/dev/null)
"$root/scripts/build.sh" release lodestel
exe="$root/build/release/bin/lodestel"
args=()
[ "${LODESTEL_REAL:-0}" = "1" ] || args+=(--ui-smoke)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if [ "${LODESTEL_XVFB:-0}" = "1" ]; then
    exec xvfb-run -a "$exe" "${args[@]}" "$@"
  fi
  echo "lodestel: no display found (DISPLAY is empty). Run it in a desktop session, or set LODESTEL_XVFB=1 to run it under xvfb-run." >&2
  exit 1
fi
exec "$exe" "${args[@]}" "$@"
