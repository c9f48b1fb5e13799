#!/usr/bin/env bash
# Builds one pinned sing-box core from its Go module into a cache folder outside the clone, keyed
# by the version, the target OS, the build tags, the linker flags, the Go version and this recipe.
# A second run with the same key does nothing. Prints the binary's path on its last line.
#
#   scripts/singbox-core.sh VERSION [--goos linux|windows] [--record FILE] [--cached]
#                                             --cached: only print the path of a core already
#                                             built (exit 4 when there is none)
#   scripts/singbox-core.sh --pinned          the versions the test lane pins, one a line
#   LODESTEL_CACHE=/some/dir ...              cache root (default /var/cache/lodestel as root,
#                                             ~/.cache/lodestel otherwise)
#
# The tags are what the generated configurations use: QUIC (Hysteria2, TUIC), uTLS (REALITY and
# the fingerprinted TLS), the Clash API, gVisor (the TUN stack). No linkname tricks: the stubs
# they replace cover nothing the client configures. The version is stamped in: without it the core
# calls itself "unknown" and only warns about options a release refuses.
set -euo pipefail

# The newest 1.12.x, the newest 1.13.x and the newest stable release the module proxy served when
# this was pinned.
pinned=(1.12.25 1.13.19 1.14.1)

if [ "${1:-}" = "--pinned" ]; then
  printf '%s\n' "${pinned[@]}"
  exit 0
fi

version=${1:?usage: singbox-core.sh VERSION [--goos linux|windows] [--record FILE]}
shift
goos=linux
record=
cached=
while [ $# -gt 0 ]; do
  case $1 in
    --goos) goos=${2:?--goos needs linux or windows}; shift 2 ;;
    --record) record=${2:?--record needs a file}; shift 2 ;;
    --cached) cached=1; shift ;;
    *) echo "singbox-core: unknown argument $1" >&2; exit 2 ;;
  esac
done
case $goos in linux | windows) ;; *) echo "singbox-core: --goos is linux or windows" >&2; exit 2 ;; esac
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "singbox-core: bad version '$version'" >&2; exit 2; }

log() { echo "singbox-core: $*" >&2; }
command -v go >/dev/null || { log "no Go toolchain on this machine (go on the PATH)"; exit 3; }

tags=with_quic,with_utls,with_clash_api,with_gvisor
ldflags="-X github.com/sagernet/sing-box/constant.Version=$version"
ldflags+=" -X internal/godebug.defaultGODEBUG=multipathtcp=0 -s -w -buildid="

if [ "$(id -u)" -eq 0 ]; then
  cache_root=${LODESTEL_CACHE:-/var/cache/lodestel}
else
  cache_root=${LODESTEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lodestel}
fi
goversion=$(GOTOOLCHAIN=local go env GOVERSION)
recipe=$(sha256sum <"$0" | cut -c1-12)
key=$(printf '%s|' "$version" "$goos" "$tags" "$ldflags" "$goversion" "$recipe" | sha256sum | cut -c1-16)
exe=sing-box
[ "$goos" = windows ] && exe=sing-box.exe
dir=$cache_root/sing-box/$version-$goos-$key

if [ -n "$cached" ]; then
  [ -x "$dir/$exe" ] || exit 4
  echo "$dir/$exe"
  exit 0
fi

mkdir -p "$cache_root/sing-box"
# Two build trees may ask at once; one build per cache.
exec 9>"$cache_root/sing-box/.lock"
flock 9

if [ ! -x "$dir/$exe" ]; then
  tmp=$(mktemp -d "$cache_root/sing-box/.build.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  t0=$(date +%s)
  log "building sing-box $version for $goos (tags $tags, $goversion)"
  # GOBIN unset and GOPATH the scratch folder: a cross build lands in bin/<goos>_amd64/.
  env GOTOOLCHAIN=local CGO_ENABLED=0 GOOS="$goos" GOARCH=amd64 GOFLAGS=-modcacherw \
    GOMODCACHE="$cache_root/go/mod" GOCACHE="$cache_root/go/build" GOPATH="$tmp" GOBIN= \
    go install -trimpath -tags "$tags" -ldflags "$ldflags" \
    "github.com/sagernet/sing-box/cmd/sing-box@v$version" >&2
  built=$(find "$tmp/bin" -type f -name "$exe" | head -n 1)
  [ -n "$built" ] || { log "go install made no $exe"; exit 1; }
  mkdir -p "$dir.new"
  mv "$built" "$dir.new/$exe"
  if [ "$goos" = linux ]; then
    "$dir.new/$exe" version >"$dir.new/version.txt"
  fi
  rm -rf "$dir"
  mv "$dir.new" "$dir"
  log "built in $(($(date +%s) - t0)) s, $(du -h "$dir/$exe" | cut -f1) binary," \
    "module cache $(du -sh "$cache_root/go/mod" | cut -f1)"
fi

if [ -n "$record" ] && [ "$(cat "$record" 2>/dev/null)" != "$dir/$exe" ]; then
  printf '%s\n' "$dir/$exe" >"$record"
fi
echo "$dir/$exe"
