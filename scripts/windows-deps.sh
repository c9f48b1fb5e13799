#!/usr/bin/env bash
# Cross-builds the Windows program's C libraries (OpenSSL, libcurl, libzip, libpng; zlib comes
# from libz-mingw-w64-dev) from Debian's own source packages with mingw-w64, static, into a cache
# folder outside the clone keyed by the source versions, the toolchain and this recipe. A second
# run with the same key does nothing. Prints the prefix on its last line of standard output.
#
#   scripts/windows-deps.sh            build when missing, print the prefix
#   scripts/windows-deps.sh --record F also write the prefix to F (only when it changed)
#   LODESTEL_CACHE=/some/dir ...       cache root (default /var/cache/lodestel as root,
#                                      ~/.cache/lodestel otherwise)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
triple=x86_64-w64-mingw32
toolchain=$root/cmake/toolchains/mingw-w64-x86_64.cmake
jobs=2
record=""
if [ "${1:-}" = "--record" ]; then
  record=${2:?--record needs a file}
fi

log() { echo "windows-deps: $*" >&2; }
die() {
  log "$*"
  exit 1
}

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
if [ "$(id -u)" -eq 0 ]; then
  cache_root=${LODESTEL_CACHE:-/var/cache/lodestel}
else
  cache_root=${LODESTEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lodestel}
fi
mkdir -p "$cache_root/sources"

# One run at a time per cache: two build trees may ask at once.
exec 9>"$cache_root/.windows-deps.lock"
flock 9

command -v $triple-gcc-posix >/dev/null || die "$triple-gcc-posix missing (g++-mingw-w64-x86-64-posix)"
for tool in cmake ninja perl dpkg-source; do
  command -v $tool >/dev/null || die "$tool missing (scripts/install-deps.sh)"
done
if [ ! -f /usr/$triple/lib/libz.a ]; then
  log "installing libz-mingw-w64-dev"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    libz-mingw-w64-dev >&2
fi

# deb-src entries for the machine's own suite, next to its deb entries, so `apt-get source`
# fetches the same code the Linux build links against.
. /etc/os-release
suite=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
src_list=/etc/apt/sources.list.d/lodestel-src.sources
have_sources() {
  local out
  out=$(apt-cache showsrc --only-source openssl 2>/dev/null || true)
  [[ "$out" == *$'\nVersion:'* ]]
}
if ! have_sources; then
  log "adding deb-src entries for $suite ($src_list)"
  $SUDO tee "$src_list" >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $SUDO apt-get update -qq >&2
  have_sources || die "apt-cache showsrc openssl finds nothing after adding $src_list"
fi

# Source versions known to the index, newest first.
versions_of() {
  local list
  list=$(apt-cache showsrc --only-source "$1" | awk '/^Version:/{print $2}' | sort -u)
  local sorted=()
  local v
  for v in $list; do
    local i=0
    while [ $i -lt ${#sorted[@]} ] && dpkg --compare-versions "${sorted[$i]}" gt "$v"; do
      i=$((i + 1))
    done
    sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
  done
  printf '%s\n' "${sorted[@]}"
}

# Picks the newest version whose source package can be had: already in the cache, or fetched
# now. A mirror can list a version before it serves its files, so a failed fetch falls back to
# the next one.
declare -A chosen
fetch_source() {
  local pkg=$1 v dsc
  for v in $(versions_of "$pkg"); do
    dsc="$cache_root/sources/${pkg}_${v#*:}.dsc"
    if [ ! -f "$dsc" ]; then
      (cd "$cache_root/sources" && apt-get source -qq --download-only "$pkg=$v" >/dev/null 2>&1) ||
        true
    fi
    if [ -f "$dsc" ]; then
      chosen[$pkg]=$v
      return 0
    fi
    log "$pkg $v: source package not available, trying an older one"
  done
  die "no source package of $pkg could be fetched"
}
for pkg in openssl curl libzip libpng1.6 cpp-httplib; do
  fetch_source "$pkg"
done

tc_version=$(dpkg-query -W -f '${Package}=${Version};' gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
  libz-mingw-w64-dev 2>/dev/null)
key_text="openssl=${chosen[openssl]} curl=${chosen[curl]} libzip=${chosen[libzip]}"
key_text+=" libpng=${chosen[libpng1.6]} cpp-httplib=${chosen[cpp-httplib]} toolchain=$tc_version"
key_text+=" recipe=$(cat "$0" "$toolchain" | sha256sum | cut -c1-12)"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix="$cache_root/win64-deps-$key"

finish() {
  if [ -n "$record" ] && [ "$(cat "$record" 2>/dev/null)" != "$prefix" ]; then
    mkdir -p "$(dirname "$record")"
    printf '%s\n' "$prefix" >"$record"
  fi
  echo "$prefix"
}
if [ -f "$prefix/.complete" ]; then
  finish
  exit 0
fi

log "building into $prefix ($key_text)"
start=$(date +%s)
# Left-over work folders are from failed runs (this run holds the lock). Everything is built
# and installed under one fixed path and moved to the keyed prefix at the end, so that compiler
# command lines do not change with the key and ccache serves a rebuild.
work="$cache_root/work"
stage="$cache_root/stage"
rm -rf "$work" "$stage" "$prefix"
mkdir -p "$work" "$stage"

extract() {
  local pkg=$1 v=${chosen[$1]}
  dpkg-source -q -x "$cache_root/sources/${pkg}_${v#*:}.dsc" "$work/$pkg" >/dev/null 2>&1 ||
    die "dpkg-source -x ${pkg}_$v failed"
}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake_lib() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_PREFIX_PATH="$stage" \
    -DCMAKE_FIND_ROOT_PATH="$stage" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "${launcher[@]}" "$@" >"$build.log" 2>&1 ||
    die "configure of $(basename "$src") failed, see $build.log"
  cmake --build "$build" -j$jobs >>"$build.log" 2>&1 ||
    { tail -30 "$build.log" >&2; die "build of $(basename "$src") failed"; }
  cmake --install "$build" >>"$build.log" 2>&1 || die "install of $(basename "$src") failed"
}

# OpenSSL: static libcrypto and libssl only (no apps, tests or loadable modules). It finds the
# machine's trust store itself on Windows only through the caller (libcurl's native CA option).
extract openssl
(
  cd "$work/openssl"
  cc="$triple-gcc-posix"
  command -v ccache >/dev/null && cc="ccache $cc"
  CC="$cc" AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres \
    perl Configure mingw64 no-shared no-module no-tests no-legacy no-docs \
    --prefix="$stage" --libdir=lib --openssldir="$stage/ssl" >"$work/openssl.log" 2>&1 ||
    CC="$cc" AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres \
      perl Configure mingw64 no-shared no-module no-tests no-legacy \
      --prefix="$stage" --libdir=lib --openssldir="$stage/ssl" >"$work/openssl.log" 2>&1 ||
    die "OpenSSL Configure failed, see $work/openssl.log"
  make -j$jobs build_libs >>"$work/openssl.log" 2>&1 ||
    { tail -30 "$work/openssl.log" >&2; die "OpenSSL build failed"; }
  make install_dev >>"$work/openssl.log" 2>&1 || die "OpenSSL install failed"
)

# libcurl: HTTP and HTTPS over OpenSSL with zlib content decoding, nothing else. The CMake build
# is used because Debian's patches touch the automake inputs of the autotools build.
extract curl
cmake_lib "$work/curl" "$work/curl-build" \
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$stage" \
  -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
  -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF -DBUILD_CURL_EXE=OFF \
  -DBUILD_TESTING=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_USE_SCHANNEL=OFF

# libzip: deflate through zlib only; no bzip2/lzma, no encryption back end.
extract libzip
cmake_lib "$work/libzip" "$work/libzip-build" \
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
  -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DBUILD_TOOLS=OFF \
  -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF

# libpng: the static library only.
extract libpng1.6
cmake_lib "$work/libpng1.6" "$work/libpng-build" \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF

# cpp-httplib (the test tools' servers): the single header as released, not Debian's split
# build, so nothing is left to link.
extract cpp-httplib
mkdir -p "$stage/httplib"
cp "$work/cpp-httplib/httplib.h" "$stage/httplib/httplib.h"

# The installed CMake and pkg-config files name the staging path; they move with the files.
{ grep -rlF "$stage" "$stage" --include='*.cmake' --include='*.pc' --include='*-config' || true; } |
  while read -r f; do sed -i "s#$stage#$prefix#g" "$f"; done
printf '%s\n' "$key_text" >"$stage/.key"
touch "$stage/.complete"
mv "$stage" "$prefix"
rm -rf "$work"
log "done in $(($(date +%s) - start)) s"
finish
