#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian 12 packages that are missing for the given purposes:
#   install-deps.sh build   to build and start Orvandi
#   install-deps.sh test    to build and run every test
#   install-deps.sh package to build the Debian package: build-essential and
#                           every Build-Depends of debian/control
#   install-deps.sh package-checks  to check it (lintian, AppStream, the menu entry)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

build=(g++ cmake ninja-build libjpeg62-turbo-dev zlib1g-dev libdeflate-dev libicu-dev qt6-base-dev qt6-translations-l10n fonts-noto-cjk)
test=(libgtest-dev libpng-dev clang libclang-rt-14-dev python3 man-db locales libjpeg-turbo-progs libimage-exiftool-perl python3-pil python3-numpy
      libglib2.0-bin xdg-utils xdg-user-dirs desktop-file-utils)
package=(build-essential dpkg-dev)  # with the Build-Depends of debian/control, below
package_checks=(lintian appstream desktop-file-utils)

wanted=()
build_depends=no
for purpose in "$@"; do
  case "$purpose" in
    package) wanted+=("${package[@]}"); build_depends=yes ;;
    build) wanted+=("${build[@]}") ;;
    test) wanted+=("${build[@]}" "${test[@]}") ;;
    package-checks) wanted+=("${package_checks[@]}") ;;
    *) echo "install-deps.sh: unknown purpose '$purpose'" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
# dpkg-checkbuilddeps (from dpkg-dev) tells whether debian/control's
# Build-Depends are all there.
unmet_build_depends() {
  [[ $build_depends == yes ]] || return 1
  ! (cd "$repo" && dpkg-checkbuilddeps >/dev/null 2>&1)
}
if [[ ${#missing[@]} -eq 0 ]] && ! unmet_build_depends; then exit 0; fi

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
# One install at a time among this project's scripts (apt's own lock on its
# lists fails at once where another apt-get holds it; dpkg's is waited for).
exec 9>/tmp/orvandi-apt.lock
flock 9
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
if unmet_build_depends; then
  echo "Installing the Build-Depends of debian/control"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 build-dep -y -qq --no-install-recommends "$repo" </dev/null
  (cd "$repo" && dpkg-checkbuilddeps)
fi
