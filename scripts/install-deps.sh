#!/usr/bin/env bash
# Installs every Debian package that building and testing Rowan needs. Safe to run again.
set -euo pipefail
pkgs=(build-essential g++ cmake ninja-build ccache pkg-config bison
      zlib1g-dev libboost-context-dev libicu-dev libssl-dev openssl
      libgtest-dev libgmock-dev googletest libbenchmark-dev python3
      libsqlite3-dev liblmdb-dev freetds-bin freetds-dev gdb lld libxml2-utils)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
