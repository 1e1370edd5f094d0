#!/usr/bin/env bash
# Makes apt know Debian's source packages (zlib's source comes from there):
# adds a deb-src entry for the machine's suites when there is none.
set -euo pipefail
if grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  exit 0
fi
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
. /etc/os-release
$sudo tee /etc/apt/sources.list.d/orvik-deb-src.sources >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: ${VERSION_CODENAME} ${VERSION_CODENAME}-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
$sudo apt-get update -qq
