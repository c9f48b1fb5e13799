#!/usr/bin/env bash
# Runs the Windows cross build's test suites under Wine in a throw-away prefix, made once per
# run and removed at the end. Usage: scripts/wine-tests.sh <windows-cross build dir> [ctest args]
set -euo pipefail
build=${1:?usage: wine-tests.sh <windows-cross build dir> [ctest args]}

# The suites take the product's fixed ports. In a network namespace of their own (loopback only,
# all they use) they meet neither the Linux suites running beside them nor what they leave
# behind: the Windows double's connections linger in TIME_WAIT without SO_REUSEADDR, and Linux
# then refuses the Linux double its bind on those ports for a minute. Without the privilege for
# a namespace the run goes on in the machine's own network.
if [ -z "${LODESTEL_WINE_NETNS:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
  unshare -n true 2>/dev/null; then
  export LODESTEL_WINE_NETNS=1
  exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
shift

wine64=$(command -v wine64 || true)
[ -z "$wine64" ] && [ -x /usr/lib/wine/wine64 ] && wine64=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -z "$wineserver" ] && [ -x /usr/lib/wine/wineserver ] && wineserver=/usr/lib/wine/wineserver
if [ -z "$wine64" ] || [ -z "$wineserver" ]; then
  echo "wine-tests: wine64 is not installed (Debian package wine64)" >&2
  exit 1
fi

prefix=$(mktemp -d "${TMPDIR:-/tmp}/lodestel-wine.XXXXXX")
cleanup() {
  # Ends this prefix's wineserver and everything still running in the prefix, nothing else.
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  WINEPREFIX="$prefix" "$wineserver" -w 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko download prompts, no desktop window: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# Windows, the notification area and the shell's tests need a desktop: a private X server for
# this run (the other suites do not mind it).
xvfb_pid=
if command -v Xvfb >/dev/null; then
  mkfifo "$prefix/display"
  Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp 9>"$prefix/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  # Xvfb writes its display number once it accepts clients.
  read -r display_number <"$prefix/display"
  export DISPLAY=":$display_number"
fi
# Proxy variables of the host would reach WinInet inside the prefix.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY

# The prefix's server stays up between the test programs instead of restarting for each one.
"$wineserver" -p
"$wine64" wineboot --init >/dev/null 2>&1
# Go programs (the real sing-box.exe) need bcryptprimitives.dll at start, which Debian 12's Wine
# lacks: our stand-in (tools/wineshim) goes into the prefix.
root=$(cd "$(dirname "$0")/.." && pwd)
if command -v x86_64-w64-mingw32-gcc >/dev/null; then
  x86_64-w64-mingw32-gcc -O2 -shared -o "$prefix/drive_c/windows/system32/bcryptprimitives.dll" \
    "$root/tools/wineshim/bcryptprimitives.c" -ladvapi32
fi

ctest --test-dir "$build" --output-on-failure -j2 "$@"
