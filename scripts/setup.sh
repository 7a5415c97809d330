#!/usr/bin/env bash
# Installs every Debian package the build needs. Safe to run repeatedly.
set -euo pipefail
PACKAGES=(clang-14 libclang-rt-14-dev lld-14 cmake ninja-build ccache libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libspdlog-dev libsqlite3-dev libssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev pkgconf)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Another package run (unattended upgrades, a parallel setup) may hold the lock: wait for it.
  APT=(apt-get -o DPkg::Lock::Timeout=600)
  $SUDO "${APT[@]}" update
  $SUDO "${APT[@]}" install -y --no-install-recommends "${missing[@]}"
fi
