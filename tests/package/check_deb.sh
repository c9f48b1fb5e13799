#!/usr/bin/env bash
# Builds the Debian package from an existing build tree and checks it the way a distribution
# would: lintian (no errors), the desktop entry, the AppStream metainfo, the installed layout,
# then runs the installed executable from the unpacked package (--help, and the desktop tests'
# simulation start under Xvfb).
# Usage: check_deb.sh <build dir> <app_process_test executable>
set -euo pipefail
build=$(cd "$1" && pwd)
app_test=$2
app_id=com.lodestel.desktop

work=$(mktemp -d "${TMPDIR:-/tmp}/lodestel-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[ -f "${debs[0]}" ] || fail "no .deb produced"
deb=${debs[0]}
echo "$(basename "$deb"): $(du -h "$deb" | cut -f1)"

step "control fields"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends Section
depends=$(dpkg-deb -f "$deb" Depends)
[ "$(dpkg-deb -f "$deb" Version)" = "3.5.3" ] || fail "version is not 3.5.3"
# Found by dpkg-shlibdeps from the executable's own libraries.
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libssl3 libzip4; do
  [[ "$depends" == *"$lib "* || "$depends" == *"$lib," || "$depends" == *"$lib" ]] ||
    fail "Depends lacks $lib: $depends"
done

step "lintian"
# Errors fail the check; warnings are shown.
lintian --fail-on error --no-tag-display-limit "$deb" || fail "lintian reported errors"

step "layout"
root="$work/root"
dpkg-deb -x "$deb" "$root"
expect=(
  usr/bin/lodestel
  "usr/share/applications/$app_id.desktop"
  "usr/share/metainfo/$app_id.metainfo.xml"
  "usr/share/icons/hicolor/scalable/apps/$app_id.svg"
  usr/share/doc/lodestel/copyright
  usr/share/doc/lodestel/changelog.gz
)
for size in 16 22 24 32 48 64 128 256 512; do
  expect+=("usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done
for f in "${expect[@]}"; do [ -f "$root/$f" ] || fail "missing /$f"; done
for size in 16 22 24 32 48 64 128 256 512; do
  got=$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png")
  [ "$got" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $got"
done
[ -x "$root/usr/bin/lodestel" ] || fail "the executable is not executable"
if dpkg-deb -c "$deb" | awk '{print $2}' | grep -v '^root/root$' | grep -q .; then
  fail "files not owned by root"
fi

step "desktop entry and metainfo"
entry="$root/usr/share/applications/$app_id.desktop"
desktop-file-validate "$entry"
exec_cmd=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[ -x "$root/usr/bin/$exec_cmd" ] || fail "Exec=$exec_cmd is not the installed executable"
[ "$(sed -n 's/^Icon=//p' "$entry")" = "$app_id" ] || fail "Icon is not $app_id"
metainfo="$root/usr/share/metainfo/$app_id.metainfo.xml"
appstreamcli validate --no-net "$metainfo"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch $app_id.desktop"
grep -q '<release version="3.5.3"' "$metainfo" || fail "no release 3.5.3 in the metainfo"

step "installed executable: --help"
help=$("$root/usr/bin/lodestel" --help 2>&1) || fail "--help exited with $?"
[[ "$help" == *"-ui-smoke"* && "$help" == *"-minimized"* ]] || fail "unexpected --help output: $help"

step "installed executable: simulation start under Xvfb"
LODESTEL_APP_UNDER_TEST="$root/usr/bin/lodestel" "$app_test" \
  --gtest_filter='AppProcessTest.StartsInSimulationPaintsAndHidesOnCloseThenQuits:AppProcessTest.BadStartsEndWithoutCreatingAnything'

echo "package OK: $(basename "$deb")"
