#!/usr/bin/env bash
# Builds the Debian package from an existing build tree and checks it the way a distribution
# would: the relationships a minimal system needs, lintian (no errors, no warnings), the desktop
# entry, the AppStream metainfo, the manual page, the installed layout, then runs the installed
# executable from the unpacked package (--help and a usage error, and the desktop tests'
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
recommends=$(dpkg-deb -f "$deb" Recommends)
[ "$(dpkg-deb -f "$deb" Version)" = "3.5.3" ] || fail "version is not 3.5.3"
# Whether a comma-separated relationship field names a package (with or without a version).
names() { tr ',' '\n' <<<"$1" | sed 's/(.*//; s/^ *//; s/ *$//' | grep -qx "$2"; }
# Found by dpkg-shlibdeps from the executable's own libraries, and what it reads without linking:
# the system's certificate store (libcurl only recommends it, so a minimal system has none).
for pkg in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libssl3 libzip4 ca-certificates; do
  names "$depends" "$pkg" || fail "Depends lacks $pkg: $depends"
done
# Read at run time where present: the GNOME proxy schemas and their store, emoji that are not
# boxes, and xdg-open for the pages' links.
for pkg in gsettings-desktop-schemas dconf-gsettings-backend fonts-noto-color-emoji xdg-utils; do
  names "$recommends" "$pkg" || fail "Recommends lacks $pkg: $recommends"
done

step "lintian"
# Errors and warnings fail the check; informational tags are shown.
lintian --fail-on error,warning --no-tag-display-limit "$deb" ||
  fail "lintian reported errors or warnings"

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
  usr/share/man/man1/lodestel.1.gz
  usr/libexec/lodestel/lodestel-helper
  usr/share/dbus-1/system.d/com.lodestel.Helper1.conf
  usr/share/dbus-1/system-services/com.lodestel.Helper1.service
  usr/share/polkit-1/actions/com.lodestel.helper.policy
  usr/lib/systemd/system/lodestel-helper.service
  usr/lib/NetworkManager/conf.d/90-lodestel-unmanaged.conf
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

step "TUN helper files"
helper=/usr/libexec/lodestel/lodestel-helper
[ -x "$root$helper" ] || fail "the helper is not executable"
act="$root/usr/share/dbus-1/system-services/com.lodestel.Helper1.service"
unit="$root/usr/lib/systemd/system/lodestel-helper.service"
[ "$(sed -n 's/^Exec=//p' "$act")" = "$helper" ] || fail "bus activation does not start $helper"
[ "$(sed -n 's/^SystemdService=//p' "$act")" = "lodestel-helper.service" ] || fail "bus activation names no unit"
[ "$(sed -n 's/^ExecStart=//p' "$unit")" = "$helper" ] || fail "the unit does not start $helper"
[ "$(sed -n 's/^BusName=//p' "$unit")" = "com.lodestel.Helper1" ] || fail "the unit's bus name"
# Only root may own the helper's name.
buspol="$root/usr/share/dbus-1/system.d/com.lodestel.Helper1.conf"
sed -n '/<policy user="root">/,/<\/policy>/p' "$buspol" | grep -q 'allow own="com.lodestel.Helper1"' ||
  fail "bus policy: root cannot own the helper's name"
if sed -n '/<policy context="default">/,/<\/policy>/p' "$buspol" | grep -q 'own='; then
  fail "bus policy lets other users own the helper's name"
fi
"$root$helper" --help >/dev/null || fail "helper --help failed"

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

step "manual page"
man_page="$root/usr/share/man/man1/lodestel.1.gz"
# Rendered as man does for a reader, with groff's warnings on: none may come.
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$man_page" >"$work/man.txt" 2>"$work/man.err" ||
  fail "man could not render the page: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "the manual page renders with warnings: $(cat "$work/man.err")"
for want in -minimized -ui-smoke ZELQ_RUNTIME_DIR XDG_DATA_HOME settings.json ca-certificates.crt; do
  grep -q -- "$want" "$work/man.txt" || fail "the manual page does not mention $want"
done

step "installed executable: --help and a usage error"
# Asked for, the usage goes to standard output with status 0; after a bad flag it goes to
# standard error with the error, and the status is 2.
status=0
"$root/usr/bin/lodestel" --help >"$work/help.out" 2>"$work/help.err" || status=$?
[ "$status" -eq 0 ] || fail "--help exited with $status"
[ ! -s "$work/help.err" ] || fail "--help wrote to standard error: $(cat "$work/help.err")"
help=$(cat "$work/help.out")
[[ "$help" == *"-ui-smoke"* && "$help" == *"-minimized"* ]] || fail "unexpected --help output: $help"
status=0
"$root/usr/bin/lodestel" --no-such-flag >"$work/bad.out" 2>"$work/bad.err" || status=$?
[ "$status" -eq 2 ] || fail "a bad flag exited with $status"
[ ! -s "$work/bad.out" ] || fail "a bad flag wrote to standard output: $(cat "$work/bad.out")"
grep -q "flag provided but not defined: -no-such-flag" "$work/bad.err" &&
  grep -q -- "-minimized" "$work/bad.err" || fail "unexpected usage error: $(cat "$work/bad.err")"

step "installed executable: simulation start under Xvfb"
LODESTEL_APP_UNDER_TEST="$root/usr/bin/lodestel" "$app_test" \
  --gtest_filter='AppProcessTest.StartsInSimulationPaintsAndHidesOnCloseThenQuits:AppProcessTest.BadStartsEndWithoutCreatingAnything'

echo "package OK: $(basename "$deb")"
