#!/usr/bin/env bash
# The Windows build's own libraries, cross-built with mingw-w64 from Debian's source packages:
# OpenSSL (libssl.a, libcrypto.a), libmosquitto with TLS (libmosquitto_static.a) and cpp-httplib's
# header-only httplib.h (Debian's libcpp-httplib-dev ships a header that needs its Linux library).
# Everything is static, so a program linked with them needs no DLL beyond the system's.
#
# Each package is built once per machine into a cache outside the build tree, keyed by the
# source package's version: ${XDG_CACHE_HOME:-$HOME/.cache}/moxsm-mingw/<package>-<version>/.
# Only what is missing is built; two runs at once take turns on a lock file. The last line on
# stdout is the prefix to give the Windows build as -DMOXSM_MINGW_DEPS=<prefix> (its openssl/,
# mosquitto/ and httplib/ point at the versioned folders; cmake/MoxMingwDeps.cmake reads it).
#
# Source packages are enabled, when apt cannot fetch them yet, by entries derived from the
# machine's own apt sources: the same entries with the source type. Exit status 3: apt serves
# none of the versions of a source package (nothing could be built); 1: a build failed.
set -euo pipefail
cd "$(dirname "$0")/.."

cache=${XDG_CACHE_HOME:-$HOME/.cache}/moxsm-mingw
triple=x86_64-w64-mingw32
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
log() { echo "mingw-deps: $*" >&2; }

apt_install() {
  log "installing: $*"
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$@" >&2
}

missing=()
command -v $triple-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64-posix)
command -v $triple-ar >/dev/null 2>&1 || missing+=(binutils-mingw-w64-x86-64)
command -v make >/dev/null 2>&1 || missing+=(make)
command -v perl >/dev/null 2>&1 || missing+=(perl)
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v dpkg-source >/dev/null 2>&1 || missing+=(dpkg-dev)
command -v flock >/dev/null 2>&1 || missing+=(util-linux)
[ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"

# source_versions <package>: the versions of the source package that apt knows, newest first.
source_versions() {
  local v sorted=() i j
  for v in $(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p'); do
    sorted+=("$v")
    for ((i = ${#sorted[@]} - 1; i > 0; i--)); do
      j=$((i - 1))
      dpkg --compare-versions "${sorted[i]}" gt "${sorted[j]}" || break
      v=${sorted[i]}; sorted[i]=${sorted[j]}; sorted[j]=$v
    done
  done
  printf '%s\n' "${sorted[@]}"
}

# Writes the source-type twins of the enabled binary entries (deb822 .sources files and one-line
# lists) to sources.list.d, and updates the lists.
enable_sources() {
  local d=/etc/apt/sources.list.d f
  local stanzas="" lines=""
  for f in "$d"/*.sources; do
    [ -e "$f" ] || continue
    case $f in */moxsm-deb-src.sources) continue ;; esac
    # Stanzas are separated by blank lines; a stanza whose Types include deb is copied with
    # Types: deb-src, unless it is disabled.
    stanzas+=$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
      {
        n = split($0, l, "\n"); deb = 0; off = 0; out = ""
        for (i = 1; i <= n; i++) {
          if (l[i] ~ /^Types:/) { if (l[i] ~ /[: ]deb( |$)/) deb = 1; l[i] = "Types: deb-src" }
          if (l[i] ~ /^Enabled:[ \t]*[Nn]o/) off = 1
          out = out l[i] "\n"
        }
        if (deb && !off) print out
      }' "$f")$'\n\n'
  done
  for f in /etc/apt/sources.list "$d"/*.list; do
    [ -e "$f" ] || continue
    case $f in */moxsm-deb-src.list) continue ;; esac
    lines+=$(sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f")$'\n'
  done
  log "enabling source packages from the machine's apt sources"
  if [ -n "${stanzas//[$'\n']/}" ]; then printf '%s' "$stanzas" | $SUDO tee "$d/moxsm-deb-src.sources" >/dev/null; fi
  if [ -n "${lines//[$'\n']/}" ]; then printf '%s' "$lines" | $SUDO tee "$d/moxsm-deb-src.list" >/dev/null; fi
  # A third-party entry without sources makes update complain; the look-up below decides.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq >&2 || true
}

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

if [ -z "$(source_versions mosquitto)" ]; then enable_sources; fi

# fetch <package> <version> <dir>: prints the unpacked source package (Debian's patches applied)
# in dir; fails when the archive does not serve that version (a list can name a version that the
# pool no longer or not yet has).
fetch() {
  mkdir -p "$3"
  (cd "$3" && apt-get source -qq --only-source "$1=$2" >/dev/null 2>&1) || return 1
  find "$3" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1
}

# TLS only: no shared library, no loadable modules or engines, no legacy provider, no tests,
# docs or programs (build_libs/install_dev). OpenSSL reads its configuration file from the
# compiled-in folder at start-up: on Windows that is the admin-only one of its own Windows builds,
# not a path of this machine, which a user could create on the station's drive.
build_openssl() { # <src> <work> <out>
  (cd "$1" &&
    ./Configure mingw64 no-shared no-module no-engine no-dso no-legacy no-tests \
      no-comp --prefix="$3" --libdir=lib --openssldir="C:/Program Files/Common Files/SSL" \
      CC=$triple-gcc-posix AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres &&
    make -j"$jobs" build_libs && make install_dev) >"$2/build.log" 2>&1
}

# The client library only, static, with TLS against the OpenSSL above; no threads (the bridge
# drives the connection from its own loop), no broker, clients, plugins, cJSON or docs.
build_mosquitto() { # <src> <work> <out>
  local ssl=$cache/openssl-$openssl_version
  (cmake -S "$1" -B "$2/build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release \
      -DOPENSSL_INCLUDE_DIR="$ssl/include" -DOPENSSL_SSL_LIBRARY="$ssl/lib/libssl.a" \
      -DOPENSSL_CRYPTO_LIBRARY="$ssl/lib/libcrypto.a" \
      -DSSL_EAY="$ssl/lib/libssl.a" -DLIB_EAY="$ssl/lib/libcrypto.a" \
      -DWITH_TLS=ON -DWITH_TLS_PSK=ON -DWITH_THREADING=OFF -DWITH_STATIC_LIBRARIES=ON \
      -DWITH_PIC=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF \
      -DWITH_CJSON=OFF -DWITH_SRV=OFF -DWITH_WEBSOCKETS=OFF -DDOCUMENTATION=OFF \
      -DWITH_LIB_CPP=OFF &&
    cmake --build "$2/build" -j"$jobs" --target libmosquitto_static &&
    mkdir -p "$3/lib" "$3/include" &&
    cp "$2/build/lib/libmosquitto_static.a" "$3/lib/" &&
    cp "$1/include/mosquitto.h" "$1/include/mqtt_protocol.h" "$3/include/") \
    >"$2/build.log" 2>&1
}

build_httplib() { # <src> <work> <out>
  mkdir -p "$3/include" && cp "$1/httplib.h" "$3/include/"
}

# ensure <package> <builder>: sets <package>_version (dashes as underscores) to the newest
# version the cache has (built by this builder) or the archive serves, building <package>-<version> when it is not
# cached. The build runs in a scratch folder and is moved into place whole, so a stopped build
# leaves nothing that looks finished.
ensure() {
  local name=$1 builder=$2 versions v src work dest start recipe
  versions=$(source_versions "$name")
  # A build made by another recipe (other options) is not taken for this one's.
  recipe=$(declare -f "$builder" | sha1sum | cut -c1-12)
  for v in $versions; do
    if [ "$(cat "$cache/$name-$v/.complete" 2>/dev/null)" = "$recipe" ]; then
      log "$name $v: cached"
      printf -v "${name//-/_}_version" '%s' "$v"
      return
    fi
  done
  for v in $versions; do
    work=$cache/.work-$name-$v
    dest=$cache/$name-$v
    rm -rf "$work" "$dest.new"
    mkdir -p "$work"
    if ! src=$(fetch "$name" "$v" "$work/src"); then
      log "$name $v: not served by the archive"
      rm -rf "$work"
      continue
    fi
    log "$name $v: building"
    start=$SECONDS
    if ! "$builder" "$src" "$work" "$dest.new"; then
      log "$name $v: build failed; the end of $work/build.log:"
      tail -n 30 "$work/build.log" >&2 2>/dev/null || true
      exit 1
    fi
    echo "$recipe" >"$dest.new/.complete"
    rm -rf "$dest"
    mv "$dest.new" "$dest"
    rm -rf "$work"
    log "$name $v: built in $((SECONDS - start)) s"
    printf -v "${name//-/_}_version" '%s' "$v"
    return
  done
  log "apt serves no source package $name (none of: ${versions:-no version known})"
  exit 3
}

ensure openssl build_openssl
ensure mosquitto build_mosquitto
ensure cpp-httplib build_httplib

# One prefix per set of versions, of links to the packages' folders.
set_name="openssl-$openssl_version mosquitto-$mosquitto_version cpp-httplib-$cpp_httplib_version"
prefix=$cache/prefix-$(printf '%s' "$set_name" | sha1sum | cut -c1-12)
if [ ! -f "$prefix/versions.txt" ]; then
  rm -rf "$prefix.new" && mkdir -p "$prefix.new"
  ln -s "../openssl-$openssl_version" "$prefix.new/openssl"
  ln -s "../mosquitto-$mosquitto_version" "$prefix.new/mosquitto"
  ln -s "../cpp-httplib-$cpp_httplib_version" "$prefix.new/httplib"
  printf '%s\n' $set_name >"$prefix.new/versions.txt"
  rm -rf "$prefix" && mv "$prefix.new" "$prefix"
fi
echo "$prefix"
