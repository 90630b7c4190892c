#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian 12 packages that are missing for the given purposes:
#   install-deps.sh build   to build and start Orvandi
#   install-deps.sh test    to build and run every test
#   install-deps.sh package to build the Debian package
#   install-deps.sh package-checks  to check it (lintian, AppStream, the menu entry)
set -euo pipefail

build=(g++ cmake ninja-build libjpeg62-turbo-dev zlib1g-dev qt6-base-dev qt6-translations-l10n fonts-noto-cjk)
test=(libgtest-dev libpng-dev clang libclang-rt-14-dev)
package=(dpkg-dev debhelper g++ cmake ninja-build libjpeg62-turbo-dev zlib1g-dev qt6-base-dev)
package_checks=(lintian appstream desktop-file-utils)

wanted=()
for purpose in "$@"; do
  case "$purpose" in
    build) wanted+=("${build[@]}") ;;
    test) wanted+=("${build[@]}" "${test[@]}") ;;
    package) wanted+=("${package[@]}") ;;
    package-checks) wanted+=("${package_checks[@]}") ;;
    *) echo "install-deps.sh: unknown purpose '$purpose'" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
