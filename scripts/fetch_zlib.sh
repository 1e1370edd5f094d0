#!/usr/bin/env bash
# Unpacks zlib's source from Debian's source package into the folder given.
# Adds a deb-src entry for the machine's Debian suites when apt has none.
set -euo pipefail
dest=${1:?usage: fetch_zlib.sh DEST}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$(dirname "$0")/add_deb_src.sh"
command -v dpkg-source >/dev/null || { echo "fetch_zlib: dpkg-dev is missing" >&2; exit 1; }

cd "$work"
apt-get source --download-only -qq zlib >/dev/null 2>&1 || apt-get source --download-only zlib
dpkg-source -x zlib_*.dsc src >/dev/null
mkdir -p "$(dirname "$dest")"
rm -rf "$dest"
mv src "$dest"
echo "zlib source: $dest ($(ls "$work"/zlib_*.dsc | xargs -n1 basename))"
