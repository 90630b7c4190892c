#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package dist/orvandi_<version>_<arch>.deb with
# dpkg-buildpackage from debian/, in a copy of the source under build-deb/ so
# that the build leaves nothing in the source tree. Installs what the build
# needs first, as the other scripts do.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh package

version=$(dpkg-parsechangelog -S Version)
project=$(sed -n 's/^project(orvandi VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [[ "$version" != "$project" ]]; then
  echo "package.sh: debian/changelog says $version, CMakeLists.txt says $project" >&2
  exit 1
fi
arch=$(dpkg-architecture -qDEB_HOST_ARCH)

stage=build-deb
rm -rf "$stage"
mkdir -p "$stage/orvandi-$version" dist
tar -c --exclude='./build*' --exclude=./dist --exclude=./.git --exclude=./bench/work . |
  tar -x -C "$stage/orvandi-$version"
(
  cd "$stage/orvandi-$version"
  DEB_BUILD_OPTIONS="parallel=$(nproc) noautodbgsym" dpkg-buildpackage -b --no-sign
)
deb="orvandi_${version}_${arch}.deb"
rm -f dist/orvandi_*.deb
cp "$stage/$deb" "dist/$deb"
echo "package: dist/$deb"
dpkg-deb --info "dist/$deb" | grep -E '^ (Package|Version|Installed-Size|Depends|Recommends):'
