#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows stage of the tests: cross-builds Orvandi for 64-bit Windows into
# build-windows/ (the dependency cache first, see build-deps.sh), runs every
# test under Wine, makes the installer and the zip from that build
# (scripts/package-windows.sh) and tries the installer under Wine: silent
# installs (names, shortcuts, the user's PATH), orvandi-merge by its name in a
# new cmd and a merge by it, Explorer's menu entries read back and their
# commands run, the signatures of the programs, the installer and the
# uninstaller (signed with a certificate made here), an install and an
# uninstall with the window running, an uninstall with a file held open, a
# silent uninstall that leaves nothing behind, the zip's readme.
#   ORVANDI_WINDOWS_BUILD  build folder (default build-windows)
#   extra arguments go to ctest
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
build=${ORVANDI_WINDOWS_BUILD:-build-windows}
jobs=$(nproc)

start=$SECONDS
bash scripts/windows/build-deps.sh
deps=$(bash scripts/windows/build-deps.sh --print-dir)
echo "Windows dependencies: $((SECONDS - start)) s"
# A Wine prefix of this build's own (made on its first run), never shared
# with another run: a run of this script in another checkout beside this
# one has a server of its own, which nothing here stops.
mkdir -p "$build"
export ORVANDI_WINEPREFIX=${ORVANDI_WINEPREFIX:-$(cd "$build" && pwd)/wineprefix}
source scripts/windows/wine-env.sh
orvandi_wine_env "$deps"

# One persistent Wine server for the whole run (the build's test discovery
# included): without it every program pays for starting Wine anew. It ends on
# any exit.
# A server left running in this prefix (by an earlier run) is replaced.
if ! wineserver -p 2>/dev/null; then
  wineserver -k 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do wineserver -p 2>/dev/null && break; sleep 0.5; done
fi
trap 'wineserver -k 2>/dev/null || true' EXIT
# The first program in a prefix starts Wine's services; do that here, not
# inside the first test. A prefix that Wine has still to bring up to date
# (after an upgrade of Wine, say) can fail that first start: update it and
# try once more.
if ! wine cmd /c exit; then
  wineboot -u >/dev/null 2>&1 || true
  wine cmd /c exit
fi

echo "== Windows build ($build)"
start=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DORVANDI_WINDOWS_DEPS_DIR="$deps" \
  -DORVANDI_WINEPREFIX="$WINEPREFIX"
cmake --build "$build" -j "$jobs"
echo "Windows build: $((SECONDS - start)) s"

echo "== Windows tests under Wine"
# Left out under Wine (each test says why): Batch.MoreThan32767PicturesAllMerge.
# Now and then (in a few runs of the stage in ten, in no particular test) Wine
# fails to start a program: it prints nothing at all and ends within a
# second. Only tests that failed so run once more, and fail the stage if they
# fail again; any other failure fails it at once. Their first failure stays
# in the log, and build-windows/run-again.txt names them for the summary.
run_tests() { QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure "$@"; }
rm -f "$build/run-again.txt"
if ! run_tests -j "$jobs" "$@" | tee "$build/ctest.log"; then
  python3 scripts/windows/wine-flakes.py "$build/Testing/Temporary/LastTest.log" >"$build/failed.txt"
  if grep -q '^failed ' "$build/failed.txt" || ! grep -q '^silent ' "$build/failed.txt"; then
    echo "Windows tests failed under Wine: $(sed -n 's/^failed //p' "$build/failed.txt" | paste -sd ' ')" >&2
    exit 1
  fi
  sed -n 's/^silent //p' "$build/failed.txt" >"$build/run-again.txt"
  echo "== once more, the test(s) that Wine started without a word: $(paste -sd ' ' "$build/run-again.txt")"
  run_tests --rerun-failed "$@" | tee "$build/ctest-again.log"
fi

echo "== Windows installer and zip, signed with a certificate of the check's own"
# A self-signed code-signing certificate, and another one that did not sign
# them: a signature checked against that one must fail.
signing=$repo/$build/signing
rm -rf "$signing"
mkdir -p "$signing"
make_certificate() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" -addext extendedKeyUsage=codeSigning \
    -addext keyUsage=digitalSignature -keyout "$signing/$1.key" -out "$signing/$1.pem" 2>/dev/null
}
make_certificate orvandi "Orvandi test signing"
make_certificate other "Someone else"
export ORVANDI_SIGN_PASSWORD='a pass "word" 签名'
openssl pkcs12 -export -in "$signing/orvandi.pem" -inkey "$signing/orvandi.key" -out "$signing/orvandi.p12" \
  -passout env:ORVANDI_SIGN_PASSWORD
ORVANDI_SIGN_PKCS12=$signing/orvandi.p12 bash scripts/package-windows.sh --programs "$build"
unset ORVANDI_SIGN_PASSWORD
# Signed by the certificate made here: osslsigncode checks the signature over
# the file's bytes and its chain up to that certificate.
signed() {
  osslsigncode verify -CAfile "$signing/orvandi.pem" -in "$1" >"$signing/verify.log" 2>&1 &&
    grep -q '^Signature verification: ok' "$signing/verify.log" &&
    ! osslsigncode verify -CAfile "$signing/other.pem" -in "$1" >/dev/null 2>&1
}

echo "== the installer under Wine"
start=$SECONDS
version=$(sed -n 's/^project(orvandi VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
setup=$repo/dist/orvandi-$version-windows-x64-setup.exe
zip=$repo/dist/orvandi-$version-windows-x64.zip
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvandi'
title='Orvandi 图片合并'
drive_c=$WINEPREFIX/drive_c
target=$drive_c/orvandi-install-check
folder='C:\orvandi-install-check\Orvandi'
profile=$drive_c/users/$(id -un)
menu="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
rm -rf "$target"
fail() { echo "installer check: $*" >&2; exit 1; }
signed "$setup" || { cat "$signing/verify.log" >&2; fail "the installer is not signed by the check's certificate"; }
rm -rf "$signing/zip"
unzip -q "$zip" -d "$signing/zip"
for program in orvandi.exe orvandi-merge.exe; do
  signed "$signing/zip/orvandi-$version-windows-x64/$program" || fail "$program in the zip is not signed"
done
# Wine's menu builder would copy the shortcuts into this system's own menus.
export WINEDLLOVERRIDES="winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
# A value as `reg query` shows it (text in the console's code page).
reg_value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
# A key's values and those of its subkeys, "SUBKEY|NAME=VALUE" a line (NAME @
# for the default value, SUBKEY empty for the key itself), as `reg export`
# writes them (UTF-16, quotes and backslashes escaped).
reg_values() {
  wine reg export "$1" 'C:\orvandi-install-check.reg' /y >/dev/null 2>&1 || return 0
  python3 - "$drive_c/orvandi-install-check.reg" "$1" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-16").read()
root = sys.argv[2].split("\\", 1)[1].lower()
section = ""
for line in text.splitlines():
    if line.startswith("[") and line.endswith("]"):
        key = line[1:-1].split("\\", 1)[1]
        section = key[len(root):].lstrip("\\") if key.lower().startswith(root) else "?" + key
        continue
    m = re.fullmatch(r'(@|"(?:[^"\\]|\\.)*")="((?:[^"\\]|\\.)*)"', line)
    if m:
        name = "@" if m.group(1) == "@" else m.group(1)[1:-1]
        value = re.sub(r"\\(.)", r"\1", m.group(2))
        print(section + "|" + name + "=" + value)
PY
  rm -f "$drive_c/orvandi-install-check.reg"
}
# A text value in any script: `reg export` writes UTF-16.
reg_text() {
  wine reg export "$1" 'C:\orvandi-install-check.reg' /y >/dev/null 2>&1 || return 0
  iconv -f UTF-16 -t UTF-8 "$drive_c/orvandi-install-check.reg" | tr -d '\r' | sed -n "s/^\"$2\"=\"\(.*\)\"$/\1/p"
  rm -f "$drive_c/orvandi-install-check.reg"
}
# The user's PATH is one of the check's own, with a variable in it; the
# prefix's own comes back at the end.
wine reg export 'HKCU\Environment' 'C:\orvandi-environment.reg' /y >/dev/null 2>&1
restore_environment() {
  wine reg delete 'HKCU\Environment' /v Path /f >/dev/null 2>&1 || true
  wine reg import 'C:\orvandi-environment.reg' >/dev/null 2>&1 || true
  rm -f "$drive_c/orvandi-environment.reg"
}
trap 'restore_environment; wineserver -k 2>/dev/null || true' EXIT
user_path='C:\tools;%USERPROFILE%\bin'
wine reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d "$user_path" /f >/dev/null 2>&1
# The exit status of a command, its output dropped.
status() { local s=0; "$@" </dev/null >/dev/null 2>&1 || s=$?; echo "$s"; }

# A switch it does not know stops it before anything happens.
[[ $(status wine "$setup" /S /PATH=yes "/D=$folder") == 2 ]] || fail "a bad /PATH= did not stop the installer with status 2"
[[ ! -e $target ]] || fail "a bad /PATH= installed all the same"

wine "$setup" /S "/D=$folder"
for program in orvandi.exe orvandi-merge.exe uninstall.exe platforms/qwindows.dll qt.conf; do
  [[ -f $target/Orvandi/$program ]] || fail "$program was not installed"
done
[[ -n $(reg_value "$key" UninstallString) ]] || fail "no entry in the list of installed programs"
[[ $(reg_text "$key" DisplayName) == "$title" ]] || fail "the list of installed programs names it \"$(reg_text "$key" DisplayName)\""
[[ $(reg_text "$key" Comments) == *照片两两合并* ]] || fail "no Chinese description in the list: \"$(reg_text "$key" Comments)\""
[[ -f "$menu/$title.lnk" ]] || fail "no Start-menu shortcut \"$title\""
[[ -f "$profile/Desktop/$title.lnk" ]] || fail "no desktop shortcut"
[[ $(reg_value 'HKCU\Environment' Path) == "$user_path;$folder" ]] ||
  fail "the user's PATH is \"$(reg_value 'HKCU\Environment' Path)\", not \"$user_path;$folder\""
for program in orvandi.exe orvandi-merge.exe uninstall.exe; do
  signed "$target/Orvandi/$program" || fail "the installed $program is not signed"
done
# Explorer's menu entries, read back whole: the words, the icon, the command
# (and one window for a whole selection of photos).
classes='HKCU\Software\Classes'
explorer_keys=('Directory\shell\Orvandi' 'Directory\Background\shell\Orvandi' 'Drive\shell\Orvandi'
  'SystemFileAssociations\.jpg\shell\Orvandi.MergeSelected' 'SystemFileAssociations\.jpeg\shell\Orvandi.MergeSelected')
explorer_entry() {  # KEY WORDS ARGUMENT [VALUE LINE...]
  local expected actual
  expected=$(printf '%s\n' "|@=$2" "|Icon=$folder\\orvandi.exe,0" "command|@=\"$folder\\orvandi.exe\" $3" "${@:4}" |
    LC_ALL=C sort)
  actual=$(reg_values "$classes\\$1" | LC_ALL=C sort)
  [[ $actual == "$expected" ]] || fail "Explorer's entry $1 reads back as [${actual//$'\n'/; }], not [${expected//$'\n'/; }]"
}
explorer_entry "${explorer_keys[0]}" '用 Orvandi 合并图片' '"%1"'
explorer_entry "${explorer_keys[1]}" '用 Orvandi 合并图片' '"%V"'
explorer_entry "${explorer_keys[2]}" '用 Orvandi 合并图片' '"%1"'
for entry in "${explorer_keys[@]:3}"; do explorer_entry "$entry" '合并所选照片' '"%1"' '|MultiSelectModel=Player'; done
# A new cmd finds orvandi-merge by its name (WINEPATH would put a folder of
# Wine's own first).
env -u WINEPATH wine cmd /c 'cd /d C:\ & orvandi-merge --version' 2>/dev/null | tr -d '\r' | grep -qx "orvandi-merge $version" ||
  fail "orvandi-merge did not run by its name in a new cmd"
# The installed command line merges a folder with Chinese names, finding its
# DLLs beside it (no WINEPATH).
photos=$target/照片
mkdir -p "$photos"
cp "$repo/tests/fuzz/corpus/baseline420.jpg" "$photos/照片 1.jpg"
cp "$repo/tests/fuzz/corpus/baseline420.jpg" "$photos/照片 2.jpg"
WINEPATH= wine "$target/Orvandi/orvandi-merge.exe" 'C:\orvandi-install-check\照片' >/dev/null ||
  fail "the installed orvandi-merge.exe did not merge"
[[ -s "$photos/照片 1.jpg-照片 2.jpg.bmp" ]] || fail "the installed orvandi-merge.exe wrote no output"

# Installed again without PATH and desktop shortcut, each goes; once more
# with them, PATH holds the folder once.
wine "$setup" /S /PATH=0 /DESKTOP=0 "/D=$folder"
[[ $(reg_value 'HKCU\Environment' Path) == "$user_path" ]] || fail "/PATH=0 left PATH \"$(reg_value 'HKCU\Environment' Path)\""
[[ ! -e "$profile/Desktop/$title.lnk" ]] || fail "/DESKTOP=0 left the desktop shortcut"
wine "$setup" /S "/D=$folder"
wine "$setup" /S "/D=$folder"
[[ $(reg_value 'HKCU\Environment' Path) == "$user_path;$folder" ]] ||
  fail "installed twice, PATH is \"$(reg_value 'HKCU\Environment' Path)\""

# With the window running (Qt's offscreen platform, from the cache, as the
# package has only the Windows one), neither a silent install nor a silent
# uninstall goes on: each fails, the uninstall leaving the programs and the
# entry.
plugins="Z:${deps//\//\\}\\qt\\plugins\\platforms"
WINEPATH= WINEQT_QPA_PLATFORM=offscreen WINEQT_QPA_PLATFORM_PLUGIN_PATH="$plugins" \
  WINEQT_QPA_FONTDIR='C:\windows\Fonts' wine "$folder\\orvandi.exe" </dev/null >/dev/null 2>&1 &
window=$!
for _ in $(seq 60); do
  # Wine names the process by its Windows command line once it runs.
  [[ $(tr '\0' ' ' </proc/$window/cmdline 2>/dev/null) == "$folder\orvandi.exe"* ]] && break
  kill -0 "$window" 2>/dev/null || fail "the installed window did not start"
  sleep 0.5
done
sleep 2
s=$(status wine "$setup" /S "/D=$folder")
[[ $s != 0 ]] || fail "the silent install reported success with the window running"
s=$(status wine "$folder\\uninstall.exe" /S "_?=$folder")
[[ $s != 0 ]] || fail "the silent uninstall reported success with the window running"
[[ -f $target/Orvandi/orvandi.exe && -f $target/Orvandi/Qt6Core.dll ]] || fail "the uninstall removed files of the running window"
[[ -n $(reg_value "$key" UninstallString) ]] || fail "the uninstall with the window running removed the entry"
kill "$window"
wait "$window" 2>/dev/null || true

# A file another program holds open (qt.conf, the input cmd gives a
# command while it runs): the uninstall says so, fails and keeps the entry,
# the uninstaller and PATH. The file is held once that command runs (cmd
# opens it first), as a process of this prefix.
holding() {
  local p
  for p in $(pgrep -f '^ping -n 12 127\.0\.0\.1'); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}
wine cmd /c 'ping -n 12 127.0.0.1 >nul < C:\orvandi-install-check\Orvandi\qt.conf' </dev/null >/dev/null 2>&1 &
holder=$!
for _ in $(seq 60); do holding && break; sleep 0.5; done
holding || fail "qt.conf could not be held open"
s=$(status wine "$folder\\uninstall.exe" /S "_?=$folder")
[[ $s != 0 ]] || fail "the silent uninstall reported success with qt.conf held open"
[[ -n $(reg_value "$key" UninstallString) && -f $target/Orvandi/uninstall.exe ]] ||
  fail "the uninstall that could not remove qt.conf removed the entry or the uninstaller"
[[ $(reg_value 'HKCU\Environment' Path) == "$user_path;$folder" ]] || fail "the failed uninstall changed PATH"
wait "$holder" || true

# Once nothing holds them, the uninstall removes everything it installed,
# and only its own PATH entry. It runs in place (_?=) so that its end can be
# waited for; it leaves only itself, which NSIS cannot remove while running
# that way.
wine "$folder\\uninstall.exe" /S "_?=$folder"
rm -f "$target/Orvandi/uninstall.exe"
rmdir "$target/Orvandi" 2>/dev/null || fail "the uninstaller left files: $(cd "$target/Orvandi" && find . -type f | head)"
if wine reg query "$key" >/dev/null 2>&1; then fail "the uninstaller left its entry in the list"; fi
[[ $(reg_value 'HKCU\Environment' Path) == "$user_path" ]] ||
  fail "after the uninstall PATH is \"$(reg_value 'HKCU\Environment' Path)\", not \"$user_path\""
[[ ! -e "$menu/$title.lnk" && ! -e "$profile/Desktop/$title.lnk" ]] || fail "the uninstaller left a shortcut"
for entry in "${explorer_keys[@]}"; do
  if wine reg query "$classes\\$entry" >/dev/null 2>&1; then fail "the uninstaller left Explorer's entry $entry"; fi
done
rm -rf "$target"

# A PATH too long for NSIS's strings (1023 characters), or too long to take
# the folder, is left as it was, never cut short.
for length in 1000 1100; do
  long=$(printf 'C:\\folder-%04d;' $(seq $((length / 15 + 1))) | head -c "$length")
  wine reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d "$long" /f >/dev/null 2>&1
  wine "$setup" /S "/D=$folder"
  [[ $(reg_value 'HKCU\Environment' Path) == "$long" ]] || fail "the installer changed a PATH of $length characters"
done
wine "$folder\\uninstall.exe" /S "_?=$folder"
[[ $(reg_value 'HKCU\Environment' Path) == "$long" ]] || fail "the uninstaller changed a PATH of $length characters"
[[ -z $(reg_value "$key" UninstallString) ]] || fail "the uninstaller left its entry in the list"
rm -rf "$target"

# The zip: its readme, and the window started in the zip's folder opens in
# the Pictures folder (tested as startFolder among the window's tests).
unzip -l "$zip" "orvandi-$version-windows-x64/README.txt" >/dev/null || fail "the zip holds no README.txt"
unzip -p "$zip" "orvandi-$version-windows-x64/README.txt" | grep -q '免安装' || fail "the zip's README.txt has no Chinese"
echo "installer: signatures, silent installs and uninstalls, PATH, names, shortcuts, Explorer's entries, the window running, a file held open: all as expected ($((SECONDS - start)) s)"

# The real console: Wine makes one with a screen only where it has a
# display, so that one test skips above; here it runs on a screen of its own
# and must pass (not skip), last, in a Wine session that ends before its
# screen does.
echo "== the console test on a screen"
# A display that is free: Xvfb tries the numbers itself and, once it holds
# one, writes it to the file given (-displayfd), so that no other run's
# screen is ever taken.
screen_file=$build/.xvfb-display
rm -f "$screen_file"
Xvfb -displayfd 6 -screen 0 1024x768x24 -nolisten tcp 6>"$screen_file" >/dev/null 2>&1 &
xvfb_pid=$!
screen=
for _ in $(seq 100); do
  screen=$(head -n 1 "$screen_file" 2>/dev/null | tr -dc 0-9)
  [[ -n $screen ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n $screen ]] || { echo "Xvfb found no free display" >&2; exit 1; }
console_log=$build/console-on-screen.log
# A Wine session of its own, whose desktop takes the screen (the one running
# has a desktop without one); the server stopped is this build's prefix's.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
DISPLAY=":$screen" wine "$build/orvandi_core_tests.exe" --gtest_filter='Console.TheSystemsConsole*' >"$console_log" 2>&1 || true
if ! grep -q '^\[  PASSED  \] 1 test' "$console_log"; then
  tail -n 20 "$console_log" >&2
  echo "the console test did not pass on a screen" >&2
  kill "$xvfb_pid" 2>/dev/null || true
  exit 1
fi
echo "console: the real console shows the text at code page 936"

# orvandi-merge started as a double click starts it: alone in a console of
# its own, it shows its help until a key is pressed.
screen_fail() {
  echo "$*" >&2
  wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  exit 1
}
double_click_log=$build/double-click-on-screen.log
DISPLAY=":$screen" wine "$build/orvandi_cli_tests.exe" --gtest_filter='DoubleClick.*' >"$double_click_log" 2>&1 || true
grep -q '^\[  PASSED  \] 1 test' "$double_click_log" ||
  { tail -n 20 "$double_click_log" >&2; screen_fail "the double-click test did not pass on a screen"; }
echo "double click: orvandi-merge shows its help until a key is pressed"

# Explorer's entries run as Explorer runs them: the command registered, the
# item in the place of %1 (for a selection of photos, the command once for
# each, all at once). The installed window opens on the screen (its own
# window, not the message box of a usage error) with the items as its
# arguments; of a selection's instances, one opens it and the others end at
# once, with 0.
DISPLAY=":$screen" wine "$setup" /S /PATH=0 /DESKTOP=0 "/D=$folder"
photos="$target/家庭 相册"
mkdir -p "$photos"
cp "$repo/tests/fuzz/corpus/baseline420.jpg" "$photos/照片 1.jpg"
cp "$repo/tests/fuzz/corpus/baseline420.jpg" "$photos/照片 2.jpg"
cp "$repo/tests/fuzz/corpus/baseline420.jpg" "$photos/照片 3.jpg"
run_entry() {  # KEY ITEM...
  local command program window shown=no
  command=$(reg_values "$classes\\$1" | sed -n 's/^command|@=//p')
  [[ $command =~ ^\"([^\"]+)\"\ \"%[1V]\"$ ]] || screen_fail "Explorer's entry $1 runs [$command]"
  program=${BASH_REMATCH[1]}
  DISPLAY=":$screen" WINEPATH= wine "$program" "${@:2}" </dev/null >/dev/null 2>&1 &
  window=$!
  for _ in $(seq 120); do
    if xwininfo -display ":$screen" -root -tree 2>/dev/null | grep -qF '"Orvandi1.0 https://orvandi.org"'; then
      shown=yes
      break
    fi
    kill -0 "$window" 2>/dev/null || break
    sleep 0.5
  done
  local args
  args=$(tr '\0' '\n' <"/proc/$window/cmdline" 2>/dev/null || true)
  kill "$window" 2>/dev/null || true
  wait "$window" 2>/dev/null || true
  [[ $shown == yes ]] || screen_fail "Explorer's entry $1 did not open the window on $2"
  [[ $args == "$(printf '%s\n' "$program" "${@:2}")" ]] || screen_fail "Explorer's entry $1 started [${args//$'\n'/|}]"
}
run_selection() {  # KEY PHOTO...
  local command program pid status shown=no running=() ended=() pids=()
  command=$(reg_values "$classes\\$1" | sed -n 's/^command|@=//p')
  [[ $command =~ ^\"([^\"]+)\"\ \"%1\"$ ]] || screen_fail "Explorer's entry $1 runs [$command]"
  program=${BASH_REMATCH[1]}
  for photo in "${@:2}"; do
    DISPLAY=":$screen" WINEPATH= wine "$program" "$photo" </dev/null >/dev/null 2>&1 &
    pids+=($!)
  done
  for _ in $(seq 120); do
    running=()
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && running+=("$pid"); done
    if ((${#running[@]} <= 1)) &&
      xwininfo -display ":$screen" -root -tree 2>/dev/null | grep -qF '"Orvandi1.0 https://orvandi.org"'; then
      shown=yes
      break
    fi
    ((${#running[@]} > 0)) || break
    sleep 0.5
  done
  for pid in "${running[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    status=0
    wait "$pid" 2>/dev/null || status=$?
    [[ " ${running[*]} " == *" $pid "* ]] || ended+=("$status")
  done
  [[ $shown == yes && ${#running[@]} == 1 ]] ||
    screen_fail "Explorer's entry $1 on ${#pids[@]} photos: ${#running[@]} instance(s) left running, window shown: $shown"
  [[ " ${ended[*]} " =~ ^(\ 0)*\ $ ]] ||
    screen_fail "Explorer's entry $1: the instances that handed their photo over ended with [${ended[*]}]"
}
run_entry 'Directory\shell\Orvandi' 'C:\orvandi-install-check\家庭 相册'
run_entry 'SystemFileAssociations\.jpg\shell\Orvandi.MergeSelected' 'C:\orvandi-install-check\家庭 相册\照片 1.jpg'
# The command line's form of a selection: the photos as its arguments.
run_entry 'SystemFileAssociations\.jpg\shell\Orvandi.MergeSelected' 'C:\orvandi-install-check\家庭 相册\照片 1.jpg' \
  'C:\orvandi-install-check\家庭 相册\照片 2.jpg'
run_selection 'SystemFileAssociations\.jpg\shell\Orvandi.MergeSelected' 'C:\orvandi-install-check\家庭 相册\照片 1.jpg' \
  'C:\orvandi-install-check\家庭 相册\照片 2.jpg' 'C:\orvandi-install-check\家庭 相册\照片 3.jpg'
DISPLAY=":$screen" wine "$folder\\uninstall.exe" /S "_?=$folder"
rm -rf "$target"
echo "Explorer: the folder's and the photos' entries open the installed window, once for a selection"

wineserver -k 2>/dev/null || true  # its programs go before their screen
kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true

