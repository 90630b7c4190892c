# SPDX-License-Identifier: MIT
# Sourced by the Windows scripts: the Wine environment for running Orvandi's
# Windows builds against the dependency cache $1 (from build-deps.sh --print-dir).
#   WINEPREFIX  a private prefix beside the cache (ORVANDI_WINEPREFIX overrides),
#               made on first use, with Wine's Tahoma copied into its fonts
#               and Noto Sans CJK linked there
#   WINEPATH    the folders of the MinGW runtime, libjpeg-turbo, zlib, libdeflate and Qt DLLs
#   WINEDEBUG   -all
orvandi_wine_env() {
  local deps=$1
  export WINEDEBUG=-all
  export WINEARCH=win64
  export WINEPREFIX=${ORVANDI_WINEPREFIX:-$(dirname "$deps")/wineprefix}
  local gcc_dir
  gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
  local dirs=("$gcc_dir" /usr/x86_64-w64-mingw32/lib "$deps/jpeg/bin" "$deps/zlib/bin" "$deps/libdeflate/bin" "$deps/qt/bin")
  local path="" d
  for d in "${dirs[@]}"; do path+="${path:+;}Z:${d//\//\\}"; done
  export WINEPATH=$path
  if [[ ! -f $WINEPREFIX/.orvandi-ready ]]; then
    mkdir -p "$WINEPREFIX"
    (
      flock 9
      if [[ ! -f $WINEPREFIX/.orvandi-ready ]]; then
        # No Mono or Gecko installers: nothing here needs them.
        WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
        wineserver -w
        # Debian's Wine does not find its own Tahoma where it installs it.
        cp /usr/share/wine/fonts/tahoma*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
        # Chinese for Qt's offscreen platform, which reads only that folder.
        local cjk=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
        [[ ! -f $cjk ]] || ln -sf "$cjk" "$WINEPREFIX/drive_c/windows/Fonts/"
        touch "$WINEPREFIX/.orvandi-ready"
      fi
    ) 9>"$WINEPREFIX/.orvandi-lock"
  fi
}
