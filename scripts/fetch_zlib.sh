#!/usr/bin/env bash
# Unpacks zlib's source from Debian's source package into the folder given.
# Adds a deb-src entry for the machine's Debian suites when apt has none.
set -euo pipefail
dest=${1:?usage: fetch_zlib.sh DEST}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

have_deb_src() {
  grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}
if ! have_deb_src; then
  if [ "$(id -u)" != 0 ]; then
    echo "fetch_zlib: apt has no deb-src entry; run scripts/setup.sh as root first" >&2
    exit 1
  fi
  . /etc/os-release
  cat > /etc/apt/sources.list.d/orvik-deb-src.sources <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: ${VERSION_CODENAME} ${VERSION_CODENAME}-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt-get update -qq
fi
command -v dpkg-source >/dev/null || { echo "fetch_zlib: dpkg-dev is missing" >&2; exit 1; }

cd "$work"
apt-get source --download-only -qq zlib >/dev/null 2>&1 || apt-get source --download-only zlib
dpkg-source --no-check -x zlib_*.dsc src >/dev/null
mkdir -p "$(dirname "$dest")"
rm -rf "$dest"
mv src "$dest"
echo "zlib source: $dest ($(ls "$work"/zlib_*.dsc | xargs -n1 basename))"
