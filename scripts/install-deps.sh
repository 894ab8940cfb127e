#!/usr/bin/env bash
# Installs every Debian package the build, the program and the test suite need.
# Safe to run again: only missing packages are fetched.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build ccache g++ pkg-config lld
  qt6-base-dev qt6-svg-dev libqt6sql6-sqlite libsqlite3-dev libgl-dev
  libssl-dev libssh-dev libzip-dev nlohmann-json3-dev libsimdjson-dev qtkeychain-qt6-dev libdtl-dev qt6-httpserver-dev qt6-websockets-dev
  libboost-dev  # Boost.Beast + Asio (headers only) for the sync service
  libsnmp-dev libgraphviz-dev qt6-charts-dev libqt6opengl6-dev  # SNMP polling, automatic layout, traffic graphs (Charts needs the OpenGL module)
  # run time and tests
  faketime  # the prober test steps the clock of a child process
  qt6-translations-l10n python3-cryptography iputils-ping openssh-server openssh-client sshpass sudo python3 bash coreutils
  gnome-keyring dbus dbus-x11 xvfb xauth imagemagick xdotool
  snmpd snmp lldpd iperf3  # the SNMP/LLDP lab
  xterm tigervnc-viewer tigervnc-standalone-server tigervnc-tools freerdp2-x11 patch zip unzip openssl
  # packages (scripts/package.sh)
  dpkg-dev lintian desktop-file-utils appstream
  # benchmarks
  pdsh pssh fping hyperfine iproute2 util-linux
  mrtg monitoring-plugins-basic  # peers of the traffic and service-check benchmarks
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
