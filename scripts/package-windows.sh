#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes Orvandi's Windows installer and portable zip:
#   dist/orvandi-<version>-windows-x64-setup.exe   (NSIS, packaging/windows/orvandi.nsi)
#   dist/orvandi-<version>-windows-x64.zip
# Builds what is missing first: the dependency cache (scripts/windows/build-deps.sh)
# and a release cross build without tests (build-windows-release/).
#   package-windows.sh [--programs DIR]
# --programs DIR packages orvandi.exe and orvandi-merge.exe from DIR instead of
# building them (to try the packaging with other programs).
# Both packages hold the two programs, the DLLs they load (Qt, libjpeg-turbo,
# zlib, the MinGW runtime) found by following their imports, the Qt plugins the window
# loads, Qt's Chinese translation, and the licences of all of these; the zip
# also a README.txt (packaging/windows/README-portable.txt).
# Given a certificate, the two programs, the installer and its uninstaller are
# signed (Authenticode, by osslsigncode; see scripts/windows/sign.sh):
#   ORVANDI_SIGN_PKCS12         the PKCS#12 file of the code-signing certificate
#   ORVANDI_SIGN_PASSWORD       its password
#   ORVANDI_SIGN_TIMESTAMP_URL  (optional) an RFC 3161 time-stamping server
# Without ORVANDI_SIGN_PKCS12 nothing is signed (Windows' SmartScreen then warns
# before the installer's first start).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
programs=
while [[ $# -gt 0 ]]; do
  case $1 in
    --programs) programs=$(cd "${2:?--programs needs a folder}" && pwd); shift 2 ;;
    *) echo "usage: package-windows.sh [--programs DIR]" >&2; exit 2 ;;
  esac
done

sign=()
if [[ -n ${ORVANDI_SIGN_PKCS12:-} ]]; then
  [[ -r $ORVANDI_SIGN_PKCS12 ]] ||
    { echo "package-windows.sh: the certificate ORVANDI_SIGN_PKCS12=$ORVANDI_SIGN_PKCS12 cannot be read" >&2; exit 1; }
  sign=(bash "$repo/scripts/windows/sign.sh")
fi

bash scripts/windows/build-deps.sh
deps=$(bash scripts/windows/build-deps.sh --print-dir)
version=$(sed -n 's/^project(orvandi VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  { echo "package-windows.sh: no x.y.z version in CMakeLists.txt" >&2; exit 1; }
build=build-windows-release
name=orvandi-$version-windows-x64

if [[ -z $programs ]]; then
  start=$SECONDS
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DORVANDI_WINDOWS_DEPS_DIR="$deps"
  cmake --build "$build" -j "$(nproc)"
  echo "Windows build: $((SECONDS - start)) s"
  programs=$repo/$build
fi
mkdir -p "$build"

start=$SECONDS
stage=$repo/$build/stage/$name
rm -rf "$repo/$build/stage"
mkdir -p "$stage/licenses"
for program in orvandi.exe orvandi-merge.exe; do
  [[ -f $programs/$program ]] || { echo "package-windows.sh: $programs/$program is missing" >&2; exit 1; }
  cp "$programs/$program" "$stage/"
done

# The window's Qt plugins: the Windows platform and the native style.
qt=$deps/qt
mkdir -p "$stage/platforms"
cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
if [[ -d $qt/plugins/styles ]]; then
  mkdir -p "$stage/styles"
  cp "$qt/plugins/styles/"*.dll "$stage/styles/"
fi
# Qt's own strings (dialog buttons and the like) in Chinese, as on Linux; the
# .qm files are the same on every system.
mkdir -p "$stage/translations"
cp /usr/share/qt6/translations/qtbase_zh_CN.qm "$stage/translations/"
# Tells Qt where its plugins and translations are, relative to the programs.
printf '[Paths]\r\nPrefix = .\r\nPlugins = .\r\nTranslations = translations\r\n' >"$stage/qt.conf"

# Every DLL the programs and plugins import that one of these folders holds
# (the rest are Windows' own), followed transitively.
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
dll_dirs=("$qt/bin" "$deps/jpeg/bin" "$deps/zlib/bin" "$deps/libdeflate/bin" "$gcc_dir" /usr/x86_64-w64-mingw32/lib)
find_dll() {
  local d
  for d in "${dll_dirs[@]}"; do
    if [[ -f $d/$1 ]]; then echo "$d/$1"; return; fi
  done
  return 0
}
queue=("$stage"/*.exe "$stage"/platforms/*.dll)
[[ -d $stage/styles ]] && queue+=("$stage"/styles/*.dll)
declare -A deployed=()
while [[ ${#queue[@]} -gt 0 ]]; do
  module=${queue[0]}
  queue=("${queue[@]:1}")
  while read -r dll; do
    key=${dll,,}
    [[ -n ${deployed[$key]:-} ]] && continue
    path=$(find_dll "$dll")
    [[ -n $path ]] || continue
    deployed[$key]=$path
    cp "$path" "$stage/$dll"
    queue+=("$stage/$dll")
  done < <(x86_64-w64-mingw32-objdump -p "$module" | sed -n 's/^\s*DLL Name: //p')
done

# Debian's MinGW runtime DLLs carry their debugging sections (libstdc++ 23 MB of them).
find "$stage" -type f \( -name '*.dll' -o -name '*.exe' \) -exec x86_64-w64-mingw32-strip --strip-unneeded {} +
# Our programs signed, once stripped (the signature covers every byte); the
# libraries are others' and stay as they come.
[[ ${#sign[@]} -eq 0 ]] || "${sign[@]}" "$stage/orvandi.exe" "$stage/orvandi-merge.exe"

# Licences.
lic=$stage/licenses
cp LICENSE "$lic/Orvandi-LICENSE.txt" 2>/dev/null || true
mkdir -p "$lic/Qt" "$lic/libjpeg-turbo" "$lic/zlib" "$lic/libdeflate" "$lic/MinGW-w64-runtime"
cp -r "$qt/licenses/." "$lic/Qt/"
# Third-party code of Qt's that these DLLs do not hold (other systems, modules
# and formats left out of the build).
for part in android gradle wasm xcb VulkanMemoryAllocator libpsl libjpeg; do
  rm -rf "$lic/Qt/3rdparty/$part"
done
cp -r "$deps/jpeg/licenses/." "$lic/libjpeg-turbo/"
cp -r "$deps/zlib/licenses/." "$lic/zlib/"
cp -r "$deps/libdeflate/licenses/." "$lic/libdeflate/"
# The GCC runtime (libgcc, libstdc++: GPL-3.0 with the GCC Runtime Library
# Exception) and winpthreads, as Debian states them.
cp /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright "$lic/MinGW-w64-runtime/gcc-runtime-copyright.txt"
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$lic/MinGW-w64-runtime/mingw-w64-and-winpthreads-copyright.txt"
for f in /usr/share/common-licenses/GPL-3 /usr/share/common-licenses/LGPL-3; do
  cp "$f" "$lic/MinGW-w64-runtime/$(basename "$f").txt"
done

# The installer's file list: what it installs is what its uninstaller removes.
files=$repo/$build/stage/files.nsh
(
  cd "$stage"
  win() { local p=${1#./}; echo "${p//\//\\}"; }
  echo '!macro OrvandiInstallFiles'
  find . -type d | LC_ALL=C sort | while read -r d; do
    echo "  SetOutPath \"\$INSTDIR$( [[ $d == . ]] || echo "\\$(win "$d")")\""
    find "$d" -maxdepth 1 -type f | LC_ALL=C sort | while read -r f; do
      echo "  File \"$stage/${f#./}\""
    done
  done
  echo '!macroend'
  echo '!macro OrvandiRemoveFiles'
  find . -type f | LC_ALL=C sort | while read -r f; do echo "  !insertmacro OrvandiRemoveFile \"$(win "$f")\""; done
  find . -mindepth 1 -type d | LC_ALL=C sort -r | while read -r d; do echo "  RMDir \"\$INSTDIR\\$(win "$d")\""; done
  echo '!macroend'
) >"$files"
size_kb=$(du -sk "$stage" | cut -f1)

# The installer's icon: the window's icon at each size drawn, or the one picture
# there is, scaled.
icon_args=()
shopt -s nullglob
drawn=(src/window/resources/icons/orvandi-*.png)
shopt -u nullglob
if [[ ${#drawn[@]} -gt 0 ]]; then
  python3 scripts/windows/make-ico.py "$repo/$build/stage/orvandi.ico" "${drawn[@]}"
  icon_args=(-DICON="$repo/$build/stage/orvandi.ico")
elif [[ -f src/window/resources/orvandi.png ]]; then
  python3 scripts/windows/make-ico.py "$repo/$build/stage/orvandi.ico" src/window/resources/orvandi.png \
    --sizes 16,24,32,48,64,256
  icon_args=(-DICON="$repo/$build/stage/orvandi.ico")
fi

# makensis signs the uninstaller before it packs it, and the installer once made.
sign_args=()
[[ ${#sign[@]} -eq 0 ]] || sign_args=(-DSIGN="bash \"$repo/scripts/windows/sign.sh\"")

mkdir -p dist
rm -f "dist/$name-setup.exe" "dist/$name.zip"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$stage" -DFILES="$files" -DSIZE_KB="$size_kb" \
  "${icon_args[@]}" "${sign_args[@]}" -DOUTFILE="$repo/dist/$name-setup.exe" packaging/windows/orvandi.nsi
# The zip's own readme (the installer has its pages): how to start it, that
# nothing is installed, how to remove it. UTF-8 with a byte-order mark and
# CRLF line ends, which Notepad reads right on every Windows.
{ printf '\xef\xbb\xbf'; sed "s/<版本>/$version/; s/<version>/$version/; s/\$/\r/" packaging/windows/README-portable.txt; } >"$stage/README.txt"
(cd "$repo/$build/stage" && zip -q -r -9 "$repo/dist/$name.zip" "$name")
echo "Packaging: $((SECONDS - start)) s"
ls -l "dist/$name-setup.exe" "dist/$name.zip"
