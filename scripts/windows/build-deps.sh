#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the libraries Orvandi needs on 64-bit Windows, from Debian's
# packages only, into a cache outside the build tree:
#   libjpeg-turbo (source package libjpeg-turbo, CMake + nasm, SIMD on, shared)
#   zlib          (source package zlib, shared: zlib1.dll)
#   libdeflate    (source package libdeflate, shared: libdeflate.dll)
#   Qt base       (source package qt6-base, shared: Core, Gui, Widgets, Test,
#                  the windows and offscreen platform plugins; the host tools
#                  and Qt6HostInfo from qt6-base-dev-tools and qt6-base-dev)
#   GoogleTest    (/usr/src/googletest, static)
#
#   build-deps.sh              installs what is missing and builds what is missing
#   build-deps.sh --print-dir  prints the cache folder for this set of versions and options
#   build-deps.sh --install    only installs the packages that are missing
#
# The cache is ${ORVANDI_WINDOWS_DEPS:-~/.cache/orvandi/windows-deps}/<key>, the
# key naming the versions, the compiler and a hash of the build options; each
# part is reused once its stamp file exists (written only when it is installed
# whole). Logs go to <cache>/work/<part>.log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)

jpeg_version=2.1.5
qt_version=6.4.2
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix nasm wine wine64 fonts-wine xvfb
  nsis qt6-base-dev qt6-base-dev-tools qt6-translations-l10n dpkg-dev zip cmake ninja-build googletest
  fonts-noto-cjk python3 osslsigncode openssl x11-utils)

jpeg_options=(-DENABLE_SHARED=ON -DENABLE_STATIC=OFF -DWITH_SIMD=ON -DWITH_TURBOJPEG=ON
  -DWITH_JPEG8=OFF -DWITH_ARITH_DEC=ON -DWITH_ARITH_ENC=ON -DREQUIRE_SIMD=ON)
qt_features=(network sql xml dbus printsupport concurrent opengl dynamicgl vulkan tabletevent
  direct2d directwrite3 jpeg gif ico system_zlib system_pcre2 system_freetype
  system_harfbuzz system_png system_doubleconversion)
qt_options=(-DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
  -DQT_BUILD_BENCHMARKS=OFF -DQT_HOST_PATH=/usr
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake -DFEATURE_testlib=ON
  -DFEATURE_widgets=ON -DFEATURE_gui=ON)
for feature in "${qt_features[@]}"; do qt_options+=("-DFEATURE_$feature=OFF"); done
gtest_options=(-DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF)

compiler_version() {
  x86_64-w64-mingw32-g++-posix -dumpfullversion 2>/dev/null || echo none
}
package_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }

cache_dir() {
  local root=${ORVANDI_WINDOWS_DEPS:-$HOME/.cache/orvandi/windows-deps}
  local hash
  hash=$({ printf '%s\n' "${jpeg_options[@]}" "${qt_options[@]}" "${gtest_options[@]}"
    package_version googletest; } | sha256sum | cut -c1-12)
  echo "$root/jpeg-$jpeg_version-qt-$qt_version-gcc-$(compiler_version)-$hash"
}

if [[ ${1:-} == --print-dir ]]; then cache_dir; exit 0; fi
install_only=no
if [[ ${1:-} == --install ]]; then install_only=yes; shift; fi
[[ $# -eq 0 ]] || { echo "usage: build-deps.sh [--print-dir | --install]" >&2; exit 2; }

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
updated=no
apt_update() {
  [[ $updated == yes ]] && return
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  updated=yes
}

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  # One install at a time among this project's scripts (apt's own lock on
  # its lists fails at once where another apt-get holds it; dpkg's is
  # waited for).
  (
    flock 9
    apt_update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
      --no-install-recommends "${missing[@]}" </dev/null
  ) 9>/tmp/orvandi-apt.lock
fi

[[ $install_only == no ]] || exit 0

deps=$(cache_dir)
work=$(dirname "$deps")/work
mkdir -p "$deps" "$work"
# One build of the cache at a time on this machine: the work folder (the
# sources, the private apt configuration, build-qt and the other build
# trees) is shared by every key, and a part is built once. Another run
# waits here, then finds the parts built.
exec 8>"$(dirname "$deps")/.build.lock"
if ! flock -n 8; then
  echo "build-deps.sh: another run is building the Windows dependencies; waiting for it"
  flock 8
fi
done_stamp() { [[ -f "$deps/$1/.orvandi-complete" ]]; }
if done_stamp jpeg && done_stamp zlib && done_stamp libdeflate && done_stamp qt && done_stamp gtest; then
  echo "Windows dependencies: $deps (cached)"
  exit 0
fi

# Source packages come through an apt configuration of this script's own
# (sources, lists and cache under $work/apt), derived from the machine's
# configured Debian archive: /etc/apt is only read, never written. Entries
# written both ways (one-line and deb822) for the same archive and suite are
# taken once.
apt_dir=
private_apt() {
  apt-get -o APT::Sandbox::User="$(id -un)" -o Dir::Etc::SourceList="$apt_dir/sources.list" \
    -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" \
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" \
    -o Dir::State::status=/var/lib/dpkg/status "$@"
}
write_private_sources() {
  [[ -n $apt_dir ]] && return
  local codename lists=() sources=() entries
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n $codename ]] || { echo "build-deps.sh: no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }
  shopt -s nullglob
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do [[ -f $f ]] && lists+=("$f"); done
  for f in /etc/apt/sources.list.d/*.sources; do sources+=("$f"); done
  shopt -u nullglob
  # One line per archive and suite: URI SUITE SIGNED-BY COMPONENTS...
  entries=$(
    if [[ ${#lists[@]} -gt 0 ]]; then
      awk -v c="$codename" '
        $1 == "deb" || $1 == "deb-src" {
          i = 2; signed = "-"
          if ($i ~ /^\[/) {
            opts = ""
            while ($i !~ /\]$/) { opts = opts " " $i; i++ }
            opts = opts " " $i; i++
            gsub(/[\[\]]/, "", opts)
            n = split(opts, o, " ")
            for (k = 1; k <= n; k++) if (tolower(o[k]) ~ /^signed-by=/) signed = substr(o[k], 11)
          }
          uri = $i; suite = $(i + 1); comps = ""
          for (k = i + 2; k <= NF && $k !~ /^#/; k++) comps = comps " " $k
          if (suite == c || index(suite, c "-") == 1) print uri, suite, signed comps
        }' "${lists[@]}"
    fi
    if [[ ${#sources[@]} -gt 0 ]]; then
      awk -v c="$codename" '
        function flush(   a, b, nu, ns, u, s) {
          if (isdeb && !disabled) {
            nu = split(uris, u, " "); ns = split(suites, s, " ")
            for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++)
              if (s[b] == c || index(s[b], c "-") == 1) print u[a], s[b], signed comps
          }
          isdeb = 0; disabled = 0; uris = ""; suites = ""; comps = ""; signed = "-"
        }
        BEGIN { signed = "-" }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]*#/ { next }
        /^[ \t]/ { next }  # continuation lines (an inline key)
        {
          key = tolower($1); value = ""
          for (k = 2; k <= NF; k++) value = value " " $k
          if (key == "types:") { for (k = 2; k <= NF; k++) if ($k == "deb" || $k == "deb-src") isdeb = 1 }
          else if (key == "enabled:") { if (tolower($2) == "no") disabled = 1 }
          else if (key == "uris:") uris = value
          else if (key == "suites:") suites = value
          else if (key == "components:") comps = value
          else if (key == "signed-by:" && NF == 2) signed = $2
        }
        END { flush() }' "${sources[@]}"
    fi
  )
  [[ -n $entries ]] ||
    { echo "build-deps.sh: no apt source for Debian $codename to fetch source packages from" >&2; exit 1; }
  apt_dir=$work/apt
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  # The first entry for an archive and suite wins (a trailing slash does not
  # make another archive).
  printf '%s\n' "$entries" | awk '
    { uri = $1; sub(/\/+$/, "", uri); key = uri " " $2 }
    !(key in seen) {
      seen[key] = 1
      line = "deb-src"
      if ($3 != "-") line = line " [signed-by=" $3 "]"
      line = line " " $1 " " $2
      for (k = 4; k <= NF; k++) line = line " " $k
      print line
    }' >"$apt_dir/sources.list"
  echo "Fetching source packages through $apt_dir/sources.list:"
  sed 's/^/  /' "$apt_dir/sources.list"
  private_apt update -qq
}

# Downloads and unpacks source package $1 (version $2, or the candidate) into
# $work/src/ and sets src to the unpacked folder.
src=
fetch_source() {
  local name=$1 version=${2:-} dir=$work/src/$1${2:+-$2}
  src=$dir/tree
  [[ -f $dir/.unpacked ]] && return
  write_private_sources
  rm -rf "$dir"; mkdir -p "$dir"
  (cd "$dir" && private_apt source --download-only -qq "$name${version:+=$version}" &&
    dpkg-source -x -q ./*.dsc tree) </dev/null || return 1  # also where set -e is off (a caller's test)
  touch "$dir/.unpacked"
}

# Runs a logged build step; on failure shows the log's end.
logged() {
  local log=$1; shift
  if ! "$@" >>"$log" 2>&1; then
    echo "build-deps.sh: failed, see $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

build_jpeg() {
  done_stamp jpeg && return
  local log=$work/jpeg.log start=$SECONDS
  fetch_source libjpeg-turbo
  grep -q "VERSION $jpeg_version" "$src/CMakeLists.txt" ||
    grep -q "set(VERSION $jpeg_version)" "$src/CMakeLists.txt" ||
    { echo "build-deps.sh: libjpeg-turbo source is not $jpeg_version" >&2; exit 1; }
  echo "Building libjpeg-turbo $jpeg_version (log: $log)"
  : >"$log"
  rm -rf "$work/build-jpeg" "$deps/jpeg"
  logged "$log" cmake -S "$src" -B "$work/build-jpeg" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DORVANDI_WINDOWS_DEPS_DIR="$deps" \
    -DCMAKE_INSTALL_PREFIX="$deps/jpeg" "${jpeg_options[@]}"
  logged "$log" cmake --build "$work/build-jpeg" -j "$jobs"
  logged "$log" cmake --install "$work/build-jpeg"
  mkdir -p "$deps/jpeg/licenses"
  cp "$src/LICENSE.md" "$src/README.ijg" "$deps/jpeg/licenses/"
  [[ -f $src/debian/copyright ]] && cp "$src/debian/copyright" "$deps/jpeg/licenses/debian-copyright"
  touch "$deps/jpeg/.orvandi-complete"
  echo "libjpeg-turbo: $((SECONDS - start)) s"
}

build_qt() {
  done_stamp qt && return
  local log=$work/qt.log start=$SECONDS tools_version
  tools_version=$(package_version qt6-base-dev-tools)
  [[ $tools_version == "$qt_version"* ]] ||
    { echo "build-deps.sh: qt6-base-dev-tools is $tools_version, not $qt_version" >&2; exit 1; }
  # The same Debian version as the host tools, so that moc and uic match the libraries.
  fetch_source qt6-base "$tools_version"
  echo "Building Qt $qt_version (log: $log; a few minutes)"
  : >"$log"
  rm -rf "$work/build-qt" "$deps/qt"
  logged "$log" cmake -S "$src" -B "$work/build-qt" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DORVANDI_WINDOWS_DEPS_DIR="$deps" \
    -DCMAKE_INSTALL_PREFIX="$deps/qt" "${qt_options[@]}"
  logged "$log" cmake --build "$work/build-qt" -j "$jobs"
  logged "$log" cmake --install "$work/build-qt"
  mkdir -p "$deps/qt/licenses"
  cp "$src"/LICENSE.* "$deps/qt/licenses/" 2>/dev/null || true
  [[ -d $src/LICENSES ]] && cp -r "$src/LICENSES" "$deps/qt/licenses/"
  # Licences of the third-party code built into the Qt DLLs.
  mkdir -p "$deps/qt/licenses/3rdparty"
  (cd "$src/src/3rdparty" && find . -type f \( -iname 'LICENSE*' -o -iname 'LICENCE*' \
    -o -iname 'COPYING*' -o -name 'FTL.TXT' -o -name 'qt_attribution.json' \) -print0 |
    xargs -0 -r cp --parents -t "$deps/qt/licenses/3rdparty")
  [[ -f $src/debian/copyright ]] && cp "$src/debian/copyright" "$deps/qt/licenses/debian-copyright"
  touch "$deps/qt/.orvandi-complete"
  echo "Qt: $((SECONDS - start)) s"
}

# Fetches the newest version of source package $1 whose files the archive
# serves (a security update may be listed before its mirror holds it).
fetch_newest_source() {
  local name=$1 version
  write_private_sources
  for version in "" $(apt-cache -o Dir::Etc::SourceList="$apt_dir/sources.list" \
    -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" -o Dir::State::Lists="$apt_dir/lists" \
    -o Dir::Cache="$apt_dir/cache" -o Dir::State::status=/var/lib/dpkg/status showsrc "$name" | sed -n 's/^Version: //p' | sort -u -V -r); do
    (fetch_source "$name" "$version") && break
  done
  fetch_source "$name" "$version"
}

# zlib has no options to choose, so the part is not in the key: a cache made before it gains it on the next run. Its stamp
# names the Debian version built.
build_zlib() {
  done_stamp zlib && return
  local log=$work/zlib.log start=$SECONDS version
  fetch_newest_source zlib
  version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
  echo "Building zlib $version (log: $log)"
  : >"$log"
  rm -rf "$work/build-zlib" "$deps/zlib"
  mkdir -p "$work/build-zlib" "$deps/zlib/bin" "$deps/zlib/include" "$deps/zlib/lib"
  # Debian's source leaves out win32/ (its makefile, export list and
  # resource), so the DLL is linked here as that makefile does, exporting
  # every public function; the import library is libz.dll.a, which CMake's
  # FindZLIB finds.
  local sources=() c
  for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees \
    uncompr zutil; do sources+=("$src/$c.c"); done
  logged "$log" x86_64-w64-mingw32-gcc-posix -O2 -shared -I"$src" -o "$work/build-zlib/zlib1.dll" \
    -Wl,--out-implib,"$work/build-zlib/libz.dll.a" "${sources[@]}"
  cp "$work/build-zlib/zlib1.dll" "$deps/zlib/bin/"
  cp "$work/build-zlib/libz.dll.a" "$deps/zlib/lib/"
  cp "$src/zlib.h" "$src/zconf.h" "$deps/zlib/include/"
  mkdir -p "$deps/zlib/licenses"
  cp "$src/README" "$deps/zlib/licenses/"
  [[ -f $src/LICENSE ]] && cp "$src/LICENSE" "$deps/zlib/licenses/"
  [[ -f $src/debian/copyright ]] && cp "$src/debian/copyright" "$deps/zlib/licenses/debian-copyright"
  echo "$version" >"$deps/zlib/.orvandi-complete"
  echo "zlib: $((SECONDS - start)) s"
}

# libdeflate, as zlib: no options, not in the key; its stamp names the Debian
# version built.
build_libdeflate() {
  done_stamp libdeflate && return
  local log=$work/libdeflate.log start=$SECONDS version
  fetch_newest_source libdeflate
  version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
  echo "Building libdeflate $version (log: $log)"
  : >"$log"
  rm -rf "$work/build-libdeflate" "$deps/libdeflate"
  mkdir -p "$work/build-libdeflate" "$deps/libdeflate/bin" "$deps/libdeflate/include" "$deps/libdeflate/lib"
  # The library's sources linked into a DLL as its own makefile does for
  # Windows (lib_common.h exports the API); the import library is
  # libdeflate.dll.a, which find_library(deflate) finds.
  local sources=("$src"/lib/*.c "$src"/lib/x86/*.c)
  logged "$log" x86_64-w64-mingw32-gcc-posix -O2 -shared -DLIBDEFLATE_DLL -I"$src" \
    -fvisibility=hidden -o "$work/build-libdeflate/libdeflate.dll" \
    -Wl,--out-implib,"$work/build-libdeflate/libdeflate.dll.a" "${sources[@]}"
  cp "$work/build-libdeflate/libdeflate.dll" "$deps/libdeflate/bin/"
  cp "$work/build-libdeflate/libdeflate.dll.a" "$deps/libdeflate/lib/"
  cp "$src/libdeflate.h" "$deps/libdeflate/include/"
  mkdir -p "$deps/libdeflate/licenses"
  cp "$src/COPYING" "$deps/libdeflate/licenses/"
  [[ -f $src/debian/copyright ]] && cp "$src/debian/copyright" "$deps/libdeflate/licenses/debian-copyright"
  echo "$version" >"$deps/libdeflate/.orvandi-complete"
  echo "libdeflate: $((SECONDS - start)) s"
}

build_gtest() {
  done_stamp gtest && return
  local log=$work/gtest.log start=$SECONDS
  echo "Building GoogleTest $(package_version googletest) (log: $log)"
  : >"$log"
  rm -rf "$work/build-gtest" "$deps/gtest"
  logged "$log" cmake -S /usr/src/googletest -B "$work/build-gtest" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DORVANDI_WINDOWS_DEPS_DIR="$deps" -DCMAKE_INSTALL_PREFIX="$deps/gtest" "${gtest_options[@]}"
  logged "$log" cmake --build "$work/build-gtest" -j "$jobs"
  logged "$log" cmake --install "$work/build-gtest"
  touch "$deps/gtest/.orvandi-complete"
  echo "GoogleTest: $((SECONDS - start)) s"
}

build_jpeg
build_zlib
build_libdeflate
build_gtest
build_qt
# The build trees are large and no longer needed; the sources stay for the next key.
[[ -n ${ORVANDI_KEEP_WORK:-} ]] || rm -rf "$work/build-jpeg" "$work/build-zlib" "$work/build-libdeflate" "$work/build-qt" "$work/build-gtest"
echo "Windows dependencies: $deps"
