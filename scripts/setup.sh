#!/usr/bin/env bash
# Installs what building and testing Orvik needs on a Debian 12 machine.
# Safe to run again: it installs only what is missing.
set -euo pipefail
packages=(build-essential g++ binutils cmake make pkg-config python3
          libgtest-dev googletest zlib1g-dev dpkg-dev
          qemu-system-x86 ovmf mtools sbsigntool openssl
          clang libclang-rt-14-dev)  # the fuzz targets: clang, libFuzzer and the sanitizers' runtimes
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# zlib's source comes from Debian's source packages: make sure apt knows them.
"$(dirname "$0")/add_deb_src.sh"
