#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with.
# Idempotent: does nothing (quietly) when everything is already present.
set -euo pipefail
PKGS=(g++ cmake make libcrypto++-dev zlib1g-dev libbz2-dev libicu-dev libgtest-dev libsqlite3-dev libsqlcipher-dev
      clang libclang-rt-14-dev qt6-base-dev libx11-dev fonts-dejavu-core xvfb xauth strace libsodium-dev libzxcvbn-dev
      libxlsxwriter-dev poppler-utils unzip libreadline-dev
      desktop-file-utils appstream man-db groff-base librsvg2-bin dpkg-dev file)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
