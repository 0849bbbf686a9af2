#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing the suite needs.
# Packages already present are left alone, so a second run costs nothing.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config
      libgtest-dev libgmock-dev libbenchmark-dev
      libssl-dev openssl
      opensc gnutls-bin p11-kit libengine-pkcs11-openssl libnss3-tools pkcs11-dump
      qt6-base-dev qt6-translations-l10n dbus at-spi2-core python3-pyatspi
      xvfb xauth openbox trayer x11-utils xdotool fonts-wqy-microhei procps libxcb1-dev
      clang-format)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
