#!/usr/bin/env bash
# Builds the Debian packages into build/release/packages:
#   kestrune_<version>_amd64.deb               the program, launcher entry, icon
#   kestrune-sync-service_<version>_amd64.deb  the sync service and its systemd unit
# and checks them (launcher entry, AppStream data, lintian). It packs from the
# release build folder, so after scripts/build.sh release only the program
# entry is compiled again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release kestrune_package_files
dir=build/release
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB)
debs=("$dir"/packages/*.deb)
for deb in "${debs[@]}"; do
  echo "== $deb"
  dpkg-deb --info "$deb" | sed -n '/ Package:/,$p'
  dpkg-deb --contents "$deb" | awk '{print $1, $6}'
done
echo "== desktop-file-validate, appstreamcli"
desktop-file-validate dist/kestrune.desktop
appstreamcli validate --no-net dist/*.metainfo.xml
echo "== lintian"
lintian --fail-on error "${debs[@]}"
