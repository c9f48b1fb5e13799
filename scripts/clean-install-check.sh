#!/usr/bin/env bash
# What a new user of a minimal Debian 12 meets: the package installed with apt on a freshly
# bootstrapped system (debootstrap's default set, the required and important packages and nothing
# else), once with its recommendations and once without; then, in each, what it brought (the
# certificate store, an emoji font, xdg-open), whether every library resolves, the manual page,
# --help, and the installed program started in simulation mode under Xvfb as an ordinary user,
# with a screenshot of its window. Prints the findings and keeps the screenshots and logs.
# Takes several minutes, needs root and the Debian archive: it is no part of the tests.
# Usage: scripts/clean-install-check.sh <lodestel_*.deb> [scratch dir]
#   LODESTEL_DEBIAN_MIRROR  the archive to bootstrap from (default: the first one this machine's
#                           apt sources name)
# The bootstrapped base and the downloaded packages stay in the scratch dir for the next run.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <lodestel_*.deb> [scratch dir]" >&2; exit 2; }
deb=$(realpath "$1")
scratch=${2:-/var/tmp/lodestel-clean-install}
# Only the files that exist: a missing sources.list would fail the pipeline and end the script.
sources=()
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list; do
  if [ -f "$f" ]; then sources+=("$f"); fi
done
mirror=${LODESTEL_DEBIAN_MIRROR:-$([ ${#sources[@]} -eq 0 ] || cat "${sources[@]}" | sed -n \
  -e 's/^URIs: *\([^ ]*\).*/\1/p' -e 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' |
  grep -v security | head -n 1)}
[ -n "$mirror" ] || { echo "no Debian archive in the apt sources: set LODESTEL_DEBIAN_MIRROR" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (debootstrap, chroot, mounts)" >&2; exit 2; }
for tool in debootstrap Xvfb xwininfo import; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/deps.txt)" >&2; exit 2; }
done
[ -f "$deb" ] || { echo "no such package: $deb" >&2; exit 2; }

mkdir -p "$scratch/cache" "$scratch/out"
base="$scratch/base"
out="$scratch/out"
mounts=()
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
say() { echo "== $*"; }
finding() { echo "   $*" | tee -a "$out/findings.txt"; }

if [ ! -f "$base/etc/debian_version" ]; then
  say "debootstrap bookworm from $mirror (a few minutes)"
  rm -rf "$base"
  debootstrap --cache-dir="$scratch/cache" bookworm "$base" "$mirror" >"$out/debootstrap.log" 2>&1 ||
    { tail -20 "$out/debootstrap.log"; echo "debootstrap failed" >&2; exit 1; }
fi

# One display for both systems; each reaches it through its own bind of the socket folder.
display=:$((90 + RANDOM % 400))
Xvfb "$display" -nolisten tcp -screen 0 1280x800x24 >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!

bind() {  # <what> <where> [mount options...]
  mkdir -p "$2"
  mount "${@:3}" "$1" "$2"
  mounts+=("$2")
}

: >"$out/findings.txt"
for mode in recommends no-recommends; do
  root="$scratch/$mode"
  say "$mode: a fresh copy of the base system"
  rm -rf "$root"
  cp -a "$base" "$root"
  bind proc "$root/proc" -t proc
  bind sysfs "$root/sys" -t sysfs
  bind /dev "$root/dev" --bind
  bind /dev/pts "$root/dev/pts" --bind
  bind "$scratch/cache" "$root/var/cache/apt/archives" --bind
  cp "$deb" "$root/tmp/"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  before=$(chroot "$root" dpkg-query -W -f='${Package}\n' | wc -l)

  say "$mode: apt install ./$(basename "$deb")"
  flags=()
  [ "$mode" = no-recommends ] && flags+=(--no-install-recommends)
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >"$out/$mode-apt.log" 2>&1
  chroot "$root" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q "${flags[@]}" "/tmp/$(basename "$deb")" >>"$out/$mode-apt.log" 2>&1 ||
    { tail -20 "$out/$mode-apt.log"; echo "apt install failed ($mode)" >&2; exit 1; }
  after=$(chroot "$root" dpkg-query -W -f='${Package}\n' | wc -l)

  echo "-- $mode" >>"$out/findings.txt"
  finding "packages: $before before, $after after the install"
  installed() { chroot "$root" dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
  for pkg in ca-certificates fonts-noto-color-emoji xdg-utils gsettings-desktop-schemas \
    dconf-gsettings-backend; do
    if installed "$pkg"; then finding "$pkg: installed"; else finding "$pkg: NOT installed"; fi
  done
  store="$root/etc/ssl/certs/ca-certificates.crt"
  if [ -s "$store" ]; then
    finding "certificate store: $(grep -c 'BEGIN CERTIFICATE' "$store") certificates"
  else
    finding "certificate store: MISSING (/etc/ssl/certs/ca-certificates.crt)"
  fi
  # A font with the shield (U+1F6E1) and the Czech flag's letters (U+1F1E8) the first screen shows.
  emoji=$(chroot "$root" fc-list ':charset=1f6e1 1f1e8' family 2>/dev/null | sort -u | paste -sd';' -)
  finding "fonts with the first screen's emoji: ${emoji:-none}"
  opener=$(chroot "$root" sh -c 'command -v xdg-open' || true)
  finding "xdg-open: ${opener:-absent}"
  missing=$(chroot "$root" sh -c 'for f in /usr/bin/lodestel \
      /usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess \
      /usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitNetworkProcess; do
    ldd "$f" | grep "not found" | sed "s|^|$f: |"; done' || true)
  finding "unresolved libraries: ${missing:-none}"
  # man-db is not part of the minimal system: the page is looked for where man would find it.
  if [ -f "$root/usr/share/man/man1/lodestel.1.gz" ]; then
    reader=$(chroot "$root" sh -c 'command -v man' || true)
    finding "manual page: /usr/share/man/man1/lodestel.1.gz (man: ${reader:-not installed})"
  else
    finding "manual page: MISSING"
  fi
  status=0
  chroot "$root" /usr/bin/lodestel --help >"$out/$mode-help.txt" 2>&1 || status=$?
  finding "lodestel --help: status $status, $(wc -l <"$out/$mode-help.txt") lines"

  say "$mode: the installed program under Xvfb as a new user"
  chroot "$root" useradd -m -s /bin/sh newuser
  bind /tmp/.X11-unix "$root/tmp/.X11-unix" --bind
  bind tmpfs "$root/run/user/1000" -t tmpfs -o mode=0700,uid=1000,gid=1000
  uid=$(chroot "$root" id -u newuser)
  [ "$uid" = 1000 ] || { echo "newuser is $uid, not 1000" >&2; exit 1; }
  chroot --userspec=newuser:newuser "$root" env -i HOME=/home/newuser USER=newuser \
    PATH=/usr/bin:/bin DISPLAY="$display" XDG_RUNTIME_DIR=/run/user/1000 LANG=C.UTF-8 \
    /usr/bin/lodestel --ui-smoke >"$out/$mode-run.log" 2>&1 &
  app=$!
  # Nothing outside the program announces its window: look for it once a second, 60 s at most,
  # then give the page time to draw.
  shown=no
  for _ in $(seq 60); do
    if ! kill -0 "$app" 2>/dev/null; then break; fi
    if xwininfo -display "$display" -root -tree 2>/dev/null | grep -q '"Lodestel"'; then
      shown=yes
      break
    fi
    sleep 1
  done
  [ "$shown" = yes ] && sleep 8
  if kill -0 "$app" 2>/dev/null; then
    import -display "$display" -window root "$out/$mode.png"
    finding "window: $shown; screenshot $out/$mode.png"
    kill -TERM "$app"
    status=0
    wait "$app" || status=$?
    finding "quit on SIGTERM: status $status"
  else
    status=0
    wait "$app" || status=$?
    finding "window: the program ended first with status $status"
  fi
  finding "stderr of the run: $(grep -c . "$out/$mode-run.log") lines (see $out/$mode-run.log)"

  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}"; done
  mounts=()
  rm -rf "$root"
done

say "findings (also in $out/findings.txt)"
cat "$out/findings.txt"
