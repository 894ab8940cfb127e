#!/usr/bin/env bash
# Builds the Debian packages into build/package/packages:
#   kestrune_<version>_amd64.deb               the program, launcher entry, icon
#   kestrune-sync-service_<version>_amd64.deb  the sync service and its systemd unit
# and checks them with lintian. The build folder uses the compiler flags of
# build/release (RelWithDebInfo, stripped when packed), so a machine that has
# built the release flavour compiles almost nothing again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
dir=build/package
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRUNE_PORTABLE=OFF -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCH=OFF
fi
cmake --build "$dir"
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB)
debs=("$dir"/packages/*.deb)
for deb in "${debs[@]}"; do
  echo "== $deb"
  dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
done
echo "== desktop-file-validate, appstreamcli"
desktop-file-validate dist/kestrune.desktop
appstreamcli validate --no-net dist/*.metainfo.xml
echo "== lintian"
lintian --fail-on error "${debs[@]}"
